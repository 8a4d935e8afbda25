// What the in-memory benchmarks set up before they measure: a scratch directory, the key counter kept in
// it, the registry record through which inserts find an in-memory keyspace's current volume, and a way to
// run a coroutine to its end on the calling thread.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio.hpp>

#include "src/monotonic_counter/monotonic_counter.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"

namespace kestrova::bench {

// Runs `body` as one coroutine on the calling thread to its end.
template <typename Body>
void run_here(Body body) {
  asio::io_context io;
  asio::co_spawn(io, std::move(body), asio::detached);
  io.run();
}

// An empty directory under the system's temporary one, named for the benchmark and the process, and
// removed with this object: declare it before the members that keep files in it.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / ("kestrova_" + name + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() { std::filesystem::remove_all(path_); }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The key counter of a benchmark, kept under `directory`.
inline std::shared_ptr<monotonic_counter::MonotonicCounter> open_counter(const std::filesystem::path& directory) {
  return *monotonic_counter::MonotonicCounter::open(directory / "keys", std::nullopt, 1);
}

// Registers `store`/`keyspace` in `structure` as an in-memory keyspace whose current volume is `volume`,
// as start-up would have found it.
inline void register_inmemory_keyspace(system_structure::inmemory_structure::SystemStructureInmemory& structure,
                                       const std::string& store, const std::string& keyspace, std::uint32_t volume) {
  namespace record = traits::keyspace_record;
  structure.root_inmemory_current.try_emplace(store, record::make_keyspace_map());
  (*structure.root_inmemory_current.get(store))
      ->insert(keyspace, std::make_shared<record::KeyspaceRecord>(
                             volume, 0, traits::volume_naming::VolumeUsage{{0, 0}, {volume, 0}}, false, false));
}

}  // namespace kestrova::bench
