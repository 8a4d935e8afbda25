#include "src/monotonic_counter/key_generator.hpp"

#include "kestrova_external_utils/logging/log.hpp"
#include "src/monotonic_counter/monotonic_counter.hpp"

namespace kestrova::monotonic_counter {

Result<OrderedKey> KeyGenerator::get_new_ordered_key(MonotonicCounter& counter, std::uint32_t volume) {
  auto key = counter.next_key(volume);
  if (!key) {
    LOG_ERROR("kestrova_bin::monotonic_counter", "Ordered-key allocation failed: {}", key.error().to_string());
    return std::unexpected(CustomError(ErrorKind::KeyGenerationFailed));
  }
  return OrderedKey{*key, key_bytes(*key)};
}

}  // namespace kestrova::monotonic_counter
