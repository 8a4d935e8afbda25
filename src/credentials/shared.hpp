// The server's one shared Credentials record behind the runtime's async read/write lock, with the file it
// is kept in, and the operations on it: the checks (read lock, held only while comparing) and the account
// changes (write lock held from the first test until the file is saved and the record changed; the file is
// re-read, changed and saved first, and only then the shared record changed the same way). Lock order:
// nothing here takes the governance lock; callers take governance steps only after these return.
//
// Every data request checks its caller, so the record is also published as an immutable copy that the
// checks read without any lock: each change publishes a new copy before its write lock is released (so
// before its reply), and each thread keeps the copy it last read until a newer one is published.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/runtime/rw_lock.hpp"
#include "src/credentials/file.hpp"
#include "src/credentials/structure.hpp"

namespace kestrova::credentials {

class SharedCredentials : public runtime::AsyncRwLocked<Credentials> {
 public:
  // Write access that publishes the record, as changed, when it is released.
  class ChangeGuard {
   public:
    ChangeGuard(ChangeGuard&& other) noexcept
        : guard_(std::move(other.guard_)), owner_(std::exchange(other.owner_, nullptr)) {}
    ChangeGuard& operator=(ChangeGuard&&) = delete;
    ~ChangeGuard() {
      if (owner_ != nullptr) owner_->publish(*guard_);
    }
    Credentials& operator*() const { return *guard_; }
    Credentials* operator->() const { return &*guard_; }

   private:
    friend class SharedCredentials;
    ChangeGuard(AsyncRwLocked::WriteGuard guard, SharedCredentials& owner) : guard_(std::move(guard)), owner_(&owner) {}
    AsyncRwLocked::WriteGuard guard_;
    SharedCredentials* owner_;  // none in a moved-from guard, which publishes nothing
  };

  SharedCredentials(Credentials record, std::shared_ptr<CredentialsFile> file);

  CredentialsFile& file() const { return *file_; }

  // Every change of the record goes through this guard, so that the published copy follows it.
  asio::awaitable<ChangeGuard> write();

  // The record as the last finished change left it, without a lock. The reference is the calling
  // thread's copy: it stays valid until this thread calls current() again, so use it without suspending.
  const Credentials& current() const;
  // The same copy, held for as long as the pointer is kept (across a suspension, say).
  std::shared_ptr<const Credentials> current_shared() const;

 private:
  void publish(const Credentials& record);

  std::shared_ptr<CredentialsFile> file_;
  mutable std::mutex published_mutex_;  // guards published_ and, for writers, generation_
  std::shared_ptr<const Credentials> published_;
  // Which copy is published: a number unique among every SharedCredentials of the process, so a thread's
  // kept copy is never mistaken for another instance's.
  std::atomic<std::uint64_t> generation_{0};
};

using CredentialsHandle = std::shared_ptr<SharedCredentials>;

// ---- Checks (read lock) ----

asio::awaitable<bool> match_credentials(SharedCredentials& shared, std::string username, std::string password,
                                        std::string store, std::string keyspace, std::string command);
asio::awaitable<bool> match_username_password(SharedCredentials& shared, std::string username,
                                              std::string password);
asio::awaitable<bool> is_superowner(SharedCredentials& shared, std::string username, std::string password);
// The owners' user names in list order, for governance start-up.
asio::awaitable<std::vector<std::string>> owner_names(SharedCredentials& shared);
asio::awaitable<std::vector<ListedOwner>> list_owners(SharedCredentials& shared);

// ---- Account changes (write lock) ----
// Read failures are ErrorReadingFiles and save failures ErrorSavingFiles, each after an ERROR log line with
// the file error's text; on every failure the shared record is unchanged.

// SuperownerAlreadyExists when one exists.
asio::awaitable<Result<void>> create_superowner(SharedCredentials& shared, std::string username, std::string password);
// OwnerAlreadyExists when an owner has that user name (the superowner's is not compared).
asio::awaitable<Result<void>> add_new_owner(SharedCredentials& shared, std::string username, std::string password);
// OwnerDoesNotExist when no owner has that user name; removes every owner of that name.
asio::awaitable<Result<void>> remove_owner(SharedCredentials& shared, std::string username);
// Grants or revokes ("grant_to" / "revoke_from", exactly) the permission ("all", "read", "write", any case,
// surrounding white space ignored) on the store or on the listed keyspaces of it.
asio::awaitable<Result<void>> modify_permissions(SharedCredentials& shared, std::string owner, std::string store,
                                                 std::optional<std::vector<std::string>> keyspaces,
                                                 std::string permission, std::string action);

// Re-encrypts the credentials file under a new production secret: read with the key material in force,
// save under the new secret, and only then switch to it. The key file is left for the caller to remove.
struct SecretChangeError {
  enum class Step { Read, Save } step;
  IoError error;
};
asio::awaitable<std::expected<void, SecretChangeError>> change_production_secret(SharedCredentials& shared,
                                                                                 std::string new_secret);

// ---- Start-up ----

// What loading at start-up ends in: the record, or the fatal message (with whether it goes to standard
// error too). A file that fails its digest or cannot be decrypted is fatal; any other read failure gives
// empty credentials, saved at once (a failed save is fatal).
struct LoadFailure {
  std::string message;
  bool to_stderr = false;
};
std::expected<Credentials, LoadFailure> load_or_create(CredentialsFile& file);

// load_or_create with the default file; a failure ends the process with status 1.
asio::awaitable<CredentialsHandle> initialize_credentials();

// KESTROVA_SUPEROWNER and KESTROVA_PASSWORD, when both are set, valid UTF-8 and not empty: the superowner
// is created unless one exists; other failures are logged at ERROR.
asio::awaitable<void> create_superowner_from_environment(SharedCredentials& shared);

}  // namespace kestrova::credentials
