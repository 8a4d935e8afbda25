/*
 * Keeps configurations and nearest-neighbour indexes in maps keyed by store and keyspace, with the
 * database-wide settings under a lock of their own. Methods that add or remove configurations then
 * bring has_configs_ up to date, and set_settings copies the enabled switch into
 * semantic_enabled_, so both can be read without touching a map or lock. save_configs gathers
 * settings and enrolments into one text, and load_configs feeds a parsed file through the same
 * setters other callers use. A file that cannot be read or parsed leads to the disabled state
 * instead.
 */
#include "src/semantic/vector_index/structure.hpp"

#include <chrono>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "kestrova_external_utils/functions/atomic_file.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "src/semantic/log_target.hpp"
#include "src/semantic/vector_index/configs_file.hpp"

namespace kestrova::semantic::vector_index {
namespace {

// Folds one more hash into `seed`. Shifting the seed makes the order count, so swapping store and
// keyspace normally gives another hash. From seed 0, value 1 gives 0x9e3779b97f4a7c16.
std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

KeyspaceId id_of(std::string_view store, std::string_view keyspace) {
  return KeyspaceId{std::string(store), std::string(keyspace)};
}

}  // namespace

// Model keys are equal when they share a pointer (both null included) or when both are set and
// their texts match; one null and one set differ. The comparison is written by hand, so a field
// added to SemanticConfig must be added here too.
bool SemanticConfig::operator==(const SemanticConfig& other) const {
  const bool same_key = model_key == other.model_key ||
                        (model_key && other.model_key && *model_key == *other.model_key);
  return same_key && model_id == other.model_id && dim == other.dim && source == other.source &&
         embedding_space == other.embedding_space && field == other.field && persistent == other.persistent &&
         backfill_pending == other.backfill_pending;
}

std::size_t KeyspaceIdHash::operator()(const KeyspaceId& id) const {
  return mix(std::hash<std::string>{}(id.store), std::hash<std::string>{}(id.keyspace));
}

// Both 64-bit halves of the key are folded in, since a cast to 64 bits alone would ignore the
// upper half.
std::size_t RecordIdHash::operator()(const RecordId& id) const {
  const std::size_t names = KeyspaceIdHash{}(KeyspaceId{id.store, id.keyspace});
  return mix(mix(names, static_cast<std::uint64_t>(id.key)), static_cast<std::uint64_t>(id.key >> 64));
}

VectorIndex::VectorIndex()
    : precomputed_(std::make_shared<runtime::ShardedMap<RecordId, bool, RecordIdHash, std::shared_mutex>>()) {}

void VectorIndex::set_config(std::string_view store, std::string_view keyspace, SemanticConfig config) {
  KeyspaceId id = id_of(store, keyspace);
  warned_.erase(id);
  configs_.insert_or_assign(id, std::move(config));
  // Raised after the insertion, once there is a configuration for the flag to stand for.
  has_configs_.store(true);
}

std::optional<SemanticConfig> VectorIndex::config(std::string_view store, std::string_view keyspace) const {
  return configs_.get(id_of(store, keyspace));
}

bool VectorIndex::is_enrolled(std::string_view store, std::string_view keyspace) const {
  return configs_.contains(id_of(store, keyspace));
}

std::optional<SemanticConfig> VectorIndex::remove_config(std::string_view store, std::string_view keyspace) {
  auto removed = configs_.erase(id_of(store, keyspace));
  recompute_has_configs();
  return removed;
}

bool VectorIndex::set_backfill_pending(std::string_view store, std::string_view keyspace, bool pending) {
  // Edits the entry in place rather than through config and set_config, which could enrol again a
  // keyspace removed in between and would re-arm its warning.
  return configs_.with_mut(id_of(store, keyspace), [&](SemanticConfig& config) { config.backfill_pending = pending; });
}

std::shared_ptr<KeyspaceVectors> VectorIndex::remove_keyspace(std::string_view store, std::string_view keyspace) {
  const KeyspaceId id = id_of(store, keyspace);
  configs_.erase(id);
  recompute_has_configs();
  // Null means no index was held, even if a configuration was removed. A caller still sharing the
  // pointer keeps the index alive.
  return vectors_.erase(id).value_or(nullptr);
}

std::size_t VectorIndex::remove_store(std::string_view store) {
  const std::size_t before = configs_.size();
  configs_.retain([&](const KeyspaceId& id, const SemanticConfig&) { return id.store != store; });
  const std::size_t after = configs_.size();
  recompute_has_configs();
  vectors_.retain([&](const KeyspaceId& id, const std::shared_ptr<KeyspaceVectors>&) { return id.store != store; });
  // The sizes are read at separate moments, so enrolments from other threads can shift the count.
  // With 2 before and 3 after, the unsigned subtraction would wrap to a huge number; 0 is returned
  // instead.
  return before > after ? before - after : 0;
}

void VectorIndex::clear() {
  configs_.clear();
  vectors_.clear();
  has_configs_.store(false);
}

std::vector<EnrolledKeyspace> VectorIndex::enrolled() const {
  std::vector<EnrolledKeyspace> list;
  for (auto& [id, config] : configs_.snapshot()) list.push_back({id.store, id.keyspace, std::move(config)});
  return list;
}

// Looks at the map's size instead of just lowering the flag, because other keyspaces may still be
// enrolled.
void VectorIndex::recompute_has_configs() { has_configs_.store(configs_.size() != 0); }

std::shared_ptr<KeyspaceVectors> VectorIndex::get(std::string_view store, std::string_view keyspace) const {
  // Null covers both a keyspace that is not enrolled and one whose index is not built yet, so
  // callers must check.
  return vectors_.get(id_of(store, keyspace)).value_or(nullptr);
}

GlobalSemanticSettings VectorIndex::settings() const {
  // The copy is made while the lock is held, so a caller never sees half-replaced settings.
  std::shared_lock lock(settings_lock_);
  return settings_;
}

void VectorIndex::set_settings(GlobalSemanticSettings settings) {
  // Stored outside the lock, so for a moment semantic_enabled() can give the new value while
  // settings() still returns the old.
  semantic_enabled_.store(settings.enabled);
  std::unique_lock lock(settings_lock_);
  settings_ = std::move(settings);
}

bool VectorIndex::is_precomputed(std::string_view store, std::string_view keyspace, Key key) const {
  return precomputed_->contains(RecordId{std::string(store), std::string(keyspace), key});
}

void VectorIndex::mark_precomputed(std::string_view store, std::string_view keyspace, Key key) {
  // The map serves as a set: is_precomputed asks just whether the entry exists, so marking a key
  // twice changes nothing.
  precomputed_->insert_or_assign(RecordId{std::string(store), std::string(keyspace), key}, true);
}

void VectorIndex::clear_precomputed(std::string_view store, std::string_view keyspace, Key key) {
  precomputed_->erase(RecordId{std::string(store), std::string(keyspace), key});
}

bool VectorIndex::first_missing_config_warning(std::string_view store, std::string_view keyspace) {
  return warned_.insert(id_of(store, keyspace), true);
}

SemanticResult<void> VectorIndex::save_configs(const std::filesystem::path& path) const {
  // One save at a time, each writing what the registry holds when it starts: two savers racing (backfills
  // that finish together) would share the temporary file, or let an older state land last.
  std::lock_guard saving(save_lock_);
  // settings() takes settings_lock_ while save_lock_ is held, so save_configs must not be called
  // with settings_lock_ held. The two parts are read one after the other, not as a single moment's
  // state.
  const std::string text = write_configs_file(SemanticConfigsFile{settings(), enrolled()});
  // A bare file name has an empty parent, which create_directories would report as an error.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected(SemanticError::vector_index(fmt::format("create {}: {}", parent.string(), error.message())));
  }
  if (auto written = functions::write_file_atomically(path, text); !written) {
    const auto temporary = functions::temporary_sibling(path).string();
    // The failed step is told from the start of the error's message, so rewording that message in
    // write_file_atomically would report a failed rename as a write.
    const bool renaming = written.error().message.starts_with("rename");
    return std::unexpected(SemanticError::vector_index(
        fmt::format("{} {}: {}", renaming ? "rename" : "write", temporary, written.error().to_string())));
  }
  return {};
}

std::size_t VectorIndex::load_configs(const std::filesystem::path& path) {
  auto bytes = traits::read_file_bytes(path.string());
  if (!bytes) {
    // A missing file is an ordinary first start, so it is neither logged nor a reason to disable
    // anything.
    if (bytes.error().is_not_found()) return 0;
    LOG_ERROR(kLogTarget, "semantic configs read {}: {}", path.string(), bytes.error().to_string());
    keep_disabled_after_unreadable(path);
    return 0;
  }
  auto file = read_configs_file(*bytes);
  if (!file) {
    LOG_ERROR(kLogTarget, "semantic configs parse {}: {}", path.string(), file.error());
    keep_disabled_after_unreadable(path);
    return 0;
  }
  // Nothing is applied until the whole file has parsed, so a bad file cannot leave some keyspaces
  // enrolled.
  set_settings(std::move(file->settings));
  for (EnrolledKeyspace& enrolled : file->configs) set_config(enrolled.store, enrolled.keyspace, std::move(enrolled.config));
  // Moving each config out leaves the vector's length alone, so this is still the number of
  // entries applied.
  return file->configs.size();
}

void VectorIndex::keep_disabled_after_unreadable(const std::filesystem::path& path) {
  GlobalSemanticSettings disabled;
  disabled.enabled = false;
  // Done before touching the disk, so search is off in memory even if the rename or the save below
  // fails.
  set_settings(disabled);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::filesystem::path aside = path;
  // += appends to the file name without a separator: "a.json" at second 1700000000 becomes
  // "a.json.unreadable-1700000000" in the same directory.
  aside += fmt::format(".unreadable-{}", seconds);
  std::error_code error;
  // Must precede save_configs, which writes to the same path and would replace the content an
  // operator may want to restore.
  std::filesystem::rename(path, aside, error);
  if (error) {
    // The unreadable file stays in place, so the next start refuses it again and stays disabled too.
    LOG_ERROR(kLogTarget, "semantic configs {}: cannot move it aside ({}); semantic search stays disabled",
              path.string(), error.message());
    return;
  }
  // Puts a file with enabled = false at the path. With none there, the next load_configs would
  // take the missing-file branch and leave the defaults, which have search enabled.
  if (auto saved = save_configs(path); !saved) {
    LOG_ERROR(kLogTarget, "semantic configs {}: {}", path.string(), saved.error().to_string());
  }
  LOG_ERROR(kLogTarget,
            "semantic configs {} moved aside to {}: semantic search stays disabled until it is enabled again or the "
            "file is restored",
            path.string(), aside.string());
}

}  // namespace kestrova::semantic::vector_index
