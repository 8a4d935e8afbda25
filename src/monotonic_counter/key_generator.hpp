// KeyGenerator: the one operation by which the keyspace roots and the bulk insert take a new ordered key
// for a record, in numeric and in 16-byte big-endian form. Any generator failure is logged and reported
// as KeyGenerationFailed. Thread-safe, as the generator it calls.
#pragma once

#include <array>
#include <cstdint>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"

namespace kestrova::monotonic_counter {

class MonotonicCounter;

struct OrderedKey {
  Key key = 0;
  std::array<std::uint8_t, 16> bytes{};
};

struct KeyGenerator {
  static Result<OrderedKey> get_new_ordered_key(MonotonicCounter& counter, std::uint32_t volume);
};

}  // namespace kestrova::monotonic_counter
