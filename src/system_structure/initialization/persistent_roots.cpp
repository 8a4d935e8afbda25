/*
 * Brings the persistent data directory into line with the structure file at start-up and opens
 * what that file records. initialize_persistent_roots loads or creates the file, hands its
 * structure and parameters to initial_iteration_persistent_roots, then synchronises the index
 * metadata with the registry and drops the legacy indices. Directories the structure does not name
 * are deleted before the databases beside them open, so the structure decides what stays on disk.
 * A directory that cannot be deleted is logged and passed over, while a failure to validate,
 * register, open or migrate ends the process.
 */
#include "src/system_structure/initialization/persistent_roots.hpp"

#include <algorithm>
#include <functional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "kestrova_external_utils/functions/fatal.hpp"
#include "kestrova_external_utils/functions/identifier.hpp"
#include "kestrova_external_utils/functions/utf8.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/migrations/persistent_index/functions.hpp"
#include "src/root_persistent/layout.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "src/system_structure/structure_file/file.hpp"
#include "vask/error.hpp"

namespace kestrova::system_structure::initialization {
namespace {

namespace fs = std::filesystem;
namespace layout = root_persistent::layout;
using structure_file::kLogTarget;

// Because this never returns, the code after a failed check may use the checked result or iterator
// without an else branch.
[[noreturn]] void fatal(std::string message) { functions::exit_with(kLogTarget, {std::move(message), false}); }

// The operating system's code, kind and message of a failed call.
std::string detailed(const std::error_code& code) { return vask::IoError::from_os(code.value()).debug(); }

// Both the orphan sweep and refuse_empty_structure skip these names, so a directory added to the
// list is exempt from each.
bool is_system_directory(std::string_view name) {
  return std::ranges::find(layout::kSystemDirectories, name) != std::end(layout::kSystemDirectories);
}

// The entries of `directory` that are not regular files (an entry whose type cannot be told counts as
// one), in listing order; none when the directory cannot be listed. A listing that fails part-way ends
// there.
std::vector<fs::path> non_regular_entries(const fs::path& directory) {
  std::vector<fs::path> names;
  std::error_code code;
  for (fs::directory_iterator it(directory, code); !code && it != fs::directory_iterator(); it.increment(code)) {
    // The type query has its own error code: sharing the loop's code would let one unreadable
    // entry end the whole listing.
    std::error_code type_code;
    // symlink_status does not follow links, so a link to a regular file still counts as an entry
    // here, and remove_all later deletes the link and not its target.
    const auto status = it->symlink_status(type_code);
    if (!type_code && fs::is_regular_file(status)) continue;
    names.push_back(it->path().filename());
  }
  return names;
}

// The text may differ from the name on disk, since bytes that are not UTF-8 are replaced. It
// serves messages and the comparison with system names; paths are built from the original name.
std::string text_of(const fs::path& name) { return functions::to_utf8_lossy(name.native()); }

// Removes every entry of the data directory that names no recorded store and no system directory. The
// entries are all listed before the first removal.
void remove_orphaned_stores(const fs::path& data_directory, const structure_file::SavedStructureMap& structure) {
  for (const fs::path& name : non_regular_entries(data_directory)) {
    const std::string text = text_of(name);
    // The store lookup compares the raw bytes of the name, so an undecodable name cannot match a
    // store through its replaced characters.
    if (structure.contains(name.native()) || is_system_directory(text)) continue;
    std::error_code code;
    fs::remove_all(data_directory / name, code);
    // A failed removal does not stop the sweep; the entry stays on disk and is met again at the
    // next start.
    if (code) LOG_ERROR(kLogTarget, "{}", detailed(code));
  }
}

// Removes every entry of a store directory that belongs to no recorded keyspace of the store: neither
// its name nor its name without the index directory suffix is a keyspace.
void remove_orphaned_keyspaces(const fs::path& store_directory,
                               const std::map<std::string, structure_file::SavedKeyspaceRecord>& keyspaces) {
  for (const fs::path& name : non_regular_entries(store_directory)) {
    std::string_view base = name.native();
    // With one recorded keyspace "users", the entries "users" and "users" plus the index suffix
    // both stay, while "users2" goes. A keyspace whose own name ends in the suffix is kept by the
    // first test.
    const bool keyspace = keyspaces.contains(std::string(base)) ||
                          (base.ends_with(layout::kIndexDirectorySuffix) &&
                           keyspaces.contains(std::string(base.substr(0, base.size() - layout::kIndexDirectorySuffix.size()))));
    if (keyspace) continue;
    const fs::path path = store_directory / name;
    std::error_code code;
    fs::remove_all(path, code);
    if (code) {
      LOG_ERROR(kLogTarget, "Failed to cleanup orphaned keyspace/index: {} - {}", errors::debug_quoted(path.string()),
                detailed(code));
    }
  }
}

std::string quoted(const CustomError& error) { return errors::debug_quoted(error.stringify()); }

}  // namespace

std::optional<std::string> refuse_empty_structure(const fs::path& data_directory, const std::string& structure_file) {
  // Keep this listing and its exemption in step with remove_orphaned_stores: under an empty
  // structure, an entry that is reported here is one that the sweep would delete.
  for (const fs::path& name : non_regular_entries(data_directory)) {
    if (is_system_directory(text_of(name))) continue;
    return fmt::format(
        "Persistent structure file {} is missing while the persistent data directory {} holds {}; "
        "start-up stops so that nothing there is removed",
        errors::debug_quoted(structure_file), errors::debug_quoted(data_directory.string()),
        errors::debug_quoted(text_of(name)));
  }
  return std::nullopt;
}

asio::awaitable<std::shared_ptr<root_persistent::RootPersistent>> initial_iteration_persistent_roots(
    fs::path data_directory, structure_file::SavedStructureMap structure,
    structure_file::SavedParameterMap parameters) {
  auto root = std::make_shared<root_persistent::RootPersistent>(data_directory);
  // The captures by reference hold because this coroutine, and with it its frame, stays suspended
  // until the blocking work is done.
  co_await runtime::run_blocking([&] { remove_orphaned_stores(data_directory, structure); });

  for (const auto& [store, keyspaces] : structure) {
    // The name is checked before it becomes part of a path.
    if (auto valid = functions::validate_identifier(store, "store", 255); !valid) fatal(quoted(valid.error()));
    const fs::path store_directory = root->store_directory(store);
    // Tidying comes before the store's databases open, so no directory is deleted under an open
    // database. A store directory that does not exist yet lists as empty.
    co_await runtime::run_blocking([&] { remove_orphaned_keyspaces(store_directory, keyspaces); });
    // Every store is registered before its keyspaces open, so each keyspace opens as one of an
    // existing store, with its three index trees.
    if (auto added = root->add_new_store(store); !added) fatal(quoted(added.error()));
    // A store without keyspaces has nothing to open, so it needs no entry among the parameters.
    if (keyspaces.empty()) continue;
    const auto store_parameters = parameters.find(store);
    // Cache size and compression come from the parameters alone, so a recorded keyspace without
    // them ends the start instead of opening with guessed values.
    if (store_parameters == parameters.end()) fatal(fmt::format("No parameters found for store: {}", store));
    for (const auto& [keyspace, record] : keyspaces) {
      const auto keyspace_parameters = store_parameters->second.find(keyspace);
      if (keyspace_parameters == store_parameters->second.end()) {
        fatal(fmt::format("No parameters found for store: {}, keyspace: {}", store, keyspace));
      }
      std::vector<std::uint32_t> volumes;
      // Only the volume numbers are passed on: a record with volumes {0: 0, 7: 4096} opens volumes
      // 0 and 7, and the byte counts are not used.
      for (const auto& [volume, usage] : record.volumes) volumes.push_back(volume);
      auto opened = co_await root->add_new_store_and_keyspace(store, keyspace, std::move(volumes),
                                                              keyspace_parameters->second.cache_size,
                                                              keyspace_parameters->second.compression);
      if (!opened) fatal(quoted(opened.error()));
    }
  }

  // The migration works through the root, so it has to wait until the loop has opened every
  // recorded keyspace.
  auto migrated = co_await runtime::run_blocking([&] { return migrations::persistent_index::migrate_all(*root); });
  if (!migrated) fatal(fmt::format("persistent index migration failed: {}", migrated.error().stringify()));
  co_return root;
}

asio::awaitable<PersistentRoots> initialize_persistent_roots(fs::path data_directory, std::string structure_file,
                                                             root_persistent::PendingRegistrations pending,
                                                             bool clean_stop) {
  using persistent_structure::SystemStructurePersisted;
  // The check is passed as a callback, to be run by load_or_create. It refers to this coroutine's
  // own parameters, which outlive the awaited call.
  std::function<std::optional<std::string>()> refuse_empty = [&] {
    return refuse_empty_structure(data_directory, structure_file);
  };
  auto loaded = co_await SystemStructurePersisted::load_or_create(structure_file, std::move(refuse_empty));
  if (!loaded) functions::exit_with(kLogTarget, loaded.error());
  // Only the structure and parameters are moved out of the loaded result; its registry is still
  // needed for the index synchronisation and the return value.
  auto root = co_await initial_iteration_persistent_roots(data_directory, std::move(loaded->structure),
                                                          std::move(loaded->parameters));
  auto rebuilding = co_await root->sync_index_metadata(*loaded->registry, pending, clean_stop);
  co_await root->cleanup_legacy_indices();
  co_return PersistentRoots{std::move(root), std::move(loaded->registry), std::move(rebuilding)};
}

}  // namespace kestrova::system_structure::initialization
