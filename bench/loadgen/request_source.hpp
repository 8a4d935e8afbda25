// RequestSource: the request line the load generator sends as request number n. Either fixed lines sent
// round-robin, or a template whose placeholders vary per request, so a run can write distinct records
// and read a working set far larger than one key:
//   {n}    the request number, zero-padded to 10 digits (a fixed width keeps every line the same size)
//   {n%M}  the request number modulo M (M from 1 to 10^10), zero-padded to 10 digits
//   {key}  a line of the key file; consecutive numbers are scattered over the whole file, and every key
//          is taken once in each run of as many numbers as there are keys
// Header-only and pure so it can be tested without the tool; const methods are safe from any thread.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bench/loadgen/options.hpp"

namespace kestrova::bench {

class RequestSource {
 public:
  // Fixed lines, each ending in a line feed; `lines` is not empty.
  static RequestSource from_lines(std::vector<std::string> lines) {
    RequestSource source;
    source.lines_ = std::move(lines);
    return source;
  }

  // A template line (no line feed) and the keys that {key} draws from.
  static std::expected<RequestSource, std::string> from_template(std::string_view text, std::vector<std::string> keys) {
    RequestSource source;
    std::size_t literal_start = 0;
    for (std::size_t at = 0; at < text.size();) {
      const auto placeholder = parse_placeholder(text.substr(at));
      if (!placeholder) {
        ++at;
        continue;
      }
      source.parts_.emplace_back(std::string(text.substr(literal_start, at - literal_start)));
      source.parts_.push_back(placeholder->first);
      at += placeholder->second;
      literal_start = at;
    }
    source.parts_.emplace_back(std::string(text.substr(literal_start)));
    source.parts_.emplace_back(std::string("\n"));
    const bool wants_keys = std::ranges::any_of(source.parts_, [](const Part& part) {
      return std::holds_alternative<KeyPart>(part);
    });
    if (wants_keys && keys.empty()) return std::unexpected(std::string("the template takes {key}: give --keys"));
    source.keys_ = std::move(keys);
    return source;
  }

  // Appends request number `n`, line feed included, to `out`.
  void append(std::uint64_t n, std::string& out) const {
    if (!lines_.empty()) {
      out += lines_[n % lines_.size()];
      return;
    }
    for (const auto& part : parts_) {
      if (const auto* literal = std::get_if<std::string>(&part)) {
        out += *literal;
      } else if (const auto* number = std::get_if<NumberPart>(&part)) {
        append_padded(number->modulus == 0 ? n : n % number->modulus, out);
      } else {
        out += keys_[scatter(n, keys_.size())];
      }
    }
  }

  // The index that request number `n` takes among `count` keys: n times a prime above any key count, so
  // each run of `count` consecutive numbers visits every index once, in an order that defeats locality.
  static std::size_t scatter(std::uint64_t n, std::size_t count) {
    constexpr unsigned __int128 kPrime = 2'147'483'647;  // 2^31 - 1, coprime with every count below it
    return static_cast<std::size_t>((static_cast<unsigned __int128>(n) * kPrime) % count);
  }

 private:
  struct NumberPart {
    std::uint64_t modulus = 0;  // 0: the number itself
  };
  struct KeyPart {};
  using Part = std::variant<std::string, NumberPart, KeyPart>;

  static constexpr std::uint64_t kMaxModulus = 10'000'000'000;

  // The placeholder at the start of `text` and its length, or nothing when `text` does not start with one.
  static std::optional<std::pair<Part, std::size_t>> parse_placeholder(std::string_view text) {
    if (text.starts_with("{n}")) return std::pair<Part, std::size_t>{NumberPart{}, 3};
    // g++ 12 takes the variant's inactive storage, moved into the result, for read uninitialised (a false
    // positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    if (text.starts_with("{key}")) return std::pair<Part, std::size_t>{KeyPart{}, 5};
#pragma GCC diagnostic pop
    if (!text.starts_with("{n%")) return std::nullopt;
    const std::size_t close = text.find('}');
    if (close == std::string_view::npos) return std::nullopt;
    const auto modulus = detail::parse_count("{n%M}", text.substr(3, close - 3), 1, kMaxModulus);
    if (!modulus) return std::nullopt;
    return std::pair<Part, std::size_t>{NumberPart{*modulus}, close + 1};
  }

  static void append_padded(std::uint64_t value, std::string& out) {
    char digits[20];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    const auto length = static_cast<std::size_t>(end - digits);
    if (length < 10) out.append(10 - length, '0');
    out.append(digits, length);
  }

  std::vector<std::string> lines_;
  std::vector<Part> parts_;
  std::vector<std::string> keys_;
};

// The request source the options ask for: --line, --file, or --template with its --keys.
inline std::expected<RequestSource, std::string> load_request_source(const LoadgenOptions& options) {
  if (!options.template_file) {
    auto lines = load_request_lines(options);
    if (!lines) return std::unexpected(lines.error());
    return RequestSource::from_lines(std::move(*lines));
  }
  auto templates = load_lines_of(*options.template_file);
  if (!templates) return std::unexpected(templates.error());
  if (templates->size() != 1) {
    return std::unexpected("\"" + *options.template_file + "\" must hold exactly one template line");
  }
  std::vector<std::string> keys;
  if (options.keys_file) {
    auto lines = load_lines_of(*options.keys_file);
    if (!lines) return std::unexpected(lines.error());
    keys = std::move(*lines);
  }
  return RequestSource::from_template(templates->front(), std::move(keys));
}

}  // namespace kestrova::bench
