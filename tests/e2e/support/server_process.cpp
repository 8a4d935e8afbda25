/*
 * Runs the real server binary as a child process with its own temporary directory, environment and
 * three reserved ports. Directory and ports last as long as the object, so a server can be stopped
 * and started again on the same files. The process id is the shared state: start sets it, the
 * waiting methods reset it to -1 once the child is reaped, and the others check it before
 * signalling. Output and logs are read back from files, also after the server has ended.
 */
#include "server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kestrova::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tries a bind and closes the socket at once, so the answer holds for that moment only. The file
// lock is what keeps other reservations away afterwards.
bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return free;
}

// Whether the process has its own handler for `signal` installed (the SigCgt mask of /proc/<pid>/status).
bool catches(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      // The mask is hexadecimal with signal n at bit n - 1: SIGTERM is 15, so its bit is 14, or
      // 0x4000.
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (signal - 1)) & 1u;
    }
  }
  return false;
}

}  // namespace

// A file that cannot be opened gives an empty string, so callers cannot tell it from an empty
// file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

namespace {

// The range to reserve from: below or above the ports the kernel hands out as local ports of outgoing
// connections, so a reserved port stays free while its server restarts (a connection of another test
// could otherwise take it meanwhile); the whole span when that range leaves no room.
std::pair<int, int> reservable_ports() {
  int low = 32768;
  int high = 60999;
  // If the file cannot be opened, the extraction leaves both defaults in place.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  constexpr int kFloor = 10000;
  constexpr int kCeiling = 65532;  // a triple's last port stays a port
  // With low at 32768 the result is 10000 to 32765, and a triple starting at 32765 ends at 32767,
  // just below the kernel's range. With low at 1024 and high at 60999 there is no room below, so
  // the next line gives 61000 to 65532.
  if (low - 3 - kFloor >= 1000) return {kFloor, low - 3};
  if (kCeiling - (high + 1) >= 1000) return {high + 1, kCeiling};
  return {20000, 60000};
}

}  // namespace

// The returned descriptor holds the reservation. The caller owns it and must keep it open for as
// long as it uses the ports.
PortReservation reserve_port_triple() {
  // One shared file; each reservation is an open-file-description lock over the byte range [p, p + 3),
  // released when the descriptor is closed (also when the process dies).
  const fs::path lock_file = fs::temp_directory_path() / "kestrova_e2e_ports.lock";
  const int lock = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock < 0) throw std::runtime_error("cannot open " + lock_file.string());
  std::mt19937 random(std::random_device{}());
  const auto [first, last] = reservable_ports();
  std::uniform_int_distribution<int> pick(first, last);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    // Zeroed because open-file-description locks require l_pid to be 0.
    struct flock range{};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = port;
    range.l_len = 3;
    // Does not wait: a refusal means an overlapping triple is taken, and another port is drawn. A
    // lock on 20000 rules out starts from 19998 to 20002, even within the same process, since each
    // reservation opens the file anew.
    if (::fcntl(lock, F_OFD_SETLK, &range) != 0) continue;
    if (port_is_free(port) && port_is_free(port + 1) && port_is_free(port + 2)) return {port, lock};
    // Something outside this scheme uses one of the ports, so the range is given back before the
    // next draw.
    range.l_type = F_UNLCK;
    ::fcntl(lock, F_OFD_SETLK, &range);
  }
  ::close(lock);
  throw std::runtime_error("no three free consecutive loopback ports");
}

ServerProcess::ServerProcess() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string.
  std::string pattern = (fs::temp_directory_path() / "kestrova_e2e_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  base_dir_ = root_ / "base";
  const auto reservation = reserve_port_triple();
  port_ = reservation.port;
  port_lock_ = reservation.lock;
  fs::create_directories(settings_dir());
  // A stored token and reporting off: the reports client makes no request at all.
  std::ofstream(settings_dir() / "signal_token.qzel") << "e2e-test-token";
}

ServerProcess::~ServerProcess() {
  // The order matters: the server is killed and reaped before its directory is removed, and the
  // port lock goes last so that nobody reserves the ports while it still runs.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  fs::remove_all(root_, ignored);
  ::close(port_lock_);
}

// Takes effect at the next start. An empty optional removes the variable from the child's
// environment, even one that start sets itself.
void ServerProcess::set_env(const std::string& name, std::optional<std::string> value) {
  env_[name] = std::move(value);
}

void ServerProcess::start() {
  if (pid_ > 0) throw std::runtime_error("server already running");
  std::map<std::string, std::optional<std::string>> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string::npos || text.rfind("KESTROVA_", 0) == 0) continue;  // no stray settings
    variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  variables["KESTROVA_BASE_DIR"] = base_dir_.string();
  variables["KESTROVA_PORT"] = std::to_string(port_);
  variables["KESTROVA_WORKERS"] = "2";
  variables["KESTROVA_REPORTS_ALLOWED"] = "false";
  // Applied last, so a test's own settings win over the inherited and the fixed ones.
  for (const auto& [name, value] : env_) variables[name] = value;

  std::vector<std::string> texts;
  for (const auto& [name, value] : variables) {
    if (value) texts.push_back(name + "=" + *value);
  }
  // Filled only once texts is complete, because growing that vector could move the strings and
  // leave these pointers dangling. The null entry ends the list.
  std::vector<char*> envp;
  for (auto& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (root_ / "stdout.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (root_ / "stderr.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string binary = KESTROVA_BINARY;
  char* argv[] = {binary.data(), nullptr};
  // posix_spawn returns its error number directly. After a failure the contents of pid_ are
  // unspecified, hence the reset to -1.
  const int spawned = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + binary);
  }
}

bool ServerProcess::wait_until_ready(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pid_ <= 0) return false;
    if (catches(pid_, SIGTERM)) return true;
    int status = 0;
    // Reaps a server that ended during start-up. Its status is dropped here, so a later
    // wait_for_end has nothing to return.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  // On a timeout the server is left running, and stop or the destructor has to end it.
  return false;
}

std::optional<ProcessEnd> ServerProcess::wait_for_end(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Without a running server the loop is skipped and the result is empty at once.
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the id may be given to another process, so it must not be signalled again.
      pid_ = -1;
      ProcessEnd end;
      if (WIFEXITED(status)) end.exit_status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
      return end;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return std::nullopt;
}

std::optional<ProcessEnd> ServerProcess::stop(int signal, std::chrono::milliseconds timeout) {
  // The check matters because kill with -1 would signal every process the user is allowed to
  // signal.
  if (pid_ > 0) ::kill(pid_, signal);
  return wait_for_end(timeout);
}

std::string ServerProcess::log_text() const {
  const fs::path logs = base_dir_ / ".kestrova" / "logs";
  std::error_code error;
  std::vector<fs::path> files;
  // The error code keeps a log directory that does not exist yet from throwing; the text is then
  // empty.
  for (fs::directory_iterator it(logs, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().rfind("kestrova.log.", 0) == 0) files.push_back(it->path());
  }
  // Directory order is unspecified, so sorting by name gives the joined text a stable order.
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& file : files) text += read_file(file);
  return text;
}

bool ServerProcess::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Rereads the log files on each pass. A match may come from an earlier start, since the log
    // outlives restarts.
    if (log_text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string ServerProcess::stderr_text() const { return read_file(root_ / "stderr.txt"); }
std::string ServerProcess::stdout_text() const { return read_file(root_ / "stdout.txt"); }

}  // namespace kestrova::e2e
