// The structure-file layout shared by both structure files: 64 lowercase hexadecimal characters of the
// SHA3-256 digest of the JSON text, then the compact JSON text, with nothing between or after them. Reads
// parse the text before checking the digest; saves are crash-safe (temporary sibling, sync, rename) and
// serialised per file. Blocking: call from the blocking pool or from start-up, on any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/functions/fatal.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"

namespace kestrova::system_structure::structure_file {

inline constexpr std::string_view kLogTarget = "kestrova_bin::system_structure";

// Why a structure file could not be read. `fatal` is set for a digest mismatch, which ends the process;
// otherwise `error` is "Error reading files" or "Value parsing error" and the cause has been logged.
struct ReadFailure {
  explicit ReadFailure(CustomError cause) : error(std::move(cause)) {}

  CustomError error;
  bool not_found = false;  // the file does not exist
  bool fatal = false;
  functions::FatalStartupError fatal_error;
};

// Checks bytes read from `file_name` (the last component of the path, used in the digest message) and
// returns the parsed JSON document. Logs the cause of every failure but the digest mismatch.
std::expected<nlohmann::json, ReadFailure> decode_structure_bytes(std::string_view bytes, std::string_view file_name);

// Reads and checks the file at `path`; logs the cause of a failure (the digest mismatch excepted).
std::expected<nlohmann::json, ReadFailure> read_structure_json(const std::string& path);

// The reader's result with a digest mismatch turned into the end of the process (ERROR line, standard
// error, exit status 1); the other failures are returned.
Result<nlohmann::json> read_structure_json_or_exit(const std::string& path);

// Writes the digest of `json_text` followed by the text, replacing the file at `path` as one step and
// creating missing parent directories. "Error saving files" (logged, except for a path without a parent).
Result<void> save_structure_text(const std::string& path, std::string_view json_text);

// Logs a serialiser failure and gives "Value parsing error".
CustomError serialisation_failure(std::string_view message);

// Reads the file at `path` and decodes it with `decode` (json -> Result<Loaded>); a digest mismatch ends
// the process, as in read_structure_json_or_exit.
template <typename Loaded, typename Decode>
asio::awaitable<Result<Loaded>> read_from_file(std::string path, Decode decode) {
  auto value = co_await runtime::run_blocking([&] { return read_structure_json_or_exit(path); });
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return decode(*value);
}

// The start-up load of a structure file: `decode` (json -> Result<Loaded>) over the file's document; on a
// first start (no file) `create_empty()` (-> awaitable std::expected<Loaded, FatalStartupError>), which
// builds an empty registry and saves it, or refuses to. A file that exists but cannot be used is never
// replaced: it stops start-up, since an empty structure in its place would discard every store and
// keyspace it records.
template <typename Loaded, typename Decode, typename CreateEmpty>
asio::awaitable<std::expected<Loaded, functions::FatalStartupError>> load_or_create(std::string path, Decode decode,
                                                                                    CreateEmpty create_empty) {
  using Fatal = functions::FatalStartupError;
  auto value = co_await runtime::run_blocking([&] { return read_structure_json(path); });
  if (!value && value.error().fatal) co_return std::unexpected(value.error().fatal_error);
  if (!value && value.error().not_found) co_return co_await create_empty();
  Result<Loaded> loaded = value ? decode(*value) : std::unexpected(value.error().error);
  if (!loaded) co_return std::unexpected(Fatal{loaded.error().stringify()});
  co_return std::move(*loaded);
}

// The empty registry `make()` builds, saved with `save(registry)` (-> awaitable Result<void>); a failed
// save stops start-up with its message.
template <typename Loaded, typename Make, typename Save>
asio::awaitable<std::expected<Loaded, functions::FatalStartupError>> create_and_save(Make make, Save save) {
  Loaded loaded = make();
  if (auto saved = co_await save(*loaded.registry); !saved) {
    co_return std::unexpected(functions::FatalStartupError{saved.error().stringify()});
  }
  co_return std::move(loaded);
}

}  // namespace kestrova::system_structure::structure_file
