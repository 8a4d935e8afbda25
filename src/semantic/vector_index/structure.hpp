// VectorIndex: the registry every semantic operation consults. For each enrolled keyspace it holds its
// SemanticConfig (model, dimensions, where vectors come from, which field is embedded) and, once built,
// its nearest-neighbour index (KeyspaceVectors, a module of its own); also the database-wide settings,
// the keys whose vectors a client supplied, and the keyspaces whose missing configuration has been
// reported. Settings and configurations persist together in the semantic configurations file
// (configs_file.hpp), saved by save_configs and read once at start-up by load_configs.
// has_configs and semantic_enabled are single flags read without a lock, so the write and delete hooks
// cost two loads when nothing is enrolled or the switch is off; a hook racing a change may act on the
// previous value. Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrova_external_utils/keys/key.hpp"
#include "kestrova_external_utils/runtime/sharded_map.hpp"
#include "src/semantic/error.hpp"

namespace kestrova::semantic::vector_index {

class KeyspaceVectors;

// Where a keyspace's vectors come from: embedded here from its text, or supplied by clients.
enum class SemanticSource : std::uint8_t { Onboard, External };

struct SemanticConfig {
  std::shared_ptr<const std::string> model_key;  // shared between copies
  std::uint16_t model_id = 0;
  std::uint16_t dim = 0;
  SemanticSource source = SemanticSource::Onboard;
  std::optional<std::string> embedding_space;  // external sources only
  std::optional<std::string> field;            // none: the whole value is embedded
  bool persistent = false;
  bool backfill_pending = false;

  bool operator==(const SemanticConfig& other) const;
};

struct GlobalSemanticSettings {
  bool enabled = true;
  std::string default_model_key = "bge-small";
  std::optional<std::string> default_field;
  bool operator==(const GlobalSemanticSettings&) const = default;
};

struct KeyspaceId {
  std::string store;
  std::string keyspace;
  bool operator==(const KeyspaceId&) const = default;
};
struct KeyspaceIdHash {
  std::size_t operator()(const KeyspaceId& id) const;
};

struct RecordId {
  std::string store;
  std::string keyspace;
  Key key = 0;
  bool operator==(const RecordId&) const = default;
};
struct RecordIdHash {
  std::size_t operator()(const RecordId& id) const;
};

struct EnrolledKeyspace {
  std::string store;
  std::string keyspace;
  SemanticConfig config;
};

class VectorIndex {
 public:
  using VectorMap = runtime::ShardedMap<KeyspaceId, std::shared_ptr<KeyspaceVectors>, KeyspaceIdHash, std::shared_mutex>;

  // Empty, with the default settings: enabled, "bge-small", no default field.
  VectorIndex();
  VectorIndex(const VectorIndex&) = delete;
  VectorIndex& operator=(const VectorIndex&) = delete;

  // ---- Configurations. ----

  // Re-arms the keyspace's missing-configuration report, then inserts or replaces its configuration.
  void set_config(std::string_view store, std::string_view keyspace, SemanticConfig config);
  std::optional<SemanticConfig> config(std::string_view store, std::string_view keyspace) const;
  bool is_enrolled(std::string_view store, std::string_view keyspace) const;
  std::optional<SemanticConfig> remove_config(std::string_view store, std::string_view keyspace);
  // Sets the keyspace's backfill_pending; false when it has no configuration.
  bool set_backfill_pending(std::string_view store, std::string_view keyspace, bool pending);
  // Removes the configuration and the vector index; the removed index, if any.
  std::shared_ptr<KeyspaceVectors> remove_keyspace(std::string_view store, std::string_view keyspace);
  // Removes every configuration and vector index of the store; how many configurations it removed.
  std::size_t remove_store(std::string_view store);
  // Empties configurations and vector indexes (the database-wide disable).
  void clear();
  // A copy of every enrolment, in no particular order.
  std::vector<EnrolledKeyspace> enrolled() const;

  bool has_configs() const { return has_configs_.load(std::memory_order_relaxed); }

  // ---- Vector indexes (built and filled by their own module). ----

  std::shared_ptr<KeyspaceVectors> get(std::string_view store, std::string_view keyspace) const;
  VectorMap& vectors() { return vectors_; }

  // ---- Settings. ----

  GlobalSemanticSettings settings() const;
  // The lock-free switch first, then the settings.
  void set_settings(GlobalSemanticSettings settings);
  bool semantic_enabled() const { return semantic_enabled_.load(std::memory_order_relaxed); }

  // ---- Client vectors and reports. ----

  bool is_precomputed(std::string_view store, std::string_view keyspace, Key key) const;
  void mark_precomputed(std::string_view store, std::string_view keyspace, Key key);
  void clear_precomputed(std::string_view store, std::string_view keyspace, Key key);
  // True only the first time since the keyspace's last set_config.
  bool first_missing_config_warning(std::string_view store, std::string_view keyspace);

  // ---- The configurations file. ----

  // Writes settings and configurations crash-safe (temporary sibling "<path>.tmp", synced, renamed,
  // directory synced); the vector-index error carries "create {}: {}", "write {}: {}" or
  // "rename {}: {}". The previous file stays whole on failure.
  SemanticResult<void> save_configs(const std::filesystem::path& path) const;
  // Applies the file's settings and configurations; how many configurations it applied. A missing file
  // leaves the defaults. A file that cannot be read or parsed is logged, moved aside to
  // "<path>.unreadable-<seconds>" and replaced by one that keeps semantic search disabled, so it stays
  // off, at this start and the next ones, until an operator enables it again or restores the file.
  std::size_t load_configs(const std::filesystem::path& path);

 private:
  void recompute_has_configs();
  void keep_disabled_after_unreadable(const std::filesystem::path& path);

  VectorMap vectors_;
  runtime::ShardedMap<KeyspaceId, SemanticConfig, KeyspaceIdHash, std::shared_mutex> configs_;
  runtime::ShardedMap<KeyspaceId, bool, KeyspaceIdHash> warned_;
  std::shared_ptr<runtime::ShardedMap<RecordId, bool, RecordIdHash, std::shared_mutex>> precomputed_;
  mutable std::shared_mutex settings_lock_;
  mutable std::mutex save_lock_;
  GlobalSemanticSettings settings_;
  std::atomic<bool> has_configs_{false};
  std::atomic<bool> semantic_enabled_{true};
};

}  // namespace kestrova::semantic::vector_index
