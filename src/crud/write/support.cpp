/*
 * Turns a relative expire into an absolute second and hands client vectors to the follow-up
 * service, judging the outcome by the reply text. expiry_of supplies the clock and leaves every
 * range check to expiry_at, which depends on its arguments alone. apply_inline_vectors relies on
 * status_is_true, so a reply that cannot be parsed counts as a failure and goes back to the
 * caller.
 */
#include "src/crud/write/support.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/protocol/responses.hpp"
#include "src/crud/follow_up.hpp"
#include "src/server/handles.hpp"

namespace kestrova::crud::write {

Result<std::optional<std::uint32_t>> expiry_at(std::uint64_t expire, std::uint64_t now_seconds) {
  if (expire == 0) return std::optional<std::uint32_t>{};
  constexpr std::uint64_t kLatest = std::numeric_limits<std::uint32_t>::max();
  // The first test keeps the unsigned subtraction in the second from wrapping, and comparing this
  // way avoids a sum that could overflow. With expire 4294967295, now 0 passes and gives
  // 4294967295, while now 1 is greater than the remaining 0 and is refused.
  if (expire > kLatest || now_seconds > kLatest - expire) {
    return std::unexpected(CustomError::generic(
        fmt::format("expire of {} seconds reaches past the latest expiry second {}", expire, kLatest)));
  }
  return std::optional<std::uint32_t>{static_cast<std::uint32_t>(now_seconds + expire)};
}

Result<std::optional<std::uint32_t>> expiry_of(const StoreRequest& request) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned number
  // and be refused, so it counts as 0.
  return expiry_at(request.expire, seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
}

bool status_is_true(std::string_view reply) {
  // The false argument turns exceptions off: malformed text comes back as a discarded value, which
  // the next line tests.
  const auto parsed = nlohmann::json::parse(reply, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  const auto status = parsed.find("status");
  return status != parsed.end() && status->is_boolean() && status->get<bool>();
}

asio::awaitable<std::optional<std::string>> apply_inline_vectors(std::vector<std::pair<Key, std::vector<float>>> vectors,
                                                                 const StoreRequest& request,
                                                                 const ServerArgsMainArgs& handles) {
  // The request as the vector store's own command carries it: only `semantic_vectors`.
  StoreRequest copy = request.clone();
  copy.semantic_vector.reset();
  copy.semantic_vector_list.clear();
  copy.semantic_vectors.clear();
  // When a key occurs twice in the list, the later vector replaces the earlier one.
  for (auto& [key, vector] : vectors) copy.semantic_vectors.insert_or_assign(key_to_string(key), std::move(vector));
  std::string reply = co_await handles.follow_up->upsert_vectors(std::move(copy));
  if (status_is_true(reply)) co_return std::nullopt;
  co_return reply;
}

std::string key_success(Key key) { return protocol::ServerResponse<std::string>::success(key_to_string(key)); }

}  // namespace kestrova::crud::write
