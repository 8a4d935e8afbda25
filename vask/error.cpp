/*
 * Renders an engine error as text and converts it to a platform I/O error. display(), debug() and
 * into_io_error() visit the variant and pick a branch by its type, with the final else standing
 * for Corruption. The debug text also feeds the conversions: clone() stores an I/O error's debug
 * form as its new message, and into_io_error() embeds the debug form of a corruption.
 */
#include "vask/error.hpp"

#include <fmt/format.h>

namespace vask {
namespace {

constexpr std::string_view kIssueTracker = "the Kestrova issue tracker";

std::string corruption_debug(const Error::Corruption& c) {
  return fmt::format("Corruption {{ at: {}, bt: () }}", c.at ? fmt::format("Some({})", c.at->debug()) : "None");
}

}  // namespace

// An OS error with code 2 comes back as a custom NotFound error whose os_code() is 0. Since
// is_no_space() tests that code, it answers false on a clone even when the original was ENOSPC.
// Other variants are copied whole.
Error Error::clone() const {
  if (const auto* io_error = std::get_if<Io>(&value_)) {
    return Error::io(IoError::custom(io_error->error.kind(), io_error->error.debug()));
  }
  return *this;
}

std::string Error::display() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, CollectionNotFound>) {
          return fmt::format("Collection {} does not exist", v.name.debug());
        } else if constexpr (std::is_same_v<V, Unsupported>) {
          return fmt::format("Unsupported: {}", v.text);
        } else if constexpr (std::is_same_v<V, ReportableBug>) {
          return fmt::format("Unexpected bug has happened: {}. PLEASE REPORT THIS BUG!", v.text);
        } else if constexpr (std::is_same_v<V, Io>) {
          return fmt::format("IO error: {}", v.error.display());
        } else {
          return fmt::format("Read corrupted data at file offset {} backtrace ()",
                             v.at ? fmt::format("Some({})", v.at->debug()) : std::string("None"));
        }
      },
      value_);
}

std::string Error::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, CollectionNotFound>) {
          return fmt::format("CollectionNotFound({})", v.name.debug());
        } else if constexpr (std::is_same_v<V, Unsupported>) {
          return fmt::format("Unsupported({})", debug_quote(v.text));
        } else if constexpr (std::is_same_v<V, ReportableBug>) {
          return fmt::format("ReportableBug({})", debug_quote(v.text));
        } else if constexpr (std::is_same_v<V, Io>) {
          return fmt::format("Io({})", v.error.debug());
        } else {
          return corruption_debug(v);
        }
      },
      value_);
}

IoError Error::into_io_error() && {
  const std::string self_debug = debug();
  return std::visit(
      [&](auto& v) -> IoError {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, CollectionNotFound>) {
          return IoError::custom(IoErrorKind::NotFound, fmt::format("collection not found: {}", v.name.debug()));
        } else if constexpr (std::is_same_v<V, Unsupported>) {
          return IoError::custom(IoErrorKind::InvalidInput,
                                 fmt::format("operation not supported: {}", debug_quote(v.text)));
        } else if constexpr (std::is_same_v<V, ReportableBug>) {
          return IoError::custom(IoErrorKind::Other, fmt::format("unexpected bug! please report this bug at <{}>: {}",
                                                                 kIssueTracker, debug_quote(v.text)));
        } else if constexpr (std::is_same_v<V, Io>) {
          // Hands over the held error with its OS code intact, which leaves this Error moved-from;
          // hence the rvalue-only call.
          return std::move(v.error);
        } else {
          // Nothing here uses v, so an alternative added to the variant without its own branch
          // would still compile and be reported as InvalidData.
          return IoError::custom(IoErrorKind::InvalidData, fmt::format("corruption encountered: {}", self_debug));
        }
      },
      value_);
}

}  // namespace vask
