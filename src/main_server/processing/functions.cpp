#include "src/main_server/processing/functions.hpp"

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/protocol/responses.hpp"
#include "src/credentials/shared.hpp"
#include "src/flags/structure.hpp"
#include "src/governance/resources/functions.hpp"
#include "src/main_server/processing/command_table.hpp"
#include "src/main_server/utils/functions.hpp"
#include "src/server/stopping.hpp"

namespace kestrova::main_server::processing {
namespace {

std::string failure(std::string message) { return protocol::ServerResponse<>::failure(std::nullopt, std::move(message)); }
std::string failure(ErrorKind kind) { return failure(CustomError(kind).stringify()); }

// Once the running flag is cleared the persistent keyspaces are being flushed and closed: a request
// served then could find its store gone, or write after the last flush.
std::string stopping() { return failure(CustomError::generic(std::string(server::kServerStopping)).stringify()); }

// The reply of a request that was already running when the server began to stop. Its failure may come
// from a store or keyspace being torn down ("Store cs not found" for a store that exists), so it is
// answered as stopping instead; a success stands.
std::string unless_stopped(std::string reply, const flags::Flags& flags) {
  if (flags.global_flag() || reply.starts_with(R"({"status":true)")) return reply;
  return stopping();
}

const std::string& name_or_empty(const std::shared_ptr<const std::string>& name) {
  static const std::string kEmpty;
  return name ? *name : kEmpty;
}

// What a verdict that did not admit the account leaves it: nothing when it was refused, else what the
// keyspace's recorded owner in governance allows the account (the governance lock is taken inside).
asio::awaitable<bool> ownership_allowed(RightsVerdict verdict, const std::string& username, const std::string& store,
                                        const std::string& keyspace, const std::string& command) {
  if (verdict == RightsVerdict::Refused) co_return false;
  co_return co_await governance::resources::creator_data_allowed(username, store, keyspace, command);
}

}  // namespace

RightsVerdict rights_verdict(const credentials::Credentials& credentials, const std::string& username,
                             const std::string& password, const std::string& store, const std::string& keyspace,
                             const std::string& command) {
  if (credentials.match_credentials(username, password, store, keyspace, command)) return RightsVerdict::Admitted;
  if (!credentials.match_username_password(username, password)) return RightsVerdict::Refused;
  return RightsVerdict::OwnershipDecides;
}

asio::awaitable<bool> data_access_allowed(const credentials::Credentials& credentials, const std::string& username,
                                          const std::string& password, const std::string& store,
                                          const std::string& keyspace, const std::string& command) {
  // The ownership check has no effect of its own, so a request the rights admit skips it: the governance
  // state's lock is then not taken on the common path.
  const RightsVerdict verdict = rights_verdict(credentials, username, password, store, keyspace, command);
  if (verdict == RightsVerdict::Admitted) co_return true;
  co_return co_await ownership_allowed(verdict, username, store, keyspace, command);
}

asio::awaitable<std::string> process_store_request(const server::requests::store::StoreRequest& request,
                                                   const server::ServerArgsMainArgs& args, flags::Flags& flags) {
  const server::RunningRequest running;
  if (!flags.global_flag()) co_return stopping();
  const std::string& store = name_or_empty(request.store);
  const std::string& keyspace = name_or_empty(request.keyspace);
  {
    // The thread's copy of the credentials is not used past a suspension: the ownership check needs none
    // of it.
    const credentials::Credentials& credentials = args.credentials->current();
    if (credentials.superowner.username.empty() || credentials.superowner.password.empty()) {
      co_return CustomError(ErrorKind::SuperownerDoesNotExist).stringify();
    }
    // Decided here rather than through data_access_allowed so that an admitted request, the common
    // path, starts no coroutine for it.
    const RightsVerdict verdict =
        rights_verdict(credentials, request.username, request.password, store, keyspace, request.command);
    if (verdict != RightsVerdict::Admitted) {
      const bool allowed = co_await ownership_allowed(verdict, request.username, store, keyspace, request.command);
      if (!allowed) co_return failure(ErrorKind::InvalidCredentials);
    }
  }
  const DataCommand* command = find_data_command(request.command);
  if (command == nullptr || command->handler == nullptr) co_return failure(ErrorKind::InvalidCommand);
  std::string reply;
  if (command->bulk) {
    reply = co_await utils::handle_bulk_command(*args.bulk_operations_semaphore, command->handler(request, args, flags));
  } else {
    reply = co_await command->handler(request, args, flags);
  }
  co_return unless_stopped(std::move(reply), flags);
}

asio::awaitable<std::string> process_raw_request(protocol::RawRequest request, const server::ServerArgsMainArgs& args,
                                                 flags::Flags& flags, bool is_loopback) {
  const server::RunningRequest running;
  if (!flags.global_flag()) co_return stopping();
  const RawCommand* command = request.raw.empty() ? nullptr : find_raw_command(request.raw.front());
  if (command == nullptr || command->handler == nullptr) co_return failure(ErrorKind::InvalidCommand);
  if (command->loopback_only && !is_loopback) co_return failure("Superowner setup is allowed only from loopback.");
  std::string reply = co_await command->handler(std::move(request), args, flags);
  co_return unless_stopped(std::move(reply), flags);
}

}  // namespace kestrova::main_server::processing
