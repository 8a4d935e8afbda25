// ServerProcess: starts the real kestrova binary for an end-to-end test in a fresh temporary base
// directory (KESTROVA_BASE_DIR) with free loopback ports, reserved against the other test processes
// for the instance's lifetime, captures its standard output and error, and stops it. Reporting is switched off and a reports token is placed beforehand, so the server never
// contacts the reports endpoint. One instance per test, used from the test's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kestrova::e2e {

// How a finished process ended: its exit status, or the signal that killed it.
struct ProcessEnd {
  std::optional<int> exit_status;
  std::optional<int> signal;
  bool exited_with(int status) const { return exit_status == status; }
};

class ServerProcess {
 public:
  ServerProcess();
  // Kills a process still running and removes the temporary directory.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Environment for the next start beside the fixture's own (KESTROVA_BASE_DIR, KESTROVA_PORT,
  // KESTROVA_WORKERS, KESTROVA_REPORTS_ALLOWED); a value of nullopt removes the variable.
  void set_env(const std::string& name, std::optional<std::string> value);

  // How long a start or a stop may take before it counts as hung: a sanitizer build on a machine running
  // many servers at once can spend tens of seconds rebuilding a large keyspace or loading a model.
  static constexpr std::chrono::milliseconds kLifecycleWait = std::chrono::seconds(60);

  void start();
  // True once the server handles SIGTERM itself (its start-up has reached the signal listener); false if
  // it ended first or the timeout passed.
  bool wait_until_ready(std::chrono::milliseconds timeout = kLifecycleWait);
  // Sends `signal` and waits for the end; nullopt when the process did not end in time (it is then killed).
  std::optional<ProcessEnd> stop(int signal, std::chrono::milliseconds timeout = kLifecycleWait);
  std::optional<ProcessEnd> wait_for_end(std::chrono::milliseconds timeout = kLifecycleWait);

  const std::filesystem::path& base_dir() const { return base_dir_; }
  std::filesystem::path settings_dir() const { return base_dir_ / ".kestrova" / "settings"; }
  // The two structure files, which record the in-memory and the persistent stores and keyspaces.
  std::filesystem::path inmemory_structure_file() const { return settings_dir() / "structure_inmemory.qzel"; }
  std::filesystem::path persistent_structure_file() const { return settings_dir() / "structure_persistent.qzel"; }
  std::uint16_t port() const { return port_; }
  // The running process's id; -1 when none runs.
  pid_t pid() const { return pid_; }

  // The text of every daily log file, oldest first; empty when there is none yet.
  std::string log_text() const;
  // True once the log holds `text`.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::string stderr_text() const;
  std::string stdout_text() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path base_dir_;
  std::uint16_t port_ = 0;
  // Open file description holding the lock over the reserved ports (see reserve_port_triple).
  int port_lock_ = -1;
  std::map<std::string, std::optional<std::string>> env_;
  pid_t pid_ = -1;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// A port p on 127.0.0.1 such that p, p + 1 and p + 2 are free and reserved: no other caller, in this or
// another process, is given them while `lock` stays open. A port a server frees between two starts of
// one test is thus never taken by a parallel test's server, which would leave the restarted server on
// its fallback address.
struct PortReservation {
  std::uint16_t port = 0;
  int lock = -1;
};
PortReservation reserve_port_triple();

}  // namespace kestrova::e2e
