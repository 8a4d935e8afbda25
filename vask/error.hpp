// `Error`, the one error type of every fallible engine operation, and `Result<T>`. Variants:
// CollectionNotFound (a tree name), Unsupported (a refused setting or stored state), ReportableBug (an
// internal inconsistency), Io (a platform error) and Corruption (stored data failed a check, with its
// position when known). Plain values; copies may move freely between threads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "vask/io_error.hpp"
#include "vask/ivec.hpp"
#include "vask/pagecache/disk_pointer.hpp"

namespace vask {

class Error {
 public:
  struct CollectionNotFound {
    IVec name;
  };
  struct Unsupported {
    std::string text;
  };
  struct ReportableBug {
    std::string text;
  };
  struct Io {
    IoError error;
  };
  struct Corruption {
    std::optional<pagecache::DiskPtr> at;
  };
  using Variant = std::variant<CollectionNotFound, Unsupported, ReportableBug, Io, Corruption>;

  static Error collection_not_found(IVec name) { return Error(CollectionNotFound{std::move(name)}); }
  static Error unsupported(std::string text) { return Error(Unsupported{std::move(text)}); }
  static Error reportable_bug(std::string text) { return Error(ReportableBug{std::move(text)}); }
  static Error io(IoError error) { return Error(Io{std::move(error)}); }
  static Error corruption(std::optional<pagecache::DiskPtr> at = std::nullopt) { return Error(Corruption{at}); }

  const Variant& variant() const { return value_; }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <typename V>
  const V& as() const {
    return std::get<V>(value_);
  }

  // The shareable copy the fatal-error slot hands out: an Io error becomes a custom error of the same
  // kind whose message is the debug form of the original (the OS code is not carried over).
  Error clone() const;

  std::string display() const;
  std::string debug() const;

  // The platform error this engine error stands for; an Io error yields the very error it holds.
  IoError into_io_error() &&;

 private:
  explicit Error(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> make_unexpected(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace vask
