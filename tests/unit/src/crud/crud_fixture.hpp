// The surroundings of the data commands for their unit tests: the in-memory root of the record tests
// (store "s" with keyspaces "users" and "orders", volumes 0 and kCurrent), a persistent side that holds
// no store, a follow-up that records what it is handed, flags, request builders and reply helpers.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/crud/follow_up.hpp"
#include "src/flags/structure.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/server/requests/store/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "tests/unit/src/root_inmemory/root_fixture.hpp"
#include "tests/unit/support/server_handles.hpp"

namespace kestrova::crud::testing {

using server::requests::store::ResultOrder;
using server::requests::store::StoreRequest;
using root_inmemory::testing::kCurrent;
using root_inmemory::testing::text;

// Writes one line per step it is handed: "embed k1,k2", "expiries s:k1,k2;...", "counts side v:bytes;...",
// "queue side k1,..", "now k1,..", "stale k1,..|text,..", "wait"; for writes also "vectors n",
// "expiry k1,.. previous>second", "queue expiry previous:k1,.. >second", "counts+ side bytes [custom]".
class RecordingFollowUp final : public FollowUp {
 public:
  std::vector<std::string> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    steps_.clear();
  }

  asio::awaitable<void> embed_on_delete(std::string, std::string, std::vector<Key> keys) override {
    note("embed " + list(keys));
    co_return;
  }
  asio::awaitable<void> remove_expiries(std::string, std::string, ExpiryKeys expiries) override {
    std::string line = "expiries";
    for (const auto& [second, keys] : expiries) line += " " + std::to_string(second) + ":" + list(keys);
    note(line);
    co_return;
  }
  asio::awaitable<void> decrease_counts(std::string, std::string, bool persistent, VolumeSizes sizes) override {
    std::string line = persistent ? "counts persistent" : "counts inmemory";
    for (const auto& [volume, bytes] : sizes) line += " " + std::to_string(volume) + ":" + std::to_string(bytes);
    note(line);
    co_return;
  }
  asio::awaitable<void> queue_index_removals(std::string, std::string, bool persistent,
                                             const RemovedRecords& removed) override {
    note(std::string(persistent ? "queue persistent " : "queue inmemory ") + list(removed.keys));
    co_return;
  }
  asio::awaitable<void> remove_index_entries_now(std::string, std::string, const RemovedRecords& removed) override {
    note("now " + list(removed.keys));
    co_return;
  }
  asio::awaitable<void> queue_stale_value_removal(std::string, std::string, std::vector<Key> keys,
                                                  std::vector<value_types::IndexValue> values) override {
    std::string texts;
    for (const auto& value : values) texts += (texts.empty() ? "" : ",") + value.parsed_value()->get<std::string>();
    note("stale " + list(keys) + "|" + texts);
    co_return;
  }
  asio::awaitable<void> wait_for_index() override {
    note("wait");
    co_return;
  }

  asio::awaitable<void> embed_on_write(SharedText, SharedText, const std::vector<Key>& keys,
                                       const std::vector<std::optional<value_types::IndexValue>>&) override {
    note("embed " + list(keys));
    co_return;
  }
  bool embeds_on_write(const std::string&, const std::string&) const override { return true; }
  asio::awaitable<std::string> upsert_vectors(StoreRequest request) override {
    note("vectors " + std::to_string(request.semantic_vectors.size()));
    co_return vector_reply;
  }
  asio::awaitable<void> queue_index_changes(SharedText, SharedText, bool persistent, IndexChanges changes) override {
    note(std::string(persistent ? "queue persistent " : "queue inmemory ") + list(changes.keys));
    co_return;
  }
  asio::awaitable<void> apply_index_changes_now(SharedText, SharedText, IndexChanges changes) override {
    note("now " + list(changes.keys));
    co_return;
  }
  asio::awaitable<void> register_expiry(SharedText, SharedText, std::vector<Key> keys, std::uint32_t previous,
                                        std::uint32_t second) override {
    note("expiry " + list(keys) + " " + std::to_string(previous) + ">" + std::to_string(second));
    co_return;
  }
  void queue_expiry(SharedText, SharedText, ExpiryKeys previous, std::uint32_t second) override {
    std::string line = "queue expiry";
    for (const auto& [from, keys] : previous) line += " " + std::to_string(from) + ":" + list(keys);
    note(line + " >" + std::to_string(second));
  }
  void increase_counts(SharedText, SharedText, bool persistent, std::uint64_t size, bool custom_key,
                       std::optional<std::uint32_t>) override {
    note(std::string(persistent ? "counts+ persistent " : "counts+ inmemory ") + std::to_string(size) +
         (custom_key ? " custom" : ""));
  }

  // What the vector store answers.
  std::string vector_reply = R"({"status":true,"payload":{"upserted":1},"error":null})";

 private:
  static std::string list(const std::vector<Key>& keys) {
    std::string text;
    for (const Key key : keys) text += (text.empty() ? "" : ",") + key_to_string(key);
    return text;
  }
  void note(std::string line) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

class CrudFixture : public root_inmemory::testing::RootFixture {
 protected:
  // A request on s/`keyspace` of the in-memory side (persistent: the persistent side).
  static StoreRequest request(const std::string& keyspace, bool persistent = false) {
    StoreRequest r;
    r.store = text("s");
    r.keyspace = text(keyspace);
    r.persistent = persistent;
    return r;
  }
  static StoreRequest keyed(const std::string& keyspace, std::optional<std::string> key, bool persistent = false) {
    StoreRequest r = request(keyspace, persistent);
    r.key = std::move(key);
    return r;
  }

  // Stores `value` under the client key `key` (volume 0 for keys below 2^32).
  Key put(const std::string& keyspace, const std::string& key, std::string value) {
    root_inmemory::InsertInput extra;
    extra.custom_key = key;
    return add(keyspace, std::move(value), std::move(extra));
  }

  static std::string failure(const std::string& message) {
    return R"({"status":false,"payload":null,"error":")" + message + R"("})";
  }
  static std::string success(const std::string& payload) {
    return R"({"status":true,"payload":)" + payload + R"(,"error":null})";
  }
  // The payload of a success reply; a failure fails the test.
  static nlohmann::json payload(const std::string& reply) {
    auto parsed = nlohmann::json::parse(reply);
    EXPECT_EQ(parsed["status"], true) << reply;
    return parsed["payload"];
  }

  // Flags saved in the test's directory, with `wait_for_index_default` as given.
  flags::Flags& flags(bool wait_for_index_default = false) {
    flags::StoredFlags stored;
    stored.wait_for_index_default = wait_for_index_default;
    flags_ = std::make_unique<flags::Flags>(stored, (dir_ / "flags.qzel").string());
    return *flags_;
  }

  // The server's handles over the fixture's members, with `follow_up` behind the data commands (by
  // default the recording one). Rebuilt on each call: the counter is opened in SetUp.
  const server::ServerArgsMainArgs& handles_over(FollowUp& follow_up) {
    using kestrova::testing::borrowed;
    server_handles_ = server::ServerArgsMainArgs{.monotonic_counter = counter_,
                                                 .root_inmemory_system = borrowed(structure_),
                                                 .root_persistent_system = borrowed(persistent_registry_),
                                                 .root_persistent = borrowed(persistent_),
                                                 .root_inmemory = borrowed(root_),
                                                 .follow_up = borrowed(follow_up)};
    return server_handles_;
  }
  const server::ServerArgsMainArgs& handles() { return handles_over(follow_up_); }

  // Holds no keyspace; nothing is made in its directory.
  root_persistent::RootPersistent persistent_{std::filesystem::path("persistent-data")};
  system_structure::persistent_structure::SystemStructurePersisted persistent_registry_;
  RecordingFollowUp follow_up_;
  std::unique_ptr<flags::Flags> flags_;
  server::ServerArgsMainArgs server_handles_;
};

}  // namespace kestrova::crud::testing
