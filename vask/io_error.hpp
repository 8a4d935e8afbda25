// The platform I/O error value of the engine: an error kind plus either the OS error code or a message.
// Every file operation of the engine's file layer returns it; the engine error wraps it as `Io`.
// Plain value type; safe to copy between threads.
#pragma once

#include <expected>
#include <string>

namespace vask {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  Unsupported,
  OutOfMemory,
  Other,
};

std::string_view io_error_kind_name(IoErrorKind kind);

class IoError {
 public:
  // An error reported by the operating system; the kind follows from the code.
  static IoError from_os(int code);
  // An error of the engine's own making with a message.
  static IoError custom(IoErrorKind kind, std::string message);

  IoErrorKind kind() const { return kind_; }
  // The OS error code, or 0 for a custom error.
  int os_code() const { return os_code_; }
  // The device or the quota is full: the same operation may succeed once space is freed.
  bool is_no_space() const;

  // "No such file or directory (os error 2)" for an OS error; the message for a custom one.
  std::string display() const;
  // Os { code: 2, kind: NotFound, message: "No such file or directory" } or
  // Custom { kind: Other, error: "..." }.
  std::string debug() const;

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  int os_code_ = 0;
  std::string message_;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

// The debug form of a text: quoted, with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view text);

}  // namespace vask
