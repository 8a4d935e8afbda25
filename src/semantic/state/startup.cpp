#include "src/semantic/state/startup.hpp"

#include <algorithm>

#include <asio/this_coro.hpp>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/runtime/task.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/semantic/log_target.hpp"
#include "src/semantic/state/structure.hpp"

namespace kestrova::semantic::state {
namespace {

namespace g = static_values_global;

asio::awaitable<void> default_model_warm_up(std::string key, std::shared_ptr<SemanticState> state) {
  co_await model_warm_up(std::move(key), *state);
}

// Whether a keyspace embeds its records here with the model of `key`.
bool enrolled_with_local_model(const vector_index::VectorIndex& index, std::string_view key) {
  return std::ranges::any_of(index.enrolled(), [&](const vector_index::EnrolledKeyspace& enrolled) {
    return enrolled.config.source == vector_index::SemanticSource::Onboard && *enrolled.config.model_key == key;
  });
}

}  // namespace

asio::awaitable<void> model_warm_up(std::string key, SemanticState& state) {
  const auto engine = co_await state.engine_for(key);
  if (engine && key == state.vector_index.settings().default_model_key) {
    LOG_INFO(kLogTarget, "semantic: default model '{}' ready", key);
  }
}

asio::awaitable<void> start_semantic_state() {
  auto state = co_await runtime::run_blocking([] { return SemanticState::initialize(g::DEFAULT_FILEPATH_EMBED_WAL()); });
  const std::size_t loaded = co_await runtime::run_blocking(
      [&] { return state->vector_index.load_configs(g::DEFAULT_FILEPATH_SEMANTIC_CONFIGS()); });
  if (loaded != 0) LOG_INFO(kLogTarget, "semantic: {} keyspace configs loaded", loaded);
  const auto settings = state->vector_index.settings();
  // A loaded model holds well over 100 MiB: a server none of whose keyspaces embeds with it never
  // loads it; enrolling a keyspace (or the first command that embeds) does.
  if (settings.enabled && enrolled_with_local_model(state->vector_index, settings.default_model_key)) {
    const auto executor = co_await asio::this_coro::executor;
    runtime::spawn(executor, default_model_warm_up(settings.default_model_key, state));
  }
  install_state(std::move(state));
}

}  // namespace kestrova::semantic::state
