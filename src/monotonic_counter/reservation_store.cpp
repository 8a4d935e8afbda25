#include "src/monotonic_counter/reservation_store.hpp"

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>

#include <xxhash.h>

#include "kestrova_external_utils/functions/atomic_file.hpp"

namespace kestrova::monotonic_counter {
namespace {

// Entries file layout, all integers little-endian:
//   "KOKS" magic, u32 entry count,
//   per entry: u32 key length, key bytes, u32 value length, value bytes,
//   u32 XXH32 (seed 0) of every byte before it.
constexpr std::string_view kMagic = "KOKS";
constexpr std::uint32_t kMaxField = 1u << 20;  // entries are a few dozen bytes; anything larger is damage

void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  bool u32(std::uint32_t& value) {
    if (bytes_.size() - pos_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<unsigned char>(bytes_[pos_ + i])} << (8 * i);
    pos_ += 4;
    return true;
  }
  bool text(std::string& value) {
    std::uint32_t length = 0;
    if (!u32(length) || length > kMaxField || bytes_.size() - pos_ < length) return false;
    value.assign(bytes_.substr(pos_, length));
    pos_ += length;
    return true;
  }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

IoError corrupt(const std::filesystem::path& path) {
  return IoError::of(functions::IoErrorKind::InvalidData,
                     "ordered-key store file is damaged: " + path.string());
}

IoResult<std::map<std::string, std::string, std::less<>>> decode(std::string_view bytes,
                                                                 const std::filesystem::path& path) {
  if (bytes.size() < kMagic.size() + 8 || !bytes.starts_with(kMagic)) return std::unexpected(corrupt(path));
  const std::string_view body = bytes.substr(0, bytes.size() - 4);
  Cursor checksum(bytes.substr(bytes.size() - 4));
  std::uint32_t stored = 0;
  checksum.u32(stored);
  if (XXH32(body.data(), body.size(), 0) != stored) return std::unexpected(corrupt(path));

  Cursor cursor(body.substr(kMagic.size()));
  std::uint32_t count = 0;
  if (!cursor.u32(count)) return std::unexpected(corrupt(path));
  std::map<std::string, std::string, std::less<>> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string key;
    std::string value;
    if (!cursor.text(key) || !cursor.text(value)) return std::unexpected(corrupt(path));
    entries.insert_or_assign(std::move(key), std::move(value));
  }
  if (!cursor.at_end()) return std::unexpected(corrupt(path));
  return entries;
}

std::string encode(const std::map<std::string, std::string, std::less<>>& entries) {
  std::string out(kMagic);
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& [key, value] : entries) {
    put_u32(out, static_cast<std::uint32_t>(key.size()));
    out += key;
    put_u32(out, static_cast<std::uint32_t>(value.size()));
    out += value;
  }
  put_u32(out, XXH32(out.data(), out.size(), 0));
  return out;
}

}  // namespace

std::filesystem::path FileReservationStore::entries_path(const std::filesystem::path& directory) {
  return directory / "entries";
}

IoResult<std::unique_ptr<FileReservationStore>> FileReservationStore::open(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected(IoError::from_errno(error.value(), "cannot create " + directory.string()));

  const std::filesystem::path path = entries_path(directory);
  std::map<std::string, std::string, std::less<>> entries;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::unexpected(IoError::from_errno(EIO, "cannot read " + path.string()));
    auto decoded = decode(bytes, path);
    if (!decoded) return std::unexpected(decoded.error());
    entries = std::move(*decoded);
  } else if (std::filesystem::exists(path, error)) {
    return std::unexpected(IoError::from_errno(errno ? errno : EIO, "cannot open " + path.string()));
  }
  return std::unique_ptr<FileReservationStore>(new FileReservationStore(directory, std::move(entries)));
}

IoResult<std::optional<std::string>> FileReservationStore::get(std::string_view key) {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{found->second};
}

IoResult<void> FileReservationStore::insert(std::string_view key, std::string_view value) {
  entries_.insert_or_assign(std::string(key), std::string(value));
  dirty_ = true;
  return {};
}

IoResult<void> FileReservationStore::flush() {
  if (!dirty_) return {};
  auto written = functions::write_file_atomically(entries_path(directory_), encode(entries_), 0600);
  if (!written) return written;
  dirty_ = false;
  return {};
}

}  // namespace kestrova::monotonic_counter
