// TransportState: what the main listener runs with (TLS with the DER bytes of the certificate in force, or
// plaintext), published in the TLS state file so that the certificate in force can be read from disk.
// The server only writes the file, through a temporary sibling and a rename. Plain owned data; `write`
// blocks on file I/O and has a single caller (the main listener's task).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_external_utils/errors/custom_error.hpp"

namespace kestrova::transport {

struct TransportState {
  // Present for the TLS form; absent for plaintext.
  std::optional<std::vector<std::uint8_t>> certificate_der;

  static TransportState tls(std::vector<std::uint8_t> der) { return TransportState{std::move(der)}; }
  static TransportState plaintext() { return TransportState{}; }

  // {"transport":"plaintext"} or {"transport":"tls","certificate_der":[48,130,...]}: compact, no newline.
  std::string to_json_text() const;

  // Writes the text to `path` with the extension replaced by "qzel.tmp", sets mode 0644 on it (a failure
  // there is ignored) and renames it over `path`. ErrorSavingFiles when the write or the rename fails;
  // a failed rename leaves the temporary file behind. The directory must exist.
  Result<void> write(const std::string& path) const;
};

}  // namespace kestrova::transport
