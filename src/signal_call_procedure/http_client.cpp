/*
 * Sends one blocking libcurl POST at a time on an easy handle kept between calls, so open
 * connections can be reused. create gives out a client only when both the library's global setup
 * and the handle succeed. post_json then wipes the handle's options, points curl at locals of that
 * call and performs the transfer. collect and progress are called back from inside it and share
 * one Transfer, through which they gather the body or stop the request.
 */
#include "src/signal_call_procedure/http_client.hpp"

#include <array>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace kestrova::signal_call_procedure {
namespace {

struct Transfer {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
  const HttpClient::AbortCheck* should_abort = nullptr;
};

// Runs for each received chunk; curl takes a return other than the chunk's byte count as a
// failure. With a limit of 1048576, a body of 1048000 bytes plus a chunk of 576 is still kept,
// while a chunk of 577 sets too_large and stops the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer->body.size() + bytes > transfer->limit) {
    transfer->too_large = true;
    return 0;  // makes curl fail the transfer
  }
  transfer->body.append(data, bytes);
  return bytes;
}

// A nonzero return makes curl abandon the transfer. The function is tested before the call because
// an empty std::function would throw through curl's C code.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return (*transfer->should_abort && (*transfer->should_abort)()) ? 1 : 0;
}

bool global_init() {
  // A function-local static runs the setup once even when threads race here, and a failure is
  // remembered for the life of the process.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& header) {
    // A failed append leaves the old list intact, so list is replaced only after success and the
    // destructor can still free it.
    curl_slist* next = curl_slist_append(list, header.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

}  // namespace

struct HttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() { curl_easy_cleanup(curl); }
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle, HttpLimits limits)
    : handle_(std::move(handle)), limits_(limits) {}

HttpClient::~HttpClient() = default;

std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::create(HttpLimits limits) {
  if (!global_init()) return std::unexpected(std::string("cannot initialise the HTTP library"));
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  if (!handle->curl) return std::unexpected(std::string("cannot create an HTTP handle"));
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(handle), limits));
}

std::expected<HttpResponse, std::string> HttpClient::post_json(const std::string& url, std::string_view body,
                                                               const std::optional<std::string>& bearer_token,
                                                               const AbortCheck& should_abort) {
  CURL* curl = handle_->curl;
  // Drops the previous call's options, whose pointers refer to locals that are gone, but keeps
  // live connections.
  curl_easy_reset(curl);
  Transfer transfer;
  transfer.limit = limits_.max_response_body;
  transfer.should_abort = &should_abort;

  HeaderList headers;
  // An empty "Expect:" keeps curl from waiting for a "100 Continue" before sending large bodies.
  if (!headers.add("content-type: application/json") || !headers.add("Expect:") ||
      (bearer_token && !headers.add("authorization: Bearer " + *bearer_token))) {
    return std::unexpected(std::string("out of memory"));
  }
  std::array<char, CURL_ERROR_SIZE> error_text{};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which do not mix well with threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl does not copy the body, so it must outlive the perform; the explicit size lets it lack a
  // terminator or hold zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.transfer_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // curl calls progress only when this is 0.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text.data());

  const CURLcode result = curl_easy_perform(curl);
  if (result != CURLE_OK) {
    // Checked first, since curl itself would report only a general write failure.
    if (transfer.too_large) return std::unexpected(std::string("response body too large"));
    const std::string detail = error_text[0] != '\0' ? error_text.data() : curl_easy_strerror(result);
    return std::unexpected(fmt::format("{}: {}", curl_easy_strerror(result), detail));
  }
  HttpResponse response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

std::string status_text(long status) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {204, "No Content"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {413, "Payload Too Large"},
      {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

}  // namespace kestrova::signal_call_procedure
