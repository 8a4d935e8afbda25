/*
 * Turns error kinds and their arguments into text. A constant table indexed by the kind's numeric
 * value holds the messages and their argument counts; named factories build the kinds that take
 * arguments, and the public constructor takes the rest. A value stores the kind and the argument
 * texts, not the message, which is put together whenever to_string or stringify is called.
 * GenericError goes round the table's message: a flag tells a missing detail from an empty one,
 * and the display form passes the detail through debug_quoted.
 */
#include "kestrova_external_utils/errors/custom_error.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <utility>

#include "kestrova_external_utils/errors/debug_escape_table.hpp"
#include "kestrova_external_utils/functions/utf8.hpp"

namespace kestrova::errors {
namespace {

// One row of the message table. arg_count must equal the number of "{}" marks in message, since
// the public constructor's assertion relies on it.
struct KindInfo {
  std::string_view message;
  std::size_t arg_count;
};

// Indexed by ErrorKind; "{}" marks where the next argument goes.
constexpr std::array<KindInfo, kErrorKindCount> kKinds{{
    {"Superowner credentials already exist", 0},
    {"Superowner does not exist", 0},
    {"Invalid superowner credentials", 0},
    {"Owner does not exist", 0},
    {"Owner credentials already exist", 0},
    {"Invalid credentials", 0},
    {"Governance permission denied: {}", 1},
    {"Invalid Command", 0},
    {"Internal system error", 0},
    {"Error saving files", 0},
    {"Error reading files", 0},
    {"Invalid request", 0},
    {"Snapshot rate is not set", 0},
    {"Snapshot is not enabled", 0},
    {"Failed to rollback to the previous state", 0},
    {"Schema not found: {}", 1},
    {"Schema mismatch or definition error", 0},
    {"Some keys belonging to the schema detected", 0},
    {"Schema already enforced", 0},
    {"Sharding is not allowed", 0},
    {"Store {} not found", 1},
    {"Store already exists", 0},
    {"Key not found: {}", 1},
    {"Keyspace {} not found", 1},
    {"Internal volume not found {}", 1},
    {"Keyspace already exists", 0},
    {"Key already exists", 0},
    {"Generic error. {}", 1},
    {"Internal async join runtime error", 0},
    {"Keyspace {} with corresponding pointer does not exist", 1},
    {"Corresponding pointer {} not found", 1},
    {"Corresponding pointer {} has expiration flag", 1},
    {"Value parsing error", 0},
    {"Search Criteria parsing error", 0},
    {"Index value is too large for {}: {} bytes exceeds {} bytes", 3},
    {"Invalid {} identifier: {}", 2},
    {"Recommended to verify operation. Response parsing error", 0},
    {"Key parsing error {}", 1},
    {"Pointing key parsing error {}", 1},
    {"Unable to retrieve value", 0},
    {"Unable to remove the key", 0},
    {"Unable to insert the key", 0},
    {"Unable to insert pointer", 0},
    {"Unable to remove pointer", 0},
    {"Unable to update the value", 0},
    {"Failed to produce a new key", 0},
    {"Timestamp parsing error", 0},
    {"No key provided", 0},
    {"Invalid key range provided", 0},
    {"Memory overflow risk", 0},
}};

// The kind is used as an index without a range check, so rows and enumerators must keep the same
// order. A row left out still compiles: the later ones move up and the last kind gets an empty
// message.
const KindInfo& info(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// Replaces the "{}" marks from left to right with the arguments in order; args must hold at least
// as many entries as there are marks, because the index is not checked. For example, {"age", "70",
// "64"} gives "Index value is too large for age: 70 bytes exceeds 64 bytes".
std::string fill(std::string_view message, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(message.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '{' && i + 1 < message.size() && message[i + 1] == '}') {
      // The argument goes straight to the output and is not scanned again, so a "{}" inside a key
      // or name stays as it is.
      out += args[next++];
      ++i;
    } else {
      out += message[i];
    }
  }
  return out;
}

bool is_debug_escaped(char32_t cp) {
  const CodePointRange* begin = kDebugEscapedRanges;
  const CodePointRange* end = kDebugEscapedRanges + kDebugEscapedRangeCount;
  // Finds the first range that starts after cp, so only the range before it can contain cp. With
  // ranges 5-9 and 20-30, 12 lands on the second; the one before ends at 9, so the answer is
  // false. Landing on the first range means cp lies below them all.
  const CodePointRange* it =
      std::upper_bound(begin, end, cp, [](char32_t value, const CodePointRange& r) { return value < r.first; });
  return it != begin && cp <= (it - 1)->last;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  // Invalid bytes are replaced first, so the loop decodes valid UTF-8 only.
  const std::string valid = functions::to_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t start = i;
    // next_code_point moves i past the character, which is why the loop header has no increment
    // and why start is kept for copying the original bytes.
    const char32_t cp = functions::next_code_point(valid, i);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_debug_escaped(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(valid, start, i - start);
        }
    }
  }
  out += '"';
  return out;
}

// GenericError counts as taking an argument, so even one without detail has to come from
// generic().
CustomError::CustomError(ErrorKind kind) : kind_(kind) { assert(info(kind).arg_count == 0); }

// Does not compare args with the table: each factory must pass as many texts as its message has
// marks, in the order of those marks.
CustomError::CustomError(ErrorKind kind, std::vector<std::string> args, bool has_detail)
    : kind_(kind), args_(std::move(args)), has_detail_(has_detail) {}

CustomError CustomError::governance_permission_denied(std::string reason) {
  return {ErrorKind::GovernancePermissionDenied, {std::move(reason)}, false};
}
CustomError CustomError::schema_not_found(std::string schema_name) {
  return {ErrorKind::SchemaNotFound, {std::move(schema_name)}, false};
}
CustomError CustomError::store_not_found(std::string store_name) {
  return {ErrorKind::StoreNotFound, {std::move(store_name)}, false};
}
CustomError CustomError::key_not_found(std::string key) { return {ErrorKind::KeyNotFound, {std::move(key)}, false}; }
CustomError CustomError::keyspace_not_found(std::string keyspace_name) {
  return {ErrorKind::KeyspaceNotFound, {std::move(keyspace_name)}, false};
}
CustomError CustomError::volume_not_found(std::string volume) {
  return {ErrorKind::VolumeNotFound, {std::move(volume)}, false};
}
// No detail and an empty detail are different values: the first displays as "Generic error. None",
// the second as "Generic error. Some("")", and they compare unequal.
CustomError CustomError::generic(std::optional<std::string> detail) {
  if (!detail) return {ErrorKind::GenericError, {}, false};
  return {ErrorKind::GenericError, {std::move(*detail)}, true};
}
CustomError CustomError::pointer_keyspace_not_found(std::string keyspace_name) {
  return {ErrorKind::PointerKeyspaceNotFound, {std::move(keyspace_name)}, false};
}
CustomError CustomError::pointer_not_found(std::string pointer) {
  return {ErrorKind::PointerNotFound, {std::move(pointer)}, false};
}
CustomError CustomError::pointer_has_expiration(std::string pointer) {
  return {ErrorKind::PointerHasExpiration, {std::move(pointer)}, false};
}
// The sizes become decimal text here, so args() and equality work on strings.
CustomError CustomError::index_value_too_large(std::string index, std::size_t size, std::size_t limit) {
  return {ErrorKind::IndexValueTooLarge, {std::move(index), std::to_string(size), std::to_string(limit)}, false};
}
CustomError CustomError::invalid_identifier(std::string kind, std::string reason) {
  return {ErrorKind::InvalidIdentifier, {std::move(kind), std::move(reason)}, false};
}
CustomError CustomError::key_parsing_error(std::string key) {
  return {ErrorKind::KeyParsingError, {std::move(key)}, false};
}
CustomError CustomError::pointing_key_parsing_error(std::string pointing_key) {
  return {ErrorKind::PointingKeyParsingError, {std::move(pointing_key)}, false};
}

std::string CustomError::to_string() const {
  if (kind_ == ErrorKind::GenericError) {
    // args_[0] exists whenever has_detail_ is set, because generic() sets the two together.
    return has_detail_ ? "Generic error. Some(" + debug_quoted(args_[0]) + ")" : "Generic error. None";
  }
  return fill(info(kind_).message, args_);
}

std::string CustomError::stringify() const {
  // The detail is returned without quotes or escapes; an empty detail therefore gives an empty
  // text, not "Generic error".
  if (kind_ == ErrorKind::GenericError) return has_detail_ ? args_[0] : "Generic error";
  return to_string();
}

}  // namespace kestrova::errors
