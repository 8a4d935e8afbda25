/*
 * Converts a RootItem to and from its archived bytes by delegating to the archive writer and
 * reader, turning their text errors into a logged ValueParsingError. The plain-vector and span
 * versions wrap the zero-copy ones and add one copy each.
 */
#include "src/root_item/structure.hpp"

#include "kestrova_external_utils/logging/log.hpp"
#include "src/root_item/archive.hpp"

namespace kestrova::root_item {
namespace {

std::unexpected<CustomError> value_parsing_error(std::string_view description) {
  LOG_ERROR(archive::kLogTarget, "{}", description);
  return std::unexpected(CustomError(ErrorKind::ValueParsingError));
}

}  // namespace

Result<std::vector<std::uint8_t>> RootItem::convert_to_bytes() const {
  auto archive = convert_to_bytes_zero_copy();
  if (!archive) return std::unexpected(archive.error());
  // Copies because the aligned buffer cannot be handed over as a std::vector.
  return std::vector<std::uint8_t>(archive->data(), archive->data() + archive->size());
}

Result<AlignedBytes> RootItem::convert_to_bytes_zero_copy() const {
  auto archive = archive::write_archive(*this);
  if (!archive) return value_parsing_error(archive.error());
  // Moves the buffer out of the local result, so its bytes are not duplicated.
  return std::move(*archive);
}

Result<RootItem> RootItem::convert_from_bytes(std::span<const std::uint8_t> bytes) {
  // Bytes from the engine carry no alignment guarantee.
  return convert_from_bytes_zero_copy(AlignedBytes::copy_of(bytes));
}

Result<RootItem> RootItem::convert_from_bytes_zero_copy(const AlignedBytes& bytes) {
  auto item = archive::read_archive(bytes.bytes());
  if (!item) return value_parsing_error(item.error());
  return std::move(*item);
}

}  // namespace kestrova::root_item
