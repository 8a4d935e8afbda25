/*
 * Builds I/O error values and turns them into text. An error is either an OS error with a nonzero
 * code or a custom one with code 0, and display() and debug() choose their format by that code
 * alone. The kind of an OS error is derived once, when it is built.
 */
#include "vask/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vask {
namespace {

IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so a separate case for it would not
    // compile.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    // ENOSPC and EDQUOT end up here as Other, so a full device has to be recognised by
    // is_no_space(), not by kind.
    default: return IoErrorKind::Other;
  }
}

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators.
  return "Other";
}

bool IoError::is_no_space() const { return os_code_ == ENOSPC || os_code_ == EDQUOT; }

IoError IoError::from_os(int code) {
  IoError error;
  error.kind_ = kind_of_errno(code);
  error.os_code_ = code;
  error.message_ = std::strerror(code);
  return error;
}

// The code stays 0, which marks the error as custom.
IoError IoError::custom(IoErrorKind kind, std::string message) {
  IoError error;
  error.kind_ = kind;
  error.message_ = std::move(message);
  return error;
}

std::string IoError::display() const {
  if (os_code_ != 0) return fmt::format("{} (os error {})", message_, os_code_);
  return message_;
}

std::string IoError::debug() const {
  if (os_code_ != 0) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", os_code_, io_error_kind_name(kind_),
                       debug_quote(message_));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_), debug_quote(message_));
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // escaped as control characters; with it, UTF-8 text passes through unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vask
