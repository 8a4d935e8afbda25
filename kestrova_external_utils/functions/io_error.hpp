// The I/O error value of file-level operations (settings files, machine id, crash-safe saves): a kind and
// a message text. Callers match the digest failure by its text and otherwise only log the text.
// Plain owned data; safe to copy and move between threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kestrova::functions {

enum class IoErrorKind {
  Os,             // a failed system call; os_code holds errno
  UnexpectedEof,  // the file ended before a fixed-size field
  WriteZero,      // a write accepted no bytes
  InvalidData,    // the bytes are there but are not the expected record
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_code = 0;
  std::string message;

  // "<context>: <system text> (os error N)".
  static IoError from_errno(int err, std::string_view context);
  static IoError of(IoErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

  bool is_not_found() const;
  const std::string& to_string() const { return message; }
};

// "<system text> (os error N)": how a failed system call is shown where no context goes with it.
std::string os_error_text(int err);

template <typename T>
using IoResult = std::expected<T, IoError>;

}  // namespace kestrova::functions
