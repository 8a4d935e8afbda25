// HttpClient: the reports client's small HTTP client over libcurl: JSON POSTs with an optional bearer
// token, bounded connect and transfer times, and an abort check that ends a request early (at shutdown).
// One client belongs to one task; it is not safe to use from two threads at once.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::signal_call_procedure {

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpLimits {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds transfer_timeout{60000};
  std::size_t max_response_body = 1 << 20;  // registration answers are a few bytes
};

class HttpClient {
 public:
  // Polled while a request runs (about ten times a second); returning true abandons the request.
  using AbortCheck = std::function<bool()>;

  static std::expected<std::unique_ptr<HttpClient>, std::string> create(HttpLimits limits = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` as application/json to `url` (http or https only, no redirects). A response of any
  // status is a success; the error is the transfer's failure text (timeouts and aborts included).
  std::expected<HttpResponse, std::string> post_json(const std::string& url, std::string_view body,
                                                     const std::optional<std::string>& bearer_token,
                                                     const AbortCheck& should_abort);

 private:
  struct Handle;
  HttpClient(std::unique_ptr<Handle> handle, HttpLimits limits);
  std::unique_ptr<Handle> handle_;
  HttpLimits limits_;
};

// "404 Not Found": the status and its standard reason phrase.
std::string status_text(long status);

}  // namespace kestrova::signal_call_procedure
