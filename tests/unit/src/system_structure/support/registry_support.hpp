// Shared helpers of the structure-registry tests: a runtime to run coroutines on (file saves need its
// blocking pool), a temporary directory, file helpers and the SHA3-256 digest the structure files carry.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"

namespace kestrova::system_structure::testing {

inline std::unique_ptr<runtime::Runtime> make_runtime() {
  auto created = runtime::Runtime::create(2, 4);
  if (!created) {
    ADD_FAILURE() << created.error();
    std::abort();
  }
  return std::move(*created);
}

// Runs `task` to its end and returns its value; a task that ends without one fails the test.
template <typename T>
T run(runtime::Runtime& runtime, asio::awaitable<T> task) {
  auto result = runtime.block_on(std::move(task));
  if (!result) {
    ADD_FAILURE() << "task ended without a value: " << result.error().message;
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-structure-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A structure file holding `json_text`: its digest, then the text.
inline std::string structure_bytes(const std::string& json_text) { return traits::hash_data(json_text) + json_text; }

}  // namespace kestrova::system_structure::testing
