/*
 * Runs account checks and changes against one in-memory record and its encrypted file, and loads
 * or creates that file at start-up. Checks take the read lock and answer from memory. Changes take
 * the write lock, test the shared record, then run one callable on a fresh copy of the file and,
 * after the save, on the shared record. File access blocks, so coroutines hand it to
 * runtime::run_blocking. Releasing the write guard publishes an immutable copy under a new number,
 * which current() compares with the calling thread's own.
 */
#include "src/credentials/shared.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "kestrova_external_utils/functions/environment.hpp"
#include "kestrova_external_utils/functions/fatal.hpp"
#include "kestrova_external_utils/functions/utf8.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"

namespace kestrova::credentials {
namespace {

// The lambda holds a reference, so the file object must outlive the await.
asio::awaitable<IoResult<Credentials>> read_file(CredentialsFile& file) {
  co_return co_await runtime::run_blocking([&file] { return file.read_from_file(); });
}

asio::awaitable<IoResult<void>> save_file(CredentialsFile& file, const Credentials& record) {
  co_return co_await runtime::run_blocking([&file, &record] { return file.save_to_file(record); });
}

CustomError reading_failed(const IoError& error) {
  LOG_ERROR(kLogTarget, "{}", error.message);
  return CustomError(ErrorKind::ErrorReadingFiles);
}

CustomError saving_failed(const IoError& error) {
  LOG_ERROR(kLogTarget, "{}", error.message);
  return CustomError(ErrorKind::ErrorSavingFiles);
}

// Re-reads the file, applies `change` to the copy read, saves it, and then applies the same change to the
// shared record. The caller holds the write lock; `change` fails only before anything is written.
template <typename Change>
asio::awaitable<Result<void>> change_file_then_record(CredentialsFile& file, Credentials& shared, Change&& change) {
  auto fresh = co_await read_file(file);
  if (!fresh) co_return std::unexpected(reading_failed(fresh.error()));
  if (auto changed = change(*fresh); !changed) co_return changed;
  const auto saved = co_await save_file(file, *fresh);
  if (!saved) co_return std::unexpected(saving_failed(saved.error()));
  // This is the second run of the same callable, so a change must copy what it captures, not move
  // it out, and must act on the target it is handed.
  co_return change(shared);
}

std::string lowercase_ascii(std::string_view text) {
  std::string out(text);
  // 'R' (82) becomes 'r' (114); bytes outside A-Z, UTF-8 sequences included, pass unchanged in any
  // locale.
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

// Publications of every SharedCredentials of the process, numbered from 1 (0 is no thread's copy).
std::atomic<std::uint64_t> next_credentials_generation{1};

// The copy this thread last read, and which publication it is.
struct CredentialsThreadCopy {
  std::uint64_t generation = 0;
  std::shared_ptr<const Credentials> record;
};
// One slot per thread serves every instance, so a thread alternating between two instances takes
// the mutex and reloads at each switch.
thread_local CredentialsThreadCopy credentials_thread_copy;

}  // namespace

SharedCredentials::SharedCredentials(Credentials record, std::shared_ptr<CredentialsFile> file)
    : runtime::AsyncRwLocked<Credentials>(std::move(record)), file_(std::move(file)) {
  // No task can hold the lock yet: the record is read as it stands.
  auto guard = try_read();
  // Without this first publication, a new thread's current() would find both numbers at 0 and
  // dereference a null pointer.
  publish(**guard);
}

asio::awaitable<SharedCredentials::ChangeGuard> SharedCredentials::write() {
  // The qualified name picks the base class's lock; a plain write() would call this coroutine
  // again. The guard publishes on every release, so a refused change also puts out a new, equal
  // copy.
  co_return ChangeGuard(co_await AsyncRwLocked::write(), *this);
}

void SharedCredentials::publish(const Credentials& record) {
  // Copied before the mutex is taken, so readers fetching the published copy do not wait while the
  // record is duplicated.
  auto copy = std::make_shared<const Credentials>(record);
  const std::lock_guard lock(published_mutex_);
  published_ = std::move(copy);
  // Pointer and number change under one lock, so a reader holding it gets a matching pair.
  generation_.store(next_credentials_generation.fetch_add(1, std::memory_order_relaxed), std::memory_order_release);
}

const Credentials& SharedCredentials::current() const {
  // A thread whose copy is still the published one reads one shared counter and takes nothing else.
  if (credentials_thread_copy.generation != generation_.load(std::memory_order_acquire)) {
    const std::lock_guard lock(published_mutex_);
    credentials_thread_copy.record = published_;
    // Read again because a publication may have come since the comparison: if the test saw 7 and 8
    // is out by now, the copy just taken is 8's and must be filed as 8. The mutex already gives
    // the ordering, so relaxed is enough.
    credentials_thread_copy.generation = generation_.load(std::memory_order_relaxed);
  }
  return *credentials_thread_copy.record;
}

std::shared_ptr<const Credentials> SharedCredentials::current_shared() const {
  // Called to refresh the thread's slot; the pointer copied next keeps that record alive after the
  // slot moves on.
  current();
  return credentials_thread_copy.record;
}

// The strings are taken by value because the coroutine may suspend on the lock, when references to
// a caller's temporaries could dangle. The wait can span a change's whole file save, unlike a read
// through current().
asio::awaitable<bool> match_credentials(SharedCredentials& shared, std::string username, std::string password,
                                        std::string store, std::string keyspace, std::string command) {
  auto record = co_await shared.read();
  co_return record->match_credentials(username, password, store, keyspace, command);
}

asio::awaitable<bool> match_username_password(SharedCredentials& shared, std::string username,
                                              std::string password) {
  auto record = co_await shared.read();
  co_return record->match_username_password(username, password);
}

asio::awaitable<bool> is_superowner(SharedCredentials& shared, std::string username, std::string password) {
  auto record = co_await shared.read();
  co_return record->is_superowner(username, password);
}

asio::awaitable<std::vector<std::string>> owner_names(SharedCredentials& shared) {
  auto record = co_await shared.read();
  co_return record->owner_names();
}

asio::awaitable<std::vector<ListedOwner>> list_owners(SharedCredentials& shared) {
  auto record = co_await shared.read();
  co_return record->list_owners();
}

asio::awaitable<Result<void>> create_superowner(SharedCredentials& shared, std::string username, std::string password) {
  auto record = co_await shared.write();
  // Tested under the write lock, so of two concurrent creations the later one sees the first's
  // superowner and is refused.
  if (record->superowner.exists()) co_return std::unexpected(CustomError(ErrorKind::SuperownerAlreadyExists));
  co_return co_await change_file_then_record(shared.file(), *record, [&](Credentials& target) -> Result<void> {
    target.superowner = Superowner{username, password};
    return {};
  });
}

asio::awaitable<Result<void>> add_new_owner(SharedCredentials& shared, std::string username, std::string password) {
  auto record = co_await shared.write();
  if (record->find_owner(username) != nullptr) co_return std::unexpected(CustomError(ErrorKind::OwnerAlreadyExists));
  const Owner owner{username, password, {}, {}, {}};
  co_return co_await change_file_then_record(shared.file(), *record, [&](Credentials& target) -> Result<void> {
    target.owners.list.push_back(owner);
    return {};
  });
}

asio::awaitable<Result<void>> remove_owner(SharedCredentials& shared, std::string username) {
  auto record = co_await shared.write();
  if (record->find_owner(username) == nullptr) co_return std::unexpected(CustomError(ErrorKind::OwnerDoesNotExist));
  co_return co_await change_file_then_record(shared.file(), *record, [&](Credentials& target) -> Result<void> {
    // Finding no match in the file's copy is no error: the save goes ahead and the shared record
    // still loses the owner.
    std::erase_if(target.owners.list, [&](const Owner& owner) { return owner.username == username; });
    return {};
  });
}

asio::awaitable<Result<void>> modify_permissions(SharedCredentials& shared, std::string owner, std::string store,
                                                 std::optional<std::vector<std::string>> keyspaces,
                                                 std::string permission, std::string action) {
  // " Read " gives "read", while the action is compared as it stands, so "GRANT_TO" is refused.
  // The argument tests come before the lock, so a malformed request does not queue behind a file
  // save.
  const std::string word = lowercase_ascii(functions::trim_unicode_whitespace(permission));
  if (word != "all" && word != "read" && word != "write") {
    co_return std::unexpected(CustomError(ErrorKind::InvalidCommand));
  }
  PermissionDirection direction;
  if (action == "grant_to") {
    direction = PermissionDirection::Grant;
  } else if (action == "revoke_from") {
    direction = PermissionDirection::Revoke;
  } else {
    co_return std::unexpected(CustomError(ErrorKind::InvalidCommand));
  }
  // No list means the whole store; an empty list is refused, not taken to mean everything or
  // nothing.
  if (keyspaces) {
    if (keyspaces->empty()) co_return std::unexpected(CustomError(ErrorKind::InvalidRequest));
    // Inside a store's set "*" covers every keyspace, so accepting it as a name would widen a
    // listed grant to the whole store.
    if (std::ranges::find(*keyspaces, kEveryKeyspace) != keyspaces->end()) {
      co_return std::unexpected(CustomError::generic(fmt::format(
          "'{}' is a reserved keyspace token: omit the keyspaces argument to cover the whole store", kEveryKeyspace)));
    }
  }

  auto record = co_await shared.write();
  const Owner* current = record->find_owner(owner);
  if (current == nullptr) co_return std::unexpected(CustomError(ErrorKind::OwnerDoesNotExist));
  // With "s1" held through ALL, revoking "read", or "all" on the list ["k1"], is refused; "all"
  // without a list goes on. Grants skip this test.
  if (direction == PermissionDirection::Revoke && current->read_write_all_in_store.contains(store) &&
      (word != "all" || keyspaces)) {
    co_return std::unexpected(CustomError::generic(fmt::format(
        "store '{}' is granted to '{}' via ALL: revoke ALL for the store first, then grant the narrower permission",
        store, current->username)));
  }
  co_return co_await change_file_then_record(shared.file(), *record, [&](Credentials& target) -> Result<void> {
    // Looked up anew because `current` points into the shared record, while the first target is
    // the file's copy. If that copy lacks the owner, nothing is saved.
    Owner* found = target.find_owner(owner);
    if (found == nullptr) return std::unexpected(CustomError(ErrorKind::OwnerDoesNotExist));
    return Credentials::apply_permission_change(*found, store, keyspaces, word, direction);
  });
}

asio::awaitable<std::expected<void, SecretChangeError>> change_production_secret(SharedCredentials& shared,
                                                                                 std::string new_secret) {
  // The write lock keeps every account change out while the file changes key material.
  auto record = co_await shared.write();
  CredentialsFile& file = shared.file();
  // The file's own content is what gets re-encrypted; the shared record is neither used nor
  // changed.
  auto fresh = co_await read_file(file);
  if (!fresh) co_return std::unexpected(SecretChangeError{SecretChangeError::Step::Read, std::move(fresh.error())});
  auto saved = co_await runtime::run_blocking([&] { return file.save_with_new_secret(*fresh, new_secret); });
  if (!saved) co_return std::unexpected(SecretChangeError{SecretChangeError::Step::Save, std::move(saved.error())});
  co_return std::expected<void, SecretChangeError>{};
}

std::expected<Credentials, LoadFailure> load_or_create(CredentialsFile& file) {
  auto loaded = file.read_from_file();
  if (loaded) return std::move(*loaded);
  // For "data/credentials.qzel" the message shows "credentials.qzel" in quotes, without the
  // directory.
  const std::string name = fmt::format("\"{}\"", std::filesystem::path(file.paths().credentials).filename().string());
  if (traits::is_integrity_failure(loaded.error())) {
    return std::unexpected(LoadFailure{fmt::format("{}: {}", traits::kIntegrityCheckFailed, name), true});
  }
  if (loaded.error().message.find(kDecryptionFailed) != std::string::npos) {
    return std::unexpected(LoadFailure{fmt::format("{}: {}", kDecryptionFailed, name), true});
  }
  // Account changes re-read the file before saving, so a file that decrypts must exist before the
  // first of them can succeed.
  Credentials empty;
  if (auto saved = file.save_to_file(empty); !saved) return std::unexpected(LoadFailure{saved.error().message, false});
  return empty;
}

asio::awaitable<CredentialsHandle> initialize_credentials() {
  auto file = CredentialsFile::from_environment();
  auto loaded = co_await runtime::run_blocking([&file] { return load_or_create(*file); });
  // The dereference below relies on exit_with not returning.
  if (!loaded) functions::exit_with(kLogTarget, {loaded.error().message, loaded.error().to_stderr});
  co_return std::make_shared<SharedCredentials>(std::move(*loaded), std::move(file));
}

asio::awaitable<void> create_superowner_from_environment(SharedCredentials& shared) {
  auto username = functions::env_text("KESTROVA_SUPEROWNER");
  auto password = functions::env_text("KESTROVA_PASSWORD");
  if (!username || !password || username->empty() || password->empty()) co_return;
  auto created = co_await create_superowner(shared, std::move(*username), std::move(*password));
  // This outcome is normal at each later start with the variables still set: the existing
  // superowner keeps its name and password.
  if (!created && created.error().kind() != ErrorKind::SuperownerAlreadyExists) {
    LOG_ERROR(kLogTarget, "{}", created.error().to_string());
  }
}

}  // namespace kestrova::credentials
