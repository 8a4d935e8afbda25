// libFuzzer target for timestamp recognition and parsing: any text, parsed through the table or with any
// row's format description, must give an instant or TimestampParsingError without a bad read, and a
// recognised instant must be stable when parsed twice.
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/timestamps_static/timestamps.hpp"
#include "src/time_parser/functions.hpp"

namespace functions = kestrova::time_parser::functions;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrova::logging::set_sink([](kestrova::logging::Level, std::string_view, std::string) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto first = functions::get_regular_timestamp(text);
  if (first != functions::get_regular_timestamp(text)) std::abort();
  for (const auto& row : kestrova::timestamps_static::TIMESTAMPS_REG_EXP()) {
    (void)functions::parse_timestamps(text, row.format);
  }
  const std::size_t half = size / 2;
  const std::vector<nlohmann::json> range{text.substr(0, half), nullptr, text.substr(half)};
  (void)functions::get_range_timestamps(range);
  return 0;
}
