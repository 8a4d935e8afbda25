// KeyGenerator: how the keyspace roots and the bulk insert take the key of a new record, in numeric and in
// 16-byte big-endian form: a new ordered key from the generator, or the key a client chose. Failures are
// logged and reported as CustomErrors. Thread-safe, as the generator it calls.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"

namespace kestrova::monotonic_counter {

class MonotonicCounter;

struct OrderedKey {
  Key key = 0;
  std::array<std::uint8_t, 16> bytes{};
};

struct KeyGenerator {
  // The client's decimal key text (one optional leading '+', digits only, below 2^128). A text that does
  // not parse is logged with the parser's message and gives "Key parsing error {}" with the text.
  static Result<OrderedKey> get_new_custom_key(std::string_view text);
  // The next ordered key of `volume`; a generator failure gives "Failed to produce a new key".
  static Result<OrderedKey> get_new_ordered_key(MonotonicCounter& counter, std::uint32_t volume);
};

}  // namespace kestrova::monotonic_counter
