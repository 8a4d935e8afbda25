// A minimal HTTP/1.1 server on 127.0.0.1 for the reports client's tests: answers each request with the
// next queued response for its path (404 when none), records every request, and can hold a request
// unanswered to test timeouts and aborts. One request per connection.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::signal_call_procedure::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  ~LoopbackHttpServer();

  std::string url(const std::string& path) const;
  void respond(const std::string& path, int status, std::string body);
  // Requests to `path` are read and then never answered (until the server stops).
  void hang(const std::string& path);
  std::vector<RecordedRequest> requests() const;

 private:
  void serve();
  void handle(int client);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<std::pair<int, std::string>>> responses_;
  std::vector<std::string> hanging_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace kestrova::signal_call_procedure::testing
