/*
 * Keeps the semantic indexes in step with keyspaces and stores as these are created and removed.
 * Creation enrols in memory, may start loading a model, then saves; removal drops configurations,
 * vector indexes and keyword indexes, then saves. The semantic state is fetched anew on each call,
 * and a null state ends the call at once. Failed saves are logged and not passed on, so the file
 * can lag behind memory until a later save succeeds.
 */
#include "src/semantic/raw_ops/enrolment.hpp"

#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/runtime/task.hpp"
#include "src/semantic/keyword_index/keyword_index.hpp"
#include "src/semantic/log_target.hpp"
#include "src/semantic/raw_ops/functions.hpp"
#include "src/semantic/state/startup.hpp"
#include "src/semantic/state/structure.hpp"

namespace kestrova::semantic::raw_ops {
namespace {

class InstalledEnrolment final : public raw_operations::root_ops::SemanticEnrolment {
 public:
  explicit InstalledEnrolment(std::filesystem::path configs_file) : configs_file_(std::move(configs_file)) {}

  // The strings are taken by value so that they live in the coroutine frame across its
  // suspensions, where the save's lambda and the log line still need them. When nothing was
  // enrolled, nothing is saved.
  asio::awaitable<void> auto_enroll_keyspace(std::string store, std::string keyspace, bool persistent,
                                             std::vector<std::string> arguments) override {
    auto* state = state::semantic_state();
    if (state == nullptr || !auto_enroll_keyspace_with(*state, store, keyspace, persistent, arguments)) co_return;
    // The first keyspace that embeds with a model loads it, in the background so that creating the
    // keyspace does not wait for it; later ones find it cached.
    if (const auto config = state->vector_index.config(store, keyspace);
        config && !state->engines().contains(*config->model_key)) {
      // The key is read from the stored configuration, since it may have come from the creating
      // command's words or from the defaults.
      runtime::spawn(co_await asio::this_coro::executor, state::model_warm_up(*config->model_key, *state));
    }
    auto saved = co_await runtime::run_blocking([&] { return state->vector_index.save_configs(configs_file_); });
    if (!saved) {
      LOG_ERROR(kLogTarget, "semantic auto-enroll {}/{}: configs save: {}", store, keyspace, saved.error().to_string());
    }
  }

  asio::awaitable<void> unenroll_keyspace(std::string store, std::string keyspace) override {
    auto* state = state::semantic_state();
    if (state == nullptr) co_return;
    co_await runtime::run_blocking([&] {
      // Removed first and kept in `config`, because its `persistent` flag tells the keyword index
      // below which kind to remove.
      const auto config = state->vector_index.remove_config(store, keyspace);
      const bool had_index = state->vector_index.remove_keyspace(store, keyspace) != nullptr;
      // Without a configuration the class is unknown: the on-disk index, if any, goes too.
      state->keyword_index->remove_keyspace(store, keyspace, config ? config->persistent : true);
      // Without a configuration no enrolment has changed, so the file is not written again.
      if (config) {
        if (auto saved = state->vector_index.save_configs(configs_file_); !saved) {
          LOG_ERROR(kLogTarget, "semantic unenroll {}/{}: configs save: {}", store, keyspace, saved.error().to_string());
        }
      }
      if (config || had_index) LOG_INFO(kLogTarget, "semantic: {}/{} unenrolled (keyspace removed)", store, keyspace);
    });
  }

  asio::awaitable<void> unenroll_store(std::string store) override {
    auto* state = state::semantic_state();
    if (state == nullptr) co_return;
    co_await runtime::run_blocking([&] {
      std::vector<std::pair<std::string, bool>> keyspaces;
      // Keyspaces and their class are collected before remove_store, which takes away the
      // configurations that hold them.
      for (const auto& enrolled : state->vector_index.enrolled()) {
        if (enrolled.store == store) keyspaces.emplace_back(enrolled.keyspace, enrolled.config.persistent);
      }
      const std::size_t removed = state->vector_index.remove_store(store);
      for (const auto& [keyspace, persistent] : keyspaces) {
        state->keyword_index->remove_keyspace(store, keyspace, persistent);
      }
      // Leaves only the lambda: with nothing enrolled in the store there is no change to save or
      // log.
      if (removed == 0) return;
      if (auto saved = state->vector_index.save_configs(configs_file_); !saved) {
        LOG_ERROR(kLogTarget, "semantic unenroll store {}: configs save: {}", store, saved.error().to_string());
      }
      LOG_INFO(kLogTarget, "semantic: {} keyspace(s) of {} unenrolled (store removed)", removed, store);
    });
  }

 private:
  const std::filesystem::path configs_file_;
};

}  // namespace

std::shared_ptr<raw_operations::root_ops::SemanticEnrolment> semantic_enrolment(std::filesystem::path configs_file) {
  return std::make_shared<InstalledEnrolment>(std::move(configs_file));
}

}  // namespace kestrova::semantic::raw_ops
