// libFuzzer target for the archive validator and the direct reads. Any input must be refused or rebuilt
// without a bad read; a rebuilt record must archive again and read back equal, and the direct
// depending-keys lookup on that fresh archive must agree with the record.
// Start with `--write-seeds=DIR` to write a seed corpus of well-formed archives and exit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/root_item/functions.hpp"
#include "src/root_item/structure.hpp"

using kestrova::Key;
using kestrova::root_item::RootItem;
namespace functions = kestrova::root_item::functions;

namespace {

void write_seed(const std::string& dir, int number, const RootItem& item) {
  const auto bytes = item.convert_to_bytes();
  if (!bytes) std::abort();
  const std::string path = dir + "/seed_" + std::to_string(number);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  std::fwrite(bytes->data(), 1, bytes->size(), file);
  std::fclose(file);
}

void write_seeds(const std::string& dir) {
  RootItem small;
  small.value = "{}";
  write_seed(dir, 0, small);
  RootItem rich;
  rich.expiration_time = 77;
  rich.schema = "schema name of some length";
  rich.value = R"({"a":"caf\u00e9","b":[1,2,3]})";
  rich.pointers.emplace();
  rich.depending_keys.emplace();
  rich.timestamps.emplace();
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    rich.pointers->emplace("pointer_" + n, std::pair{i % 2 ? "ks" : "keyspace_long_" + n, Key(i) << 70});
    auto& keys = (*rich.depending_keys)[i % 3 ? "ks" + n : "a longer keyspace " + n];
    for (int k = 0; k <= i % 4; ++k) keys.insert(Key(k * 31 + i));
    rich.timestamps->emplace("t" + n, -i);
    if (i == 2) write_seed(dir, 1, rich);
  }
  write_seed(dir, 2, rich);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp((*argv)[i], "--write-seeds=", 14) == 0) {
      write_seeds((*argv)[i] + 14);
      std::exit(0);
    }
  }
  kestrova::logging::set_sink([](kestrova::logging::Level, std::string_view, std::string) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)functions::read_expiration_time(bytes);
  (void)functions::find_depending_keys(bytes, "ks1");
  const auto item = RootItem::convert_from_bytes(bytes);
  if (!item) return 0;
  const auto again = item->convert_to_bytes();
  if (!again) std::abort();
  const auto back = RootItem::convert_from_bytes(*again);
  if (!back || !(*back == *item)) std::abort();
  if (item->depending_keys) {
    for (const auto& [keyspace, keys] : *item->depending_keys) {
      const auto found = functions::find_depending_keys(*again, keyspace);
      if (!found || *found != std::vector<Key>(keys.begin(), keys.end())) std::abort();
    }
  }
  return 0;
}
