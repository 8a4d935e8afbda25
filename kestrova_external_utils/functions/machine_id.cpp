/*
 * Loads the machine id from its file, or draws and stores one when there is no usable two-line
 * text. Hostname::get_hostname starts the read and turns a failure into the end of the process.
 * create_machine_id and read_or_create_machine_id must agree on the layout and on hashing the
 * plain decimal text, or the next start would refuse the stored id.
 */
#include "kestrova_external_utils/functions/machine_id.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <openssl/rand.h>

#include "kestrova_external_utils/functions/atomic_file.hpp"
#include "kestrova_external_utils/functions/environment.hpp"
#include "kestrova_external_utils/functions/utf8.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"

namespace kestrova::functions {
namespace {

constexpr std::string_view kLogTarget = "kestrova_external_utils::functions";

// Lines end at "\n", with a "\r" just before it dropped; text after the last "\n" is a line of its own.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    // Only a line ended by "\n" loses its "\r"; a last line without a line break keeps it.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::expected<std::uint16_t, MachineIdFailure> create_machine_id(const std::string& path) {
  // Every 16-bit value is accepted, 0 included, which matches the 65535 limit used when reading.
  std::uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    return std::unexpected(MachineIdFailure{"random source unavailable", "Failed to write machine ID and hash to file"});
  }
  const std::string decimal = std::to_string(id);
  const auto parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent, and there is then no directory to create.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(MachineIdFailure{ec.message(), "Failed to create directory for machine ID"});
  }
  if (auto written = write_file_atomically(path, Hostname::hash_data(decimal) + "\n" + decimal); !written) {
    return std::unexpected(MachineIdFailure{written.error().message, "Failed to write machine ID and hash to file"});
  }
  return id;
}

}  // namespace

std::expected<std::uint16_t, MachineIdFailure> read_or_create_machine_id(const std::string& path) {
  const auto bytes = traits::read_file_bytes(path);
  if (!bytes || !is_valid_utf8(*bytes)) return create_machine_id(path);
  const auto lines = split_lines(*bytes);
  // A digest followed by one line break is a single line, so a new id is drawn. With a second line
  // break there is an empty second line, which fails as a bad id instead.
  if (lines.size() < 2) return create_machine_id(path);
  const auto id = parse_unsigned_decimal(trim_unicode_whitespace(lines[1]), 65535);
  if (!id) return std::unexpected(MachineIdFailure{"Failed to parse machine ID", "Failed to parse machine ID"});
  // The digest is checked against the number written out again, not against the line as stored:
  // "007" is hashed as "7". The first line is compared untrimmed, so a stray space there fails the
  // check.
  if (Hostname::hash_data(std::to_string(*id)) != lines[0]) {
    return std::unexpected(MachineIdFailure{"Data integrity check failed for machine ID",
                                            "Data integrity check failed for machine ID"});
  }
  return static_cast<std::uint16_t>(*id);
}

std::uint16_t Hostname::get_hostname() {
  auto id = read_or_create_machine_id(static_values_global::MACHINE_ID_PATH());
  if (!id) {
    LOG_ERROR(kLogTarget, "{}", id.error().log_message);
    std::fprintf(stderr, "%s\n", id.error().stderr_text.c_str());
    std::exit(1);
  }
  return *id;
}

std::string Hostname::hash_data(std::string_view text) { return traits::hash_data(text); }

}  // namespace kestrova::functions
