// What the persistent root's operations share: their log targets, the mapping of engine failures to
// "Internal system error", and running blocking work (engine calls, directory changes) on the runtime's
// blocking pool. Internal to src/root_persistent.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include <asio/awaitable.hpp>
#include <compare>
#include <optional>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/keyspace_common/functions.hpp"
#include "vask/error.hpp"
#include "vask/iter.hpp"
#include "vask/tree.hpp"

namespace kestrova::root_persistent::implementations {

inline constexpr std::string_view kGeneralTarget = "kestrova_bin::root_persistent::implementations::general_impl";
inline constexpr std::string_view kIndexTarget = "kestrova_bin::root_persistent::implementations::index_impl";
inline constexpr std::string_view kCrudTarget = "kestrova_bin::root_persistent::implementations::crud_impl";
inline constexpr std::string_view kNoSelfTarget = "kestrova_bin::root_persistent::implementations::no_self_impl";

// Logs the engine error's text at ERROR under `target` and gives `kind` ("Internal system error" unless
// the operation names another).
CustomError engine_failure(std::string_view target, const vask::Error& error,
                           ErrorKind kind = ErrorKind::InternalSystemError);

// Byte-wise order of two engine keys, the order of a tree's entries.
std::strong_ordering compare_keys(const vask::IVec& left, const vask::IVec& right);

// A tree's entries after `cursor` (all of them without one), for walks made a stretch at a time.
vask::Iter entries_after(const vask::Tree& tree, const std::optional<vask::IVec>& cursor);

using keyspace_common::parse_json_text;
using keyspace_common::write_json_text;

// The text a job that could not run to its end is reported with.
inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";

// Runs `work` on the blocking pool: its result, or kBackgroundTaskFailed when it could not run to its
// end. Callers name the work before awaiting this (g++ 12 mishandles temporaries inside an awaited call).
template <typename F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> on_blocking_pool(F& work) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      co_await runtime::run_blocking(work);
      co_return std::expected<void, std::string>{};
    } else {
      co_return co_await runtime::run_blocking(work);
    }
  } catch (...) {
  }
  co_return std::unexpected(std::string(kBackgroundTaskFailed));
}

}  // namespace kestrova::root_persistent::implementations
