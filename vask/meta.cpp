#include "vask/meta.hpp"

#include <fmt/format.h>

namespace vask {

std::uint64_t Meta::serialized_size() const {
  std::uint64_t size = 0;
  for (const auto& [name, root] : inner) {
    size += serialization::bytes_size(name.size()) + serialization::varint_size(root);
  }
  return size;
}

void Meta::serialize_into(serialization::Output& out) const { serialization::serialize_2tuple_sequence(inner, out); }

Result<Meta> Meta::deserialize(serialization::Input& in) {
  Meta meta;
  serialization::ConsumeSequence<std::pair<IVec, std::uint64_t>> entries(in);
  while (auto entry = entries.next()) {
    if (!*entry) return make_unexpected(entry->error());
    meta.inner.insert_or_assign(std::move((*entry)->first), (*entry)->second);
  }
  in = in.subspan(in.size());
  return meta;
}

std::string Meta::debug() const {
  std::string entries;
  for (const auto& [name, root] : inner) {
    if (!entries.empty()) entries += ", ";
    entries += fmt::format("{}: {}", name.debug(), root);
  }
  return fmt::format("Meta {{ inner: {{{}}} }}", entries);
}

}  // namespace vask
