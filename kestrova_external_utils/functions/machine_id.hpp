// The machine id: a random 16-bit number drawn on the first start and kept in the machine-id file as two
// lines, the digest of the decimal id and the decimal id. Read once per process through the global
// setting MACHINE_ID; blocking file I/O, safe to call from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrova::functions {

// A failure that ends the process: the ERROR log message and the line written to standard error.
struct MachineIdFailure {
  std::string log_message;
  std::string stderr_text;
};

// Returns the id stored at `path`, or draws a new one and writes the file when it is missing, unreadable,
// not valid UTF-8 or shorter than two lines. A bad id or digest is a failure, never replaced.
std::expected<std::uint16_t, MachineIdFailure> read_or_create_machine_id(const std::string& path);

class Hostname {
 public:
  // The id from MACHINE_ID_PATH; on failure logs at ERROR, writes the line to standard error and ends
  // the process with exit status 1.
  static std::uint16_t get_hostname();
  // SHA3-256 of `text` as 64 lowercase hexadecimal characters.
  static std::string hash_data(std::string_view text);
};

}  // namespace kestrova::functions
