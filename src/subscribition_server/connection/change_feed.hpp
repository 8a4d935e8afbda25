// ChangeFeed: what a subscription session needs of the root that holds a keyspace: whether the store, the
// keyspace and (for one key) its volume exist, and a receiver of their changes. InmemoryFeed serves the
// in-memory root; PersistentFeed answers from the persistent structure registry and listens on the
// persistent keyspaces' change channels. Both may be used from any thread or task at once.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/keys/key.hpp"
#include "src/root_inmemory/change_channels.hpp"

namespace kestrova::root_inmemory {
class RootInmemory;
}
namespace kestrova::system_structure::persistent_structure {
class SystemStructurePersisted;
}

namespace kestrova::subscribition_server::connection {

using root_inmemory::ChangeChannel;
using root_inmemory::SharedText;

class ChangeFeed {
 public:
  enum class Missing { Store, Keyspace, Volume };
  using Follow = std::expected<ChangeChannel::Receiver, Missing>;

  virtual ~ChangeFeed() = default;

  // A receiver of every change of the keyspace (`key` none), also in volumes it gains later, or of the
  // changes in the volume that holds `key`; otherwise the first level that is missing.
  virtual asio::awaitable<Follow> follow(SharedText store, SharedText keyspace, std::optional<Key> key) = 0;
};

// In-memory keyspaces. A key's volume is not required to exist: its channel is made on demand, so a
// subscriber may wait for a volume that opens later.
class InmemoryFeed final : public ChangeFeed {
 public:
  explicit InmemoryFeed(std::shared_ptr<root_inmemory::RootInmemory> root) : root_(std::move(root)) {}
  asio::awaitable<Follow> follow(SharedText store, SharedText keyspace, std::optional<Key> key) override;

 private:
  std::shared_ptr<root_inmemory::RootInmemory> root_;
};

// Persistent keyspaces: the registry tells which stores, keyspaces and volumes exist; `channels` are the
// ones persistent writes announce on.
class PersistentFeed final : public ChangeFeed {
 public:
  PersistentFeed(std::shared_ptr<system_structure::persistent_structure::SystemStructurePersisted> registry,
                 std::shared_ptr<root_inmemory::ChangeChannels> channels)
      : registry_(std::move(registry)), channels_(std::move(channels)) {}
  asio::awaitable<Follow> follow(SharedText store, SharedText keyspace, std::optional<Key> key) override;

 private:
  std::shared_ptr<system_structure::persistent_structure::SystemStructurePersisted> registry_;
  std::shared_ptr<root_inmemory::ChangeChannels> channels_;
};

}  // namespace kestrova::subscribition_server::connection
