// The code point ranges that a text's debug form writes as "\u{...}" (see CustomError's display form).
// Generated data, sorted and non-overlapping, searched by binary search.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrova::errors {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

extern const CodePointRange kDebugEscapedRanges[];
extern const std::size_t kDebugEscapedRangeCount;

}  // namespace kestrova::errors
