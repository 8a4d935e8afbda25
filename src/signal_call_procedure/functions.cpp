/*
 * Registers this machine with a signal server, keeps the token it gets in a file, and uploads the
 * newest log files under that token. load_or_register_token prefers the stored token and falls
 * back to register_machine, which is also the way upload_logs renews a token the server has
 * rejected. The caller holds the token between calls and passes it to upload_logs by reference, so
 * a renewal reaches its next upload. Details of a failure go to the log, while callers of the
 * fallible functions get the same error kind for each of them.
 */
#include "src/signal_call_procedure/functions.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "kestrova_external_utils/functions/atomic_file.hpp"
#include "kestrova_external_utils/functions/utf8.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/signal_call_procedure/structure.hpp"

namespace kestrova::signal_call_procedure {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "kestrova_bin::signal_call_procedure::functions";

CustomError reading_failed() { return CustomError(ErrorKind::ErrorReadingFiles); }

// Same "(os error N)" form as the texts of the TLS loading, so file errors read alike in the log.
std::string os_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

// The whole file, or its last `max_bytes` from the first line start within them.
std::expected<std::string, std::string> read_tail(const fs::path& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  // EIO stands in when the stream left errno at 0, so the text never describes a failure as
  // success.
  if (!in) return std::unexpected(os_text(std::error_code(errno ? errno : EIO, std::generic_category())));
  in.seekg(0, std::ios::end);
  // tellg gives -1 on failure; clamping it to 0 keeps the cast from turning it into a huge size
  // and allocation.
  const auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
  // For a file of 10 bytes and a limit of 4, reading starts at byte 6. If those last bytes are
  // "f\nxy", the cut below drops "f\n" and returns "xy".
  const std::size_t start = size > max_bytes ? size - max_bytes : 0;
  in.seekg(static_cast<std::streamoff>(start));
  std::string content(size - start, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  // The file may have shrunk since its size was taken, so only the bytes really read are kept.
  // Bytes appended meanwhile are left out, since the read asks for no more than the measured size.
  content.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  if (in.bad()) return std::unexpected(os_text(std::error_code(EIO, std::generic_category())));
  if (start > 0) {
    // Start at a whole line so the cut never splits a character or a line.
    const std::size_t newline = content.find('\n');
    // A tail without any line break is the inside of one long line and becomes empty.
    content.erase(0, newline == std::string::npos ? content.size() : newline + 1);
  }
  // Has to follow the cut: a tail that begins in the middle of a character would fail here
  // although the file is valid.
  if (!functions::is_valid_utf8(content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return content;
}

}  // namespace

ReportsEndpoint ReportsEndpoint::from_settings() {
  namespace g = static_values_global;
  return ReportsEndpoint{std::string(g::SIGNAL_SERVER_REGISTER_URI), std::string(g::SIGNAL_SERVER_URI),
                         g::SIGNAL_SERVER_TOKEN_PATH(), g::DEFAULT_FILEPATH_LOGS()};
}

// Succeeds only once the token is on disk, so a caller never holds a token that the next start
// would not find. Each call asks the server anew and replaces the stored file; whether one exists
// already is for load_or_register_token to decide.
Result<std::string> register_machine(HttpClient& client, const ReportsEndpoint& endpoint, std::uint16_t machine_id,
                                     const HttpClient::AbortCheck& should_abort) {
  // Sent without a token, since this is the request that obtains one.
  auto response = client.post_json(endpoint.register_url, RegisterRequest{machine_id}.to_json(), std::nullopt,
                                   should_abort);
  if (!response) {
    LOG_ERROR(kTarget, "Register request failed: {}", response.error());
    return std::unexpected(reading_failed());
  }
  if (response->status < 200 || response->status > 299) {
    LOG_ERROR(kTarget, "Register endpoint returned {}", status_text(response->status));
    return std::unexpected(reading_failed());
  }
  auto parsed = RegisterResponse::from_json(response->body);
  if (!parsed) {
    LOG_ERROR(kTarget, "Failed to parse register response: {}", parsed.error());
    return std::unexpected(reading_failed());
  }
  // An empty token is refused before the write, so it cannot replace a usable one in the file.
  if (parsed->token.empty()) {
    LOG_ERROR(kTarget, "Register endpoint returned empty token");
    return std::unexpected(reading_failed());
  }
  // Mode 0600 lets only the owning user read the token. The atomic write keeps a reader from
  // finding half of it.
  if (auto written = functions::write_file_atomically(endpoint.token_path, parsed->token, 0600); !written) {
    LOG_ERROR(kTarget, "Failed to persist signal token: {}", written.error().to_string());
    return std::unexpected(reading_failed());
  }
  return parsed->token;
}

Result<std::string> load_or_register_token(HttpClient& client, const ReportsEndpoint& endpoint,
                                           std::uint16_t machine_id, const HttpClient::AbortCheck& should_abort) {
  std::error_code error;
  // If the check itself fails, `exists` returns false and the machine registers as if there were
  // no file.
  if (fs::exists(endpoint.token_path, error)) {
    std::ifstream in(endpoint.token_path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.is_open() || in.bad()) {
      LOG_ERROR(kTarget, "Failed to read signal token file: {}",
                os_text(std::error_code(errno ? errno : EIO, std::generic_category())));
    } else if (!functions::is_valid_utf8(text)) {
      LOG_ERROR(kTarget, "Failed to read signal token file: {}", "stream did not contain valid UTF-8");
    } else if (const auto token = functions::trim_unicode_whitespace(text); !token.empty()) {
      return std::string(token);
    }
  }
  return register_machine(client, endpoint, machine_id, should_abort);
}

// Keeps the two newest regular files in one pass over the directory, without holding or sorting
// the full listing. The result is all or nothing: if either file cannot be read, no logs are
// returned. An empty directory gives an empty map.
Result<std::map<std::string, std::string>> read_two_latest_logs(const fs::path& directory, std::size_t max_bytes) {
  struct Candidate {
    fs::path path;
    fs::file_time_type modified;
  };
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) {
    LOG_ERROR(kTarget, "{}", os_text(error));
    return std::unexpected(reading_failed());
  }
  std::vector<Candidate> newest;  // at most two
  // A failed step leaves its code in `error`, which is tested again after the loop, so a listing
  // that broke off is an error and not just a shorter result.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const fs::path path = entries->path();
    // Kept apart from `error` so that a file that vanishes between listing and inspection is
    // skipped without ending the walk.
    std::error_code status_error;
    if (!fs::is_regular_file(path, status_error)) continue;
    const auto modified = fs::last_write_time(path, status_error);
    if (status_error) continue;
    if (newest.size() < 2) {
      newest.push_back({path, modified});
      continue;
    }
    // Replace the older of the two held ones (the first taken on a tie) only by a strictly newer file.
    Candidate& older = newest[1].modified < newest[0].modified ? newest[1] : newest[0];
    // With times 5 and 3 held, a file of time 4 replaces the 3, while another file of time 3
    // changes nothing.
    if (modified > older.modified) older = {path, modified};
  }
  if (error) {
    LOG_ERROR(kTarget, "{}", os_text(error));
    return std::unexpected(reading_failed());
  }
  // The newer file is read first. Two names that differ only in invalid bytes can become the same
  // key, and since emplace keeps the entry already there, the newer log stays.
  std::stable_sort(newest.begin(), newest.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });

  std::map<std::string, std::string> logs;
  for (const Candidate& candidate : newest) {
    auto content = read_tail(candidate.path, max_bytes);
    if (!content) {
      LOG_ERROR(kTarget, "{}", content.error());
      return std::unexpected(reading_failed());
    }
    logs.emplace(functions::to_utf8_lossy(candidate.path.filename().native()), std::move(*content));
  }
  return logs;
}

// Makes one upload attempt and at most one registration. After a renewal the request is not
// repeated; the new token serves the next call.
void upload_logs(HttpClient& client, const ReportsEndpoint& endpoint, std::uint16_t machine_id, std::string& token,
                 const HttpClient::AbortCheck& should_abort) {
  SignalServerRequest request;
  // Failing to read the logs does not stop the request, so a rejected token is still noticed and
  // renewed.
  if (auto logs = read_two_latest_logs(endpoint.logs_directory, endpoint.max_log_bytes)) {
    request.logs = std::move(*logs);
  } else {
    LOG_ERROR(kTarget, "{}", logs.error().to_string());
  }
  auto response = client.post_json(endpoint.upload_url, request.to_json(), token, should_abort);
  if (!response) {
    LOG_ERROR(kTarget, "Failed to send signal server request: {}", response.error());
    return;
  }
  // Only 401 leads to a renewal; with any other status the call ends and the token stays as it is.
  if (response->status != 401) return;
  LOG_INFO(kTarget, "Signal server rejected token; attempting re-registration");
  auto renewed = register_machine(client, endpoint, machine_id, should_abort);
  if (!renewed) {
    LOG_ERROR(kTarget, "Re-registration failed: {}", renewed.error().to_string());
    return;
  }
  // Reached only after a successful registration, so a failed one leaves the caller's token
  // unchanged and the next upload can try again.
  token = std::move(*renewed);
}

}  // namespace kestrova::signal_call_procedure
