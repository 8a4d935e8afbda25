// The server's one shared Credentials record behind the runtime's async read/write lock, with the file it
// is kept in, and the operations on it: the checks (read lock, held only while comparing) and the account
// changes (write lock held from the first test until the file is saved and the record changed; the file is
// re-read, changed and saved first, and only then the shared record changed the same way). Lock order:
// nothing here takes the governance lock; callers take governance steps only after these return.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/runtime/rw_lock.hpp"
#include "src/credentials/file.hpp"
#include "src/credentials/structure.hpp"

namespace kestrova::credentials {

class SharedCredentials : public runtime::AsyncRwLocked<Credentials> {
 public:
  SharedCredentials(Credentials record, std::shared_ptr<CredentialsFile> file)
      : runtime::AsyncRwLocked<Credentials>(std::move(record)), file_(std::move(file)) {}

  CredentialsFile& file() const { return *file_; }

 private:
  std::shared_ptr<CredentialsFile> file_;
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
