// CustomError: the one error value that request handling, the roots, the registries and start-up return.
// Each kind carries a fixed English message; fourteen kinds carry arguments that fill its "{}" places.
// Error values are plain owned data: safe to copy and move between threads, never shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kestrova::errors {

// Declared in the fixed order of the error table; the numeric values are part of the contract.
enum class ErrorKind : std::uint8_t {
  SuperownerAlreadyExists,
  SuperownerDoesNotExist,
  InvalidSuperownerCredentials,
  OwnerDoesNotExist,
  OwnerAlreadyExists,
  InvalidCredentials,
  GovernancePermissionDenied,
  InvalidCommand,
  InternalSystemError,
  ErrorSavingFiles,
  ErrorReadingFiles,
  InvalidRequest,
  SnapshotRateNotSet,
  SnapshotNotEnabled,
  RollbackFailed,
  SchemaNotFound,
  SchemaMismatch,
  SchemaKeysDetected,
  SchemaAlreadyEnforced,
  ShardingNotAllowed,
  StoreNotFound,
  StoreAlreadyExists,
  KeyNotFound,
  KeyspaceNotFound,
  VolumeNotFound,
  KeyspaceAlreadyExists,
  KeyAlreadyExists,
  GenericError,
  AsyncJoinError,
  PointerKeyspaceNotFound,
  PointerNotFound,
  PointerHasExpiration,
  ValueParsingError,
  SearchCriteriaParsingError,
  IndexValueTooLarge,
  InvalidIdentifier,
  ResponseParsingError,
  KeyParsingError,
  PointingKeyParsingError,
  RetrieveValueFailed,
  RemoveKeyFailed,
  InsertKeyFailed,
  InsertPointerFailed,
  RemovePointerFailed,
  UpdateValueFailed,
  KeyGenerationFailed,
  TimestampParsingError,
  NoKeyProvided,
  InvalidKeyRange,
  MemoryOverflowRisk,
};

inline constexpr std::size_t kErrorKindCount = 50;

class CustomError {
 public:
  // A kind without arguments. Passing a kind that takes arguments is a programming error (asserted).
  explicit CustomError(ErrorKind kind);

  // The kinds with arguments, arguments in the order of the error table.
  static CustomError governance_permission_denied(std::string reason);
  static CustomError schema_not_found(std::string schema_name);
  static CustomError store_not_found(std::string store_name);
  static CustomError key_not_found(std::string key);
  static CustomError keyspace_not_found(std::string keyspace_name);
  static CustomError volume_not_found(std::string volume);
  static CustomError generic(std::optional<std::string> detail);
  static CustomError pointer_keyspace_not_found(std::string keyspace_name);
  static CustomError pointer_not_found(std::string pointer);
  static CustomError pointer_has_expiration(std::string pointer);
  static CustomError index_value_too_large(std::string index, std::size_t size, std::size_t limit);
  static CustomError invalid_identifier(std::string kind, std::string reason);
  static CustomError key_parsing_error(std::string key);
  static CustomError pointing_key_parsing_error(std::string pointing_key);

  ErrorKind kind() const { return kind_; }
  // The arguments as texts (counts in decimal); empty for kinds without arguments and for a GenericError
  // without detail.
  const std::vector<std::string>& args() const { return args_; }

  // Display form: the message with its arguments put in; GenericError shows its detail in debug form
  // ("Generic error. None", "Generic error. Some(\"abc\")").
  std::string to_string() const;
  // The text that failure replies carry: the display form, except GenericError gives its bare detail
  // ("Generic error" when it has none).
  std::string stringify() const;

  bool operator==(const CustomError&) const = default;

 private:
  CustomError(ErrorKind kind, std::vector<std::string> args, bool has_detail);

  ErrorKind kind_;
  std::vector<std::string> args_;
  bool has_detail_ = false;  // GenericError only: whether args_ holds a detail
};

// A text in debug form: between double quotes, with quotes, backslashes, tab, CR, LF and NUL escaped by a
// backslash, and non-printable or combining characters as "\u{hex}". Invalid UTF-8 bytes are written as
// U+FFFD would be, so the result is always valid UTF-8.
std::string debug_quoted(std::string_view text);

}  // namespace kestrova::errors

namespace kestrova {
using errors::CustomError;
using errors::ErrorKind;

template <typename T>
using Result = std::expected<T, CustomError>;
}  // namespace kestrova

template <>
struct fmt::formatter<kestrova::errors::CustomError> : fmt::formatter<std::string_view> {
  auto format(const kestrova::errors::CustomError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
