// The argument readers of the configuration commands, over the words of a request's "raw" list (word 0 is
// the command word): a number at position 1, and two keywords at positions 1 and 3 with their values at
// 2 and 4. Pure functions of the words; views returned borrow them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kestrova_external_utils/functions/environment.hpp"

namespace kestrova::raw_operations::conf_ops {

// The word at position 1 as an unsigned 64-bit decimal (an optional "+", then digits only). The error is
// nullopt when there is no such word, else why the word is not such a number.
std::expected<std::uint64_t, std::optional<functions::NumberParseError>> read_number_argument(
    std::span<const std::string> words);

// The values at positions 2 and 4 when `first` stands at position 1 and `second` at position 3 (exact
// bytes) and there are at least five words; nullopt otherwise.
std::optional<std::pair<std::string_view, std::string_view>> read_keyword_pair(std::span<const std::string> words,
                                                                               std::string_view first,
                                                                               std::string_view second);

}  // namespace kestrova::raw_operations::conf_ops
