#include "loopback_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace kestrova::signal_call_procedure::testing {

LoopbackHttpServer::LoopbackHttpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::string LoopbackHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackHttpServer::respond(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mutex_);
  responses_[path].emplace_back(status, std::move(body));
}

void LoopbackHttpServer::hang(const std::string& path) {
  std::lock_guard lock(mutex_);
  hanging_.push_back(path);
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpServer::serve() {
  while (!stop_) {
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    handle(client);
    ::close(client);
  }
}

void LoopbackHttpServer::handle(int client) {
  std::string data;
  std::size_t header_end = std::string::npos;
  std::size_t body_length = 0;
  RecordedRequest request;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!stop_ && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{client, POLLIN, 0};
    if (::poll(&readable, 1, 20) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(client, buffer, sizeof(buffer));
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
    if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = data.substr(0, header_end);
      std::size_t line_end = head.find("\r\n");
      const std::string first = head.substr(0, line_end);
      request.method = first.substr(0, first.find(' '));
      request.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
      while (line_end != std::string::npos && line_end < head.size()) {
        const std::size_t next = head.find("\r\n", line_end + 2);
        const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          std::transform(name.begin(), name.end(), name.begin(), ::tolower);
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          request.headers[name] = value;
        }
        line_end = next;
      }
      if (request.headers.contains("content-length")) body_length = std::stoul(request.headers["content-length"]);
    }
    if (header_end != std::string::npos && data.size() >= header_end + 4 + body_length) break;
  }
  if (header_end == std::string::npos) return;
  request.body = data.substr(header_end + 4, body_length);

  std::pair<int, std::string> response{404, ""};
  bool hang = false;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    hang = std::find(hanging_.begin(), hanging_.end(), request.path) != hanging_.end();
    auto& queued = responses_[request.path];
    if (!queued.empty()) {
      response = queued.front();
      queued.pop_front();
    }
  }
  if (hang) {
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return;
  }
  const std::string reply = "HTTP/1.1 " + std::to_string(response.first) + " Status\r\nContent-Length: " +
                            std::to_string(response.second.size()) + "\r\nConnection: close\r\n\r\n" + response.second;
  ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
}

}  // namespace kestrova::signal_call_procedure::testing
