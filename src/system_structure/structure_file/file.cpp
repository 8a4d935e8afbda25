/*
 * Loads and saves a JSON text stored behind its digest. On a read, read_structure_json fetches the
 * bytes and decode_structure_bytes splits, parses and verifies them; read_structure_json_or_exit
 * adds the choice of ending the process. Failures carry only an error kind to the caller, so the
 * detailed cause goes to the log on the way.
 */
#include "src/system_structure/structure_file/file.hpp"

#include <filesystem>
#include <utility>

#include "kestrova_external_utils/functions/atomic_file.hpp"
#include "kestrova_external_utils/functions/utf8.hpp"
#include "kestrova_external_utils/json/parse.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"

namespace kestrova::system_structure::structure_file {

namespace {

ReadFailure logged_failure(ErrorKind kind, std::string_view cause) {
  LOG_ERROR(kLogTarget, "{}", cause);
  return ReadFailure(CustomError(kind));
}

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace

std::expected<nlohmann::json, ReadFailure> decode_structure_bytes(std::string_view bytes, std::string_view file_name) {
  // A shorter input holds no whole digest, and the second substr below would throw
  // std::out_of_range on it.
  if (bytes.size() < traits::kDigestLength) {
    return std::unexpected(logged_failure(ErrorKind::ErrorReadingFiles, "early eof"));
  }
  const std::string_view digest = bytes.substr(0, traits::kDigestLength);
  const std::string_view text = bytes.substr(traits::kDigestLength);
  // The two parts are checked separately, so a multi-byte character that straddles the boundary is
  // rejected as well.
  if (!functions::is_valid_utf8(digest) || !functions::is_valid_utf8(text)) {
    return std::unexpected(logged_failure(ErrorKind::ErrorReadingFiles, kNotUtf8));
  }
  auto document = json::parse(text);
  // Text that no longer parses is an ordinary, returnable failure; only text that parses but does
  // not match its digest gets as far as the fatal case.
  if (!document) return std::unexpected(logged_failure(ErrorKind::ValueParsingError, document.error().to_string()));
  if (!traits::verify_data_integrity(text, digest)) {
    // Built without logged_failure: the message travels in fatal_error, for whoever ends the
    // process to report.
    ReadFailure failure(CustomError(ErrorKind::ErrorReadingFiles));
    failure.fatal = true;
    failure.fatal_error = functions::FatalStartupError{
        fmt::format("{}: {}", traits::kIntegrityCheckFailed, errors::debug_quoted(file_name)), true};
    return std::unexpected(std::move(failure));
  }
  return std::move(*document);
}

std::expected<nlohmann::json, ReadFailure> read_structure_json(const std::string& path) {
  auto bytes = traits::read_file_bytes(path);
  if (!bytes) {
    ReadFailure failure = logged_failure(ErrorKind::ErrorReadingFiles, bytes.error().to_string());
    // Lets load_or_create tell a first start from a file that exists but cannot be read.
    failure.not_found = bytes.error().is_not_found();
    return std::unexpected(std::move(failure));
  }
  return decode_structure_bytes(*bytes, std::filesystem::path(path).filename().string());
}

Result<nlohmann::json> read_structure_json_or_exit(const std::string& path) {
  auto document = read_structure_json(path);
  if (document) return std::move(*document);
  // Must come before the return below, which passes on only the plain error and would lose the
  // fatal mark.
  if (document.error().fatal) functions::exit_with(kLogTarget, document.error().fatal_error);
  return std::unexpected(std::move(document.error().error));
}

Result<void> save_structure_text(const std::string& path, std::string_view json_text) {
  const std::filesystem::path target(path);
  // An empty path or a bare root such as "/" names no file, so it fails before anything is
  // written.
  if (target.empty() || !target.has_relative_path()) return std::unexpected(CustomError(ErrorKind::ErrorSavingFiles));
  auto saved = functions::write_file_atomically(target, traits::encode_unpadded(json_text));
  if (!saved) {
    LOG_ERROR(kLogTarget, "{}", saved.error().to_string());
    return std::unexpected(CustomError(ErrorKind::ErrorSavingFiles));
  }
  return {};
}

CustomError serialisation_failure(std::string_view message) {
  LOG_ERROR(kLogTarget, "{}", message);
  return CustomError(ErrorKind::ValueParsingError);
}

}  // namespace kestrova::system_structure::structure_file
