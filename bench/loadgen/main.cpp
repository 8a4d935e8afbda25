// loadgen: drives a server on loopback with N connections, each writing a batch of request lines (one, by
// default: lockstep) and reading their reply lines before the next batch, and prints throughput and
// latency percentiles. One thread per connection with a blocking socket: at the connection counts
// measured here the threads sleep in recv and cost the client little.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <expected>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/loadgen/follow.hpp"
#include "bench/loadgen/latency.hpp"
#include "bench/loadgen/line_connection.hpp"
#include "bench/loadgen/options.hpp"
#include "bench/loadgen/replies.hpp"
#include "bench/loadgen/request_source.hpp"

namespace kestrova::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct ConnectionOutcome {
  std::vector<std::uint64_t> latencies_ns;
  std::uint64_t errors = 0;           // replies whose envelope says "status":false
  std::vector<std::string> payloads;  // text payloads of successful replies, kept only for --payloads
  std::string failure;                // empty when the connection lasted the whole run
};

// The highest-numbered measured request whose reply has arrived, and when it arrived: what the probe
// looks for next.
class LatestAcknowledged {
 public:
  void note(std::uint64_t n, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    if (latest_ && latest_->first >= n) return;
    latest_ = {n, at};
  }
  std::optional<std::pair<std::uint64_t, Clock::time_point>> get() const {
    std::lock_guard lock(mutex_);
    return latest_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<std::uint64_t, Clock::time_point>> latest_;
};

struct SharedRun {
  const LoadgenOptions& options;
  const LoopbackAddress& address;
  const RequestSource& source;
  const RequestSource* probe;             // null without --probe
  std::atomic<std::uint64_t> tickets{0};  // measured requests handed out so far, over all connections
  std::latch measured;                    // counted down by each connection when its measured phase ends
  std::atomic<bool> over{false};          // set once every connection's measured phase has ended
  LatestAcknowledged acknowledged{};
  // Set once by the start barrier's completion step, read only after it.
  Clock::time_point start{};
  Clock::time_point deadline{};
};

struct StartRun {
  SharedRun* run;
  void operator()() noexcept {
    run->start = Clock::now();
    run->deadline = run->start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(run->options.seconds));
  }
};

// Reads one reply and notes what it says (refusals only when `measured`: warm-up replies are not part of
// the report). A Redis bulk string (the value of a GET) spans the lines after
// its header; they are read too, so the reply counts once and the next request meets its own reply.
std::expected<void, std::string> read_reply(const LoadgenOptions& options, LineConnection& connection,
                                            ConnectionOutcome& outcome, bool measured) {
  auto reply = connection.read_line();
  if (!reply) return std::unexpected(reply.error());
  if (measured && is_error_reply(*reply)) ++outcome.errors;
  if (options.payloads_file) {
    if (const auto payload = text_payload(*reply)) outcome.payloads.emplace_back(*payload);
  }
  const auto bulk = resp_bulk_length(*reply);
  for (std::size_t remaining = bulk ? *bulk + 2 : 0; remaining > 0;) {  // the bytes and their CRLF
    auto line = connection.read_line();
    if (!line) return std::unexpected(line.error());
    remaining -= std::min(remaining, line->size() + 1);
  }
  return {};
}

// The measured phase of one connection: batches of `pipeline` requests until the tickets or the time run
// out. Each request's latency runs from the write of its batch to the arrival of its reply.
void measure(SharedRun& run, LineConnection& connection, ConnectionOutcome& outcome) {
  const std::uint64_t depth = run.options.pipeline;
  std::string batch;
  while (true) {
    const std::uint64_t first = run.tickets.fetch_add(depth, std::memory_order_relaxed);
    if (first >= run.options.requests) return;
    const std::uint64_t count = std::min(depth, run.options.requests - first);
    if (run.options.rate > 0) {
      // Request t of the run is not written before t / rate seconds have passed since the start.
      const auto due = run.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                       static_cast<double>(first) / static_cast<double>(run.options.rate)));
      if (due >= run.deadline) return;
      std::this_thread::sleep_until(due);
    }
    const auto begin = Clock::now();
    if (begin >= run.deadline) return;
    batch.clear();
    for (std::uint64_t i = 0; i < count; ++i) run.source.append(run.options.first + first + i, batch);
    if (auto sent = connection.send(batch); !sent) {
      outcome.failure = sent.error();
      return;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      if (auto read = read_reply(run.options, connection, outcome, true); !read) {
        outcome.failure = read.error();
        return;
      }
      outcome.latencies_ns.push_back(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count()));
    }
    if (run.probe != nullptr) run.acknowledged.note(run.options.first + first + count - 1, Clock::now());
  }
}

struct ProbeOutcome {
  std::vector<std::uint64_t> lags_ns;  // from a write's reply to the first probe reply that found it
  std::uint64_t missed = 0;            // records still not found after the probe's time limit
  std::string failure;
};

constexpr auto kProbeInterval = 10ms;
constexpr auto kProbeLimit = 30s;
constexpr std::size_t kMaxProbed = 1000;

// Until the measured phase is over: every kProbeInterval the latest acknowledged record joins the records
// being looked for, and those are looked up in turn, one lookup in flight, each until found (or for at
// most kProbeLimit). Sampling by the clock rather than after each find keeps the samples independent of
// when the server's background work runs.
void probe(SharedRun& run, ProbeOutcome& outcome) {
  LineConnection connection;
  const auto timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(run.options.timeout));
  if (auto connected = connection.connect(run.address, run.options.port, timeout); !connected) {
    outcome.failure = connected.error();
    return;
  }
  struct Sought {
    std::string request;
    Clock::time_point acknowledged;
  };
  std::vector<Sought> sought;
  std::optional<std::uint64_t> last_sampled;
  auto next_sample = Clock::now();
  std::size_t turn = 0;
  while (!run.over.load() || !sought.empty()) {
    const auto now = Clock::now();
    if (now >= next_sample) {
      next_sample += kProbeInterval;
      const auto latest = run.acknowledged.get();
      if (!run.over.load() && latest && latest->first != last_sampled && sought.size() < kMaxProbed) {
        last_sampled = latest->first;
        Sought next{{}, latest->second};
        run.probe->append(latest->first, next.request);
        sought.push_back(std::move(next));
      }
    }
    if (sought.empty()) {
      std::this_thread::sleep_until(next_sample);
      continue;
    }
    turn %= sought.size();
    Sought& record = sought[turn];
    if (auto sent = connection.send(record.request); !sent) {
      outcome.failure = sent.error();
      return;
    }
    auto reply = connection.read_line();
    if (!reply) {
      outcome.failure = reply.error();
      return;
    }
    const auto answered = Clock::now();
    if (lists_something(*reply)) {
      outcome.lags_ns.push_back(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(answered - record.acknowledged).count()));
    } else if (answered - record.acknowledged > kProbeLimit) {
      ++outcome.missed;
    } else {
      ++turn;
      continue;
    }
    sought.erase(sought.begin() + static_cast<std::ptrdiff_t>(turn));
  }
}

void print_probe(ProbeOutcome& outcome) {
  if (!outcome.failure.empty()) std::fprintf(stderr, "loadgen: the probe failed: %s\n", outcome.failure.c_str());
  const std::uint64_t samples = outcome.lags_ns.size();
  const LatencySummary lag = summarize_latencies(outcome.lags_ns);
  const double max_ms = samples > 0 ? static_cast<double>(outcome.lags_ns.back()) / 1e6 : 0.0;
  std::printf("probe_samples: %llu\nprobe_missed: %llu\nlag_p50_ms: %.2f\nlag_p99_ms: %.2f\nlag_max_ms: %.2f\n",
              static_cast<unsigned long long>(samples), static_cast<unsigned long long>(outcome.missed),
              lag.p50_us / 1e3, lag.p99_us / 1e3, max_ms);
}

// Connection `index` numbers its warm-up requests after every measured one and every other connection's.
void drive_connection(SharedRun& run, std::barrier<StartRun>& start, std::uint64_t index, ConnectionOutcome& outcome) {
  LineConnection connection;
  const auto warm_up = [&]() -> bool {
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(run.options.timeout));
    if (auto connected = connection.connect(run.address, run.options.port, timeout); !connected) {
      outcome.failure = connected.error();
      return false;
    }
    const std::uint64_t first = run.options.first + run.options.requests + index * run.options.warmup;
    std::string request;
    for (std::uint64_t i = 0; i < run.options.warmup; ++i) {
      request.clear();
      run.source.append(first + i, request);
      if (auto sent = connection.send(request); !sent) {
        outcome.failure = sent.error();
        return false;
      }
      if (auto read = read_reply(run.options, connection, outcome, false); !read) {
        outcome.failure = read.error();
        return false;
      }
    }
    return true;
  };

  if (!warm_up()) {
    start.arrive_and_drop();
    run.measured.count_down();
    return;
  }
  start.arrive_and_wait();
  measure(run, connection, outcome);
  run.measured.count_down();
  if (run.options.hold > 0 && outcome.failure.empty()) {
    run.measured.wait();
    std::this_thread::sleep_for(std::chrono::duration<double>(run.options.hold));
  }
}

// Writes every connection's payloads, connection by connection, one a line.
bool write_payloads(const std::string& path, const std::vector<ConnectionOutcome>& outcomes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& outcome : outcomes) {
    for (const auto& payload : outcome.payloads) out << payload << '\n';
  }
  out.flush();
  if (out) return true;
  std::fprintf(stderr, "loadgen: cannot write \"%s\"\n", path.c_str());
  return false;
}

int run_loadgen(const LoadgenOptions& options, const LoopbackAddress& address, const RequestSource& source,
                const RequestSource* probe_source) {
  SharedRun run{options, address, source, probe_source, {}, std::latch(static_cast<std::ptrdiff_t>(options.connections))};
  std::barrier<StartRun> start(static_cast<std::ptrdiff_t>(options.connections), StartRun{&run});
  std::vector<ConnectionOutcome> outcomes(options.connections);
  ProbeOutcome probed;
  double elapsed = 0;
  {
    std::jthread prober;
    if (probe_source != nullptr) prober = std::jthread([&run, &probed] { probe(run, probed); });
    std::vector<std::jthread> threads;
    threads.reserve(options.connections);
    for (std::uint64_t index = 0; index < options.connections; ++index) {
      threads.emplace_back([&run, &start, index, &outcome = outcomes[index]] {
        drive_connection(run, start, index, outcome);
      });
    }
    run.measured.wait();
    elapsed = std::chrono::duration<double>(Clock::now() - run.start).count();
    run.over = true;
    if (options.hold > 0) {
      std::puts("holding");
      std::fflush(stdout);
    }
  }

  std::vector<std::uint64_t> latencies;
  std::uint64_t errors = 0;
  std::uint64_t failed = 0;
  std::map<std::string, std::uint64_t> failures;  // the same failure on every connection is told once
  for (const auto& outcome : outcomes) {
    latencies.insert(latencies.end(), outcome.latencies_ns.begin(), outcome.latencies_ns.end());
    errors += outcome.errors;
    if (!outcome.failure.empty()) {
      ++failed;
      ++failures[outcome.failure];
    }
  }
  for (const auto& [text, count] : failures) {
    std::fprintf(stderr, "loadgen: %llu connection(s) failed: %s\n", static_cast<unsigned long long>(count),
                 text.c_str());
  }
  const std::uint64_t completed = latencies.size();
  const LatencySummary summary = summarize_latencies(latencies);
  std::printf(
      "connections: %llu\nrequests: %llu\nerrors: %llu\nfailed_connections: %llu\npipeline: %llu\nelapsed_s: %.3f\n"
      "requests_per_s: %.1f\np50_us: %.1f\np99_us: %.1f\np999_us: %.1f\n",
      static_cast<unsigned long long>(options.connections), static_cast<unsigned long long>(completed),
      static_cast<unsigned long long>(errors), static_cast<unsigned long long>(failed),
      static_cast<unsigned long long>(options.pipeline), elapsed,
      elapsed > 0 ? static_cast<double>(completed) / elapsed : 0.0, summary.p50_us, summary.p99_us, summary.p999_us);
  if (probe_source != nullptr) print_probe(probed);
  const bool written = !options.payloads_file || write_payloads(*options.payloads_file, outcomes);
  return failed == 0 && completed > 0 && written && probed.failure.empty() ? 0 : 1;
}

}  // namespace
}  // namespace kestrova::bench

int main(int argc, char** argv) {
  using namespace kestrova::bench;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kLoadgenUsage.data(), stdout);
    return 0;
  }
  const auto options = parse_loadgen_options(args);
  if (!options) {
    std::fprintf(stderr, "loadgen: %s\n%s", options.error().c_str(), kLoadgenUsage.data());
    return 2;
  }
  if (options->follow > 0) {
    const auto lines = load_request_lines(*options);
    if (!lines) {
      std::fprintf(stderr, "loadgen: %s\n", lines.error().c_str());
      return 2;
    }
    return run_follow(*options, *parse_loopback_host(options->host), lines->front());
  }
  const auto source = load_request_source(*options);
  if (!source) {
    std::fprintf(stderr, "loadgen: %s\n", source.error().c_str());
    return 2;
  }
  std::optional<RequestSource> probe_source;
  if (options->probe_file) {
    auto probe_options = *options;
    probe_options.template_file = options->probe_file;
    probe_options.keys_file.reset();
    auto loaded = load_request_source(probe_options);
    if (!loaded) {
      std::fprintf(stderr, "loadgen: --probe: %s\n", loaded.error().c_str());
      return 2;
    }
    probe_source = std::move(*loaded);
  }
  return run_loadgen(*options, *parse_loopback_host(options->host), *source,
                     probe_source ? &*probe_source : nullptr);
}
