/*
 * Runs the snapshot loop: copy the rate, test the running flag, save, wait, and start again.
 * make_snapshot owns the loop and the waits, while save_all starts the two saves of a pass
 * together and logs what they return. An error result from a save does not end the loop, so the
 * next pass tries again.
 */
#include "src/tasks/snapshotting/functions.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/flags/structure.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"

namespace kestrova::tasks::snapshotting {

namespace {

constexpr std::string_view kLogTarget = "kestrova_bin::tasks::snapshotting::functions";
// The longest wait a rate can ask for that milliseconds can still count (about 290 million years).
constexpr std::uint64_t kLongestRate = std::numeric_limits<std::int64_t>::max() / 1000;

asio::awaitable<std::uint64_t> snapshot_rate(configuration::SharedConfiguration& configuration) {
  // The guard lives until this coroutine ends, which is why the read has its own function: the
  // caller saves and waits without the lock.
  auto config = co_await configuration.read();
  co_return config->snapshot_rate;
}

// One pass: both saves run together; each failure is logged, the snapshot files' first.
asio::awaitable<void> save_all(const SaveSnapshots& save_snapshots, std::string directory,
                               system_structure::inmemory_structure::SystemStructureInmemory& structure,
                               std::string structure_path) {
  using namespace asio::experimental::awaitable_operators;
  auto snapshots = save_snapshots(std::move(directory));
  // The loop runs only while snapshots are on, so the file keeps the usage figures.
  auto structure_file = structure.save_to_file(std::move(structure_path), true);
  // Resumes when both saves are done. An error inside a Result is an ordinary value to `&&` and
  // leaves the other save running; an exception would cancel it.
  auto [snapshots_saved, structure_saved] = co_await (std::move(snapshots) && std::move(structure_file));
  if (!snapshots_saved) LOG_ERROR(kLogTarget, "{}", snapshots_saved.error().stringify());
  if (!structure_saved) LOG_ERROR(kLogTarget, "{}", structure_saved.error().stringify());
}

}  // namespace

asio::awaitable<void> make_snapshot(std::string directory,
                                    std::shared_ptr<configuration::SharedConfiguration> configuration,
                                    SaveSnapshots save_snapshots,
                                    std::shared_ptr<system_structure::inmemory_structure::SystemStructureInmemory>
                                        structure,
                                    std::shared_ptr<flags::Flags> flags, SnapshotSettings settings) {
  for (;;) {
    const std::uint64_t rate = co_await snapshot_rate(*configuration);
    // Tested between the wait and the save, so a flag cleared during a wait starts no further
    // pass.
    if (!flags->global_flag()) co_return;
    if (rate == 0) {
      co_await flags->wait_while_running(50 * settings.check_rate);
      continue;
    }
    co_await save_all(save_snapshots, directory, *structure, settings.structure_path);
    // Clamping before the multiplication keeps the product within a signed 64-bit count. A rate of
    // 30 gives 30000 ms.
    const auto wait = std::chrono::milliseconds(std::min(rate, kLongestRate) * 1000);
    co_await flags->wait_while_running(wait);
  }
}

}  // namespace kestrova::tasks::snapshotting
