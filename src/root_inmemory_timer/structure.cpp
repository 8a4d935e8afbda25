#include "src/root_inmemory_timer/structure.hpp"

namespace kestrova::root_inmemory_timer {

TimerInmemory::TimerInmemory() = default;

void TimerInmemory::add_new_store(const std::string& store) { root_inmemory::ensure_store_level(timer, store); }

void TimerInmemory::add_new_store_and_keyspace(const std::string& store, const std::string& keyspace) {
  root_inmemory::ensure_keyspace_level(timer, store, keyspace, [] { return std::make_shared<KeyspaceTimer>(); });
}

void TimerInmemory::remove_store(const std::string& store) { timer.erase(store); }

void TimerInmemory::remove_keyspace(const std::string& store, const std::string& keyspace) {
  root_inmemory::remove_keyspace_level(timer, store, keyspace);
}

}  // namespace kestrova::root_inmemory_timer
