// The main connection's own share of a request, in process: serve_requests over a stream held in memory
// that hands over one request line per read (as a lockstep client's requests arrive), with a dispatcher
// that answers at once with a reply of a "get_value"'s size. Next to each, its peer: reading the same
// line alone, so the difference is what finding the request, dispatching it and gathering the replies
// add. The lines are a "get_value" and an "insert_value" of a 300-byte record as bench/compare_redis.sh
// sends them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <asio.hpp>
#include <benchmark/benchmark.h>

#include "bench/support/inmemory_keyspace.hpp"
#include "kestrova_external_utils/protocol/responses.hpp"
#include "src/main_server/connection/functions.hpp"

namespace {

using kestrova::bench::run_here;
namespace connection = kestrova::main_server::connection;
namespace server = kestrova::server;

constexpr std::size_t kLinesPerRun = 1000;

std::string store_line(const std::string& command, const std::string& value, const std::string& key) {
  return R"({"username":"bench-owner","password":"0123456789abcdef0123456789abcdef","store":"s","keyspace":"k",)"
         R"("persistent":false,"distributed":false,"limit_output":{},"command":")" +
         command + R"(","expire":0,"value":")" + value + R"(","search_criteria":"",)" + key +
         R"("bulk_values":[],"bulk_keys":[],"bulk_keys_values":{},"with_pointers":false,"key_included":false,)"
         R"("volumes":[],"latest_volume":false,"pointers_metadata":false})"
         "\n";
}

std::string record_value() {
  // Appended in place: g++ 12 misreads a literal joined to a temporary string as overrunning its buffer.
  std::string value = R"({\"id\":\"0000012345\",\"group\":\"0000001234\",\"pad\":\")";
  value.append(251, 'x');
  value += R"(\"})";
  return value;
}

std::string get_line() { return store_line("get_value", "", R"("key":"2173125642193809457696622324557545473",)"); }
std::string insert_line() { return store_line("insert_value", record_value(), ""); }

// Hands over one line per read, then the end of the stream; takes every write whole.
class LinesStream final : public server::AsyncReadWrite {
 public:
  LinesStream(const std::string& line, std::size_t count) : line_(line), left_(count) {}

  asio::awaitable<server::IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    if (left_ == 0) co_return 0;
    const std::size_t n = std::min(buffer.size(), line_.size() - offset_);
    std::memcpy(buffer.data(), line_.data() + offset_, n);
    offset_ += n;
    if (offset_ == line_.size()) {
      offset_ = 0;
      --left_;
    }
    co_return n;
  }
  asio::awaitable<server::IoResult<std::size_t>> write(std::span<const std::uint8_t> bytes) override {
    written_ += bytes.size();
    co_return bytes.size();
  }
  asio::awaitable<server::IoResult<void>> flush() override { co_return server::IoResult<void>{}; }
  asio::awaitable<server::IoResult<void>> shutdown() override { co_return server::IoResult<void>{}; }

  std::size_t written() const { return written_; }

 private:
  const std::string& line_;
  std::size_t left_;
  std::size_t offset_ = 0;
  std::size_t written_ = 0;
};

class FixedReplyDispatcher final : public connection::RequestDispatcher {
 public:
  asio::awaitable<std::string> dispatch_store(const server::requests::store::StoreRequest&) override {
    co_return kestrova::protocol::ServerResponse<std::string>::success(record_value());
  }
  asio::awaitable<std::string> dispatch_raw(kestrova::protocol::RawRequest, connection::ConnectionFacts) override {
    co_return kestrova::protocol::ServerResponse<std::string>::success("");
  }
};

void serve_lines(benchmark::State& state, const std::string& line) {
  FixedReplyDispatcher dispatcher;
  const asio::ip::tcp::endpoint peer(asio::ip::address_v4::loopback(), 1);
  std::size_t written = 0;
  for (auto _ : state) {
    LinesStream stream(line, kLinesPerRun);
    run_here([&]() -> asio::awaitable<void> {
      auto served = co_await connection::serve_requests(stream, peer, dispatcher);
      if (!served) state.SkipWithError(served.error().message.c_str());
    });
    written += stream.written();
  }
  benchmark::DoNotOptimize(written);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLinesPerRun));
}

void read_lines(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    for (std::size_t i = 0; i < kLinesPerRun; ++i) {
      auto request = kestrova::server::requests::store::read_store_request(line);
      if (!request) state.SkipWithError("the line does not read");
      benchmark::DoNotOptimize(request);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLinesPerRun));
}

void BM_serve_get_value_lines(benchmark::State& state) { serve_lines(state, get_line()); }
void BM_serve_get_value_lines_peer_read(benchmark::State& state) { read_lines(state, get_line()); }
void BM_serve_insert_value_lines(benchmark::State& state) { serve_lines(state, insert_line()); }
void BM_serve_insert_value_lines_peer_read(benchmark::State& state) { read_lines(state, insert_line()); }

BENCHMARK(BM_serve_get_value_lines);
BENCHMARK(BM_serve_get_value_lines_peer_read);
BENCHMARK(BM_serve_insert_value_lines);
BENCHMARK(BM_serve_insert_value_lines_peer_read);

}  // namespace
