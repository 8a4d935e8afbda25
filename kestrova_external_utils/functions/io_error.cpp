#include "kestrova_external_utils/functions/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kestrova::functions {

std::string os_error_text(int err) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, err);
}

IoError IoError::from_errno(int err, std::string_view context) {
  return IoError{IoErrorKind::Os, err, fmt::format("{}: {}", context, os_error_text(err))};
}

bool IoError::is_not_found() const { return kind == IoErrorKind::Os && os_code == ENOENT; }

}  // namespace kestrova::functions
