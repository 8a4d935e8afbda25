// libFuzzer target for everything that reads a client's request: the framing that cuts the received bytes
// into requests, the data request record, the administrative request record and every reader of its words
// (the store administration, policy and configuration arguments), and the subscription request. Any bytes
// must give a request or an error without a bad read, and what reads must hold together: an administrative
// request written back reads back equal, a number reads back from its decimal text, and the readers only
// accept what their words say.
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "kestrova_external_utils/json/writer.hpp"
#include "kestrova_external_utils/protocol/requests.hpp"
#include "src/main_server/connection/framing.hpp"
#include "src/main_server/connection/raw_request_ops.hpp"
#include "src/raw_operations/conf_ops/arguments.hpp"
#include "src/raw_operations/governance_ops/arguments.hpp"
#include "src/server/requests/store/structure.hpp"
#include "src/server/requests/sub/structure.hpp"

namespace connection = kestrova::main_server::connection;
namespace conf_ops = kestrova::raw_operations::conf_ops;
namespace governance_ops = kestrova::raw_operations::governance_ops;

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

std::string written_list(const std::vector<std::string>& words) {
  std::string out = "[";
  for (const auto& word : words) {
    if (out.size() > 1) out.push_back(',');
    kestrova::json::write_string(out, word);
  }
  return out + "]";
}

void check_number_argument(const std::vector<std::string>& words) {
  const auto number = conf_ops::read_number_argument(words);
  require(number.has_value() || (words.size() < 2) == !number.error().has_value());
  if (!number) return;
  const auto again = conf_ops::read_number_argument(std::vector<std::string>{"x", std::to_string(*number)});
  require(again.has_value() && *again == *number);
}

void check_word_readers(const kestrova::protocol::RawRequest& request) {
  const auto& words = request.raw;
  check_number_argument(words);
  if (const auto pair = conf_ops::read_keyword_pair(words, "host", "port")) {
    require(words.size() >= 5 && words[1] == "host" && words[3] == "port" && pair->first == words[2] &&
            pair->second == words[4]);
  }
  if (const auto names = connection::get_store_keyspace_info(request, true, true)) {
    require(names->store == words[2] && names->keyspace == words[4] && names->persistent && names->distributed);
  }
  (void)connection::get_store_only(request);
  (void)connection::get_cache_and_compression(request, connection::CacheSettings{false, 1 << 20});
  (void)connection::get_cache_and_compression(request, connection::CacheSettings{true, 1 << 20});
  (void)connection::get_schema_name_and_definition(request);
  (void)connection::get_schema_name(request);
  (void)connection::get_owner_permission_store_keyspace_optional(request);
  if (const auto options = connection::get_self_tls_options(request); options && options->days) {
    require(*options->days <= std::numeric_limits<std::uint32_t>::max());
  }
  (void)governance_ops::values_after(words, "keyspaces");
  (void)governance_ops::manifest(words);
}

// An administrative request, written back with the writer's escapes, reads back as the same request.
void check_raw_request(std::string_view text) {
  const auto request = kestrova::protocol::read_raw_request(text);
  if (!request) return;
  const std::string written = R"({"raw":)" + written_list(request->raw) + R"(,"credentials":)" +
                              written_list(request->credentials) + "}";
  const auto again = kestrova::protocol::read_raw_request(written);
  require(again.has_value() && *again == *request);
  check_word_readers(*request);
}

void check_store_request(std::string_view text) {
  const auto request = kestrova::server::requests::store::read_store_request(text);
  if (!request) return;
  const auto [start, stop] = request->get_limit(100);
  (void)start;
  require(stop != 0);
  (void)request->expiration_time_at(1'700'000'000);
}

}  // namespace

// g++ also traces floating-point comparisons (the JSON reader's numbers); this libFuzzer has no hooks for
// them, and they would guide nothing here.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view pending(reinterpret_cast<const char*>(data), size);
  // The bytes as one connection receives them: request after request, each read as the listener would.
  connection::RequestSplitter splitter;
  while (const std::size_t length = splitter.next(pending)) {
    require(length <= pending.size());
    const std::string_view request = pending.substr(0, length);
    check_raw_request(request);
    check_store_request(request);
    (void)kestrova::server::requests::sub::read_subscription_request(request);
    pending.remove_prefix(length);
    splitter = connection::RequestSplitter{};
  }
  // And the whole input as one request, so that the readers also see text the framing would cut.
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  check_raw_request(whole);
  check_store_request(whole);
  (void)kestrova::server::requests::sub::read_subscription_request(whole);
  return 0;
}
