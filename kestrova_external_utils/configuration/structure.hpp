// The server's configuration record: the main listener's address, expiry interval, snapshot rate, the
// listeners' connection permits, the three permit-pool sizes, the TLS paths and the manual-permits flag,
// with its compact JSON form (members in declaration order) and the setters that rewrite "config.qzel".
// A Configuration is a plain value; the setters and file operations block and serialise per file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"

namespace kestrova::configuration {

struct Setup {
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const Setup&) const = default;
};

struct Configuration {
  Setup setup;
  std::uint64_t expiration = 0;     // seconds between in-memory expiry checks
  std::uint64_t snapshot_rate = 0;  // 0: snapshots off
  std::vector<std::uint64_t> servers_permits;  // main, subscription, peer
  std::uint64_t default_index_operations_permits = 0;
  std::uint64_t default_timer_operations_permits = 0;
  std::uint64_t default_bulk_operations_permits = 0;
  std::string tls_certificate_path;  // empty: TLS off
  std::string tls_key_path;
  bool manual = false;  // the permit settings were chosen by hand; start-up keeps them
  // The file said that its expiration is in seconds, so start-up must not read it as milliseconds. A file
  // is marked whenever its expiration lies in the range that older versions wrote in milliseconds; the
  // mark is taken from the value at every save, so this member only reports what a read found.
  bool expiration_in_seconds = false;

  bool operator==(const Configuration&) const = default;

  // The defaults with the environment (KESTROVA_PORT, KESTROVA_EXPIRATION_RATE, KESTROVA_SNAPSHOT_RATE,
  // KESTROVA_TLS_CERT, KESTROVA_TLS_KEY) and the permit split of `servers_flag` and DEFAULT_PERMITS.
  static Configuration new_default(const std::vector<bool>& servers_flag);

  // Connection permits of (main, subscription, peer): single-precision shares of `total` by which
  // listeners are enabled (fewer than three entries: all enabled). An enabled listener gets at least one
  // permit, so it can always accept; a disabled one gets none.
  static std::vector<std::uint64_t> get_servers_permits(const std::vector<bool>& servers_flag, std::uint64_t total);
  // Size of each permit pool for `total` default permits: total × 0.1 in single precision, at least 1.
  static std::uint64_t pool_permits(std::uint64_t total);

  // Overrides from the environment, in memory: snapshot rate, expiration, TLS paths, port.
  void apply_environment();

  // "host:port" of listener 0 (main), 1 (subscription) or any other value (peer: port + 2).
  std::string get_host_port(std::size_t listener) const;
  std::pair<std::string, std::string> get_tls_params() const;

  // Compact JSON, members in declaration order; the writer cannot fail but keeps the record interface.
  std::expected<std::string, std::string> to_json_text() const;
  // Members in any order (unknown ones skipped) or the ten values as an array; the error is the JSON
  // reader's message with its position.
  static std::expected<Configuration, std::string> from_json_text(std::string_view text);

  // Reads the file, applies `change` and saves the whole record, holding the file's lock from the read to
  // the save, so that no other change of the file is lost in between. ErrorReadingFiles or
  // ErrorSavingFiles, each after an ERROR line with the file error's text. Blocking.
  static Result<void> update_file(const std::function<void(Configuration&)>& change,
                                  const std::string& path = static_values_global::DEFAULT_FILEPATH_CONFIGURATION());

  // Read the file, change the address, save the whole file. The port text must be an unsigned decimal of
  // at most 65533 (the peer listener uses port + 2): else InvalidRequest without reading the file, after
  // an ERROR line with the number's parse error.
  static Result<void> set_host_port(std::string_view host, std::string_view port,
                                    const std::string& path = static_values_global::DEFAULT_FILEPATH_CONFIGURATION());
  // The certificate and key paths the file records, as they are (empty after TLS was switched off).
  // ErrorReadingFiles after an ERROR line with the file error's text. Blocking.
  static Result<std::pair<std::string, std::string>> recorded_tls_params(
      const std::string& path = static_values_global::DEFAULT_FILEPATH_CONFIGURATION());
  // Both paths empty switch TLS off; exactly one empty is InvalidRequest without reading the file.
  static Result<void> set_tls_params(std::string_view certificate_path, std::string_view key_path,
                                     const std::string& path = static_values_global::DEFAULT_FILEPATH_CONFIGURATION());
};

// The highest main port whose subscription and peer ports (port + 1, port + 2) still exist.
inline constexpr std::uint16_t kMaxMainPort = 65533;

// Expiration values from here on were written in milliseconds by older versions, unless the file marks
// them as seconds.
inline constexpr std::uint64_t kMillisecondEraExpiration = 900;

}  // namespace kestrova::configuration
