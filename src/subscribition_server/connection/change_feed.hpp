// ChangeFeed: what a subscription session needs of the root that holds a keyspace: whether the store, the
// keyspace and (for one key) its volume exist, and a receiver of their changes. InmemoryFeed serves the
// in-memory root, PersistentFeed the persistent one. Both may be used from any thread or task at once.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/keys/key.hpp"
#include "src/root_inmemory/change_channels.hpp"
#include "src/server/handles_fwd.hpp"

namespace kestrova::subscribition_server::connection {

using root_inmemory::ChangeChannel;
using root_inmemory::SharedText;

class ChangeFeed {
 public:
  enum class Missing { Store, Keyspace, Volume };
  using Follow = std::expected<ChangeChannel::Receiver, Missing>;

  virtual ~ChangeFeed() = default;

  // A receiver of every change of the keyspace (`key` none), also in volumes it gains later, or of the
  // changes in the volume that holds `key`; otherwise the first level that is missing. A key, like a
  // client key written to a keyspace, needs the volume its bits 32..63 name.
  virtual asio::awaitable<Follow> follow(SharedText store, SharedText keyspace, std::optional<Key> key) = 0;
};

// In-memory keyspaces.
class InmemoryFeed final : public ChangeFeed {
 public:
  explicit InmemoryFeed(std::shared_ptr<root_inmemory::RootInmemory> root) : root_(std::move(root)) {}
  asio::awaitable<Follow> follow(SharedText store, SharedText keyspace, std::optional<Key> key) override;

 private:
  std::shared_ptr<root_inmemory::RootInmemory> root_;
};

// Persistent keyspaces: the root's volume trees tell which stores, keyspaces and volumes are open, and
// persistent writes announce on the root's change channels.
class PersistentFeed final : public ChangeFeed {
 public:
  explicit PersistentFeed(std::shared_ptr<const root_persistent::RootPersistent> root) : root_(std::move(root)) {}
  asio::awaitable<Follow> follow(SharedText store, SharedText keyspace, std::optional<Key> key) override;

 private:
  std::shared_ptr<const root_persistent::RootPersistent> root_;
};

}  // namespace kestrova::subscribition_server::connection
