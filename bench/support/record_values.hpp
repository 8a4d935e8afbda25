// The records the benchmarks store: JSON objects of a fixed length with a unique "id" member, shaped like
// a user profile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrova::bench {

// A JSON object of exactly `bytes` bytes (at least about 110) whose "id" is `i`.
inline std::string record_value(std::uint64_t i, std::size_t bytes = 300) {
  std::string text = R"({"id":)" + std::to_string(i) + R"(,"name":"user-)" + std::to_string(i) + R"(","email":"user-)" +
                     std::to_string(i) + R"(@example.com","n":0,"tags":["alpha","beta"],"bio":")";
  text.append(bytes - text.size() - 2, 'x');
  text += "\"}";
  return text;
}

}  // namespace kestrova::bench
