// The archive writer and the validating reader behind RootItem's conversions. Internal to root_item:
// other modules go through RootItem and root_item/functions.hpp. Both are pure functions; the writer keeps
// its table scratch space in a per-thread arena.
#pragma once

#include <span>
#include <string>

#include "src/root_item/aligned_bytes.hpp"
#include "src/root_item/structure.hpp"

namespace kestrova::root_item::archive {

inline constexpr std::string_view kLogTarget = "kestrova_bin::root_item";

// The archive of `item`, or the writer's description of why it cannot be archived.
std::expected<AlignedBytes, std::string> write_archive(const RootItem& item);

// Validates `bytes` (a 16-aligned archive) and rebuilds the record, or the validator's description of the
// first rule the bytes break.
std::expected<RootItem, std::string> read_archive(std::span<const std::uint8_t> bytes);

}  // namespace kestrova::root_item::archive
