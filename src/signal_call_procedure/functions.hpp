// The reports client: registers this machine with the maker's reports endpoint for a token (kept in the
// token file) and, while reporting is enabled, uploads the tail of the two newest log files at start and
// every 24 hours. Every failure is logged and handled here; nothing is returned to the caller. The task
// runs on the runtime and does its file and network work on the blocking pool; it ends within about a
// second of the running or reporting flag being cleared, aborting a request in flight at shutdown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "src/signal_call_procedure/http_client.hpp"

namespace kestrova::flags {
class Flags;
}

namespace kestrova::signal_call_procedure {

// Where the client talks to and which files it uses.
struct ReportsEndpoint {
  std::string register_url;
  std::string upload_url;
  std::filesystem::path token_path;
  std::filesystem::path logs_directory;
  // Only the last this many bytes of each log file are uploaded (cut at a line start).
  std::size_t max_log_bytes = std::size_t{4} << 20;

  // The built-in endpoint and the paths of the global settings.
  static ReportsEndpoint from_settings();
};

// Registers `machine_id` and stores the new token in the token file (owner-only). Every failure is
// logged and returned as ErrorReadingFiles.
Result<std::string> register_machine(HttpClient& client, const ReportsEndpoint& endpoint, std::uint16_t machine_id,
                                     const HttpClient::AbortCheck& should_abort);

// The stored token, or a new one from register_machine when the file is missing, unreadable or blank.
Result<std::string> load_or_register_token(HttpClient& client, const ReportsEndpoint& endpoint,
                                           std::uint16_t machine_id, const HttpClient::AbortCheck& should_abort);

// File name -> content of the two most recently modified regular files in `directory`, each cut to its
// last `max_bytes` bytes. Any failure (including a file that is not UTF-8) is logged and returned as
// ErrorReadingFiles.
Result<std::map<std::string, std::string>> read_two_latest_logs(const std::filesystem::path& directory,
                                                                std::size_t max_bytes);

// One upload with `token`; a 401 answer registers again and replaces `token` on success.
void upload_logs(HttpClient& client, const ReportsEndpoint& endpoint, std::uint16_t machine_id, std::string& token,
                 const HttpClient::AbortCheck& should_abort);

// The task body spawned at start-up.
asio::awaitable<void> call_signal_server(std::shared_ptr<flags::Flags> flags, std::uint16_t machine_id,
                                         ReportsEndpoint endpoint = ReportsEndpoint::from_settings());

}  // namespace kestrova::signal_call_procedure
