/*
 * Switches server flags on behalf of the superowner. Each command packs its change into a setter
 * closure and picks the success sentence from the requested state, then hands both to one shared
 * coroutine. That coroutine checks the gate, runs the setter and builds the reply, so the commands
 * differ only in the flag they touch and the words they answer with.
 */
#include "src/raw_operations/conf_ops/flag_commands.hpp"

#include <functional>

#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/flags/structure.hpp"
#include "src/raw_operations/conf_ops/gate.hpp"
#include "src/raw_operations/conf_ops/replies.hpp"

namespace kestrova::raw_operations::conf_ops {
namespace {

// The gate, then the flag's setter on the blocking pool. (Callers name the setter and the sentence
// before the co_await: g++ 12 mishandles temporaries built inside a co_await expression.)
asio::awaitable<std::string> switch_flag(const protocol::RawRequest& request, credentials::SharedCredentials& credentials,
                                         const std::function<Result<void>()>& setter, std::string_view sentence) {
  // The setter has not run yet when the gate refuses, so a refused request leaves the flag
  // unchanged.
  if (auto gate = co_await superowner_authorized(request.credentials, credentials, GateKind::Superowner); !gate) {
    co_return failure(gate.error());
  }
  auto changed = co_await runtime::run_blocking(setter);
  // The sentence is the success text; `changed` carries the setter's error, if there was one, into
  // the reply.
  co_return reply(changed, sentence);
}

constexpr std::size_t kSubscriptionListener = 1;

}  // namespace

asio::awaitable<std::string> manage_logging_raw_processing(protocol::RawRequest request,
                                                           credentials::SharedCredentials& credentials,
                                                           flags::Flags& flags, bool enable) {
  // The closure refers to `flags` and to this frame's `enable`. Both must outlive the blocking
  // call, which holds for `enable` because this coroutine stays suspended until switch_flag
  // returns.
  const std::function<Result<void>()> setter = [&] { return flags.set_reports_enabled(enable); };
  const std::string_view sentence = enable ? "Reporting enabled" : "Reporting disabled";
  co_return co_await switch_flag(request, credentials, setter, sentence);
}

asio::awaitable<std::string> set_wait_for_index_raw_processing(protocol::RawRequest request,
                                                               credentials::SharedCredentials& credentials,
                                                               flags::Flags& flags, bool enable) {
  const std::function<Result<void>()> setter = [&] { return flags.set_wait_for_index_default(enable); };
  // Both sentences are string literals, so the view stays valid across the suspension.
  const std::string_view sentence = enable ? "Wait-for-index enabled DB-wide (persistent writes block until indexed)"
                                           : "Wait-for-index disabled DB-wide (asynchronous background indexing)";
  co_return co_await switch_flag(request, credentials, setter, sentence);
}

asio::awaitable<std::string> manage_subscription_raw_processing(protocol::RawRequest request,
                                                                credentials::SharedCredentials& credentials,
                                                                flags::Flags& flags, bool allow) {
  // This setter also takes a listener index, fixed by the constant above, so the command reaches
  // that one listener's flag and no other.
  const std::function<Result<void>()> setter = [&] { return flags.set_server_flag(kSubscriptionListener, allow); };
  const std::string_view sentence = allow ? "Subscriptions allowed" : "Subscriptions restricted";
  co_return co_await switch_flag(request, credentials, setter, sentence);
}

}  // namespace kestrova::raw_operations::conf_ops
