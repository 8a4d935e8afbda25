/*
 * Pairs a parsed or newly allocated key with its big-endian bytes, and logs a failure here before
 * turning it into the caller's error.
 */
#include "src/monotonic_counter/key_generator.hpp"

#include "kestrova_external_utils/logging/log.hpp"
#include "src/monotonic_counter/monotonic_counter.hpp"

namespace kestrova::monotonic_counter {
namespace {

constexpr std::string_view kLogTarget = "kestrova_bin::monotonic_counter";

}  // namespace

Result<OrderedKey> KeyGenerator::get_new_custom_key(std::string_view text) {
  auto key = parse_decimal_key(text);
  if (!key) {
    LOG_ERROR(kLogTarget, "{}", key.error());
    return std::unexpected(CustomError::key_parsing_error(std::string(text)));
  }
  return OrderedKey{*key, key_bytes(*key)};
}

Result<OrderedKey> KeyGenerator::get_new_ordered_key(MonotonicCounter& counter, std::uint32_t volume) {
  auto key = counter.next_key(volume);
  if (!key) {
    LOG_ERROR(kLogTarget, "Ordered-key allocation failed: {}", key.error().to_string());
    // The generator's reason stays in the log; the caller learns only that no key was produced.
    return std::unexpected(CustomError(ErrorKind::KeyGenerationFailed));
  }
  return OrderedKey{*key, key_bytes(*key)};
}

}  // namespace kestrova::monotonic_counter
