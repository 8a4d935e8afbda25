/*
 * Writes and reads files that each hold one volume's records as a plain run of frames: a 16-byte
 * key, an 8-byte archive length, both big-endian, then the archive. The writer gathers frames in a
 * buffer and replaces the file atomically; the reader hands back decoded records in batches and
 * remembers whether the file was cut and which keys did not decode. The file name carries the
 * volume number, and the cleanup relies on that to find files of volumes no longer kept. A whole
 * file can also be renamed aside or emptied.
 */
#include "src/root_inmemory/implementations/snapshot_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>

#include "kestrova_external_utils/functions/atomic_file.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"

namespace kestrova::root_inmemory::implementations::snapshot_impl {

namespace {

namespace fs = std::filesystem;
using functions::IoError;
using functions::IoResult;

constexpr std::string_view kExtension = ".dat";
constexpr std::size_t kReadBuffer = 8192;

// Emits the highest byte first: 258 in a width of 8 gives six zero bytes, then 1 and 2.
void put_big_endian(std::string& out, unsigned __int128 value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<char>(static_cast<std::uint8_t>(value >> (8 * i))));
}

// The reverse of put_big_endian: bytes 1, 2 give 1, then 1 * 256 + 2 = 258. The width must not
// exceed the size of T, or the leading bytes are shifted out.
template <typename T>
T get_big_endian(const std::uint8_t* bytes, std::size_t width) {
  T value = 0;
  for (std::size_t i = 0; i < width; ++i) value = static_cast<T>((value << 8) | bytes[i]);
  return value;
}

}  // namespace

std::string volume_file_name(std::uint32_t volume) { return std::to_string(volume) + std::string(kExtension); }

// Accepts more spellings than volume_file_name writes: "+7.dat" and "007.dat" both give 7, which
// is why the cleanup compares names again.
std::optional<std::uint32_t> volume_of_file_name(std::string_view name) {
  if (!name.ends_with(kExtension)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - kExtension.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit value cannot overflow however long the name is;
    // 4294967296 is the first number refused.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

fs::path keyspace_directory(const fs::path& directory, const std::string& store, const std::string& keyspace) {
  return directory / store / keyspace;
}

void append_record(std::string& out, Key key, std::span<const std::uint8_t> archive) {
  put_big_endian(out, key, 16);
  put_big_endian(out, archive.size(), 8);
  out.append(reinterpret_cast<const char*>(archive.data()), archive.size());
}

IoResult<void> write_volume_file(const fs::path& path, std::span<const std::pair<Key, root_item::AlignedBytes>> records) {
  return functions::write_file_atomically(path, [&](const functions::ContentSink& sink) -> IoResult<void> {
    std::string buffer;
    buffer.reserve(static_values_global::DEFAULT_BUFFER_SIZE);
    for (const auto& [key, archive] : records) {
      append_record(buffer, key, archive.bytes());
      // The size is tested after a whole record was added, so a large archive can take the buffer
      // past its reserved size.
      if (buffer.size() < static_values_global::DEFAULT_BUFFER_SIZE) continue;
      if (auto written = sink(buffer); !written) return written;
      buffer.clear();
    }
    return sink(buffer);
  });
}

// Collects the paths first and removes them afterwards, so the directory does not change under the
// iterator. Names that do not parse as a volume file are left alone, among them files renamed by
// set_aside, whose names end in a number instead of the extension.
IoResult<void> remove_other_volume_files(const fs::path& keyspace_dir, const std::vector<std::uint32_t>& kept) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(keyspace_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto volume = volume_of_file_name(name);
    if (!volume || !it->is_regular_file(ec)) continue;
    // With volume 7 kept, "007.dat" is still removed: it stands for the same volume as "7.dat",
    // the only name the writer uses.
    const bool canonical = name == volume_file_name(*volume);
    if (!canonical || std::find(kept.begin(), kept.end(), *volume) == kept.end()) stale.push_back(it->path());
  }
  if (ec) return std::unexpected(IoError::from_errno(ec.value(), "list " + keyspace_dir.string()));
  for (const auto& path : stale) {
    // A file that is already gone gives false without an error code and is accepted.
    if (!fs::remove(path, ec) && ec) return std::unexpected(IoError::from_errno(ec.value(), "remove " + path.string()));
  }
  if (stale.empty()) return {};
  return functions::sync_directory(keyspace_dir);
}

// ---- VolumeFileReader ----

VolumeFileReader::VolumeFileReader(int fd, std::uint64_t size) : fd_(fd), remaining_(size), buffer_(kReadBuffer) {}

// The source's descriptor becomes -1, so only the new owner closes the file.
VolumeFileReader::VolumeFileReader(VolumeFileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      remaining_(other.remaining_),
      buffer_(std::move(other.buffer_)),
      buffer_pos_(other.buffer_pos_),
      buffer_end_(other.buffer_end_),
      cut_(other.cut_),
      done_(other.done_),
      undecodable_(std::move(other.undecodable_)) {}

VolumeFileReader::~VolumeFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<VolumeFileReader> VolumeFileReader::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + path.string()));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err, "stat " + path.string()));
  }
  return VolumeFileReader(fd, static_cast<std::uint64_t>(info.st_size));
}

// Fills all of `length` or returns false at the end of the file or on a read error. A single read
// may give fewer bytes than asked, so the loop goes on until the rest has arrived. It reads from
// the file only once the buffer is used up, which keeps direct and buffered bytes in order.
bool VolumeFileReader::read_exact(std::uint8_t* out, std::size_t length) {
  while (length > 0) {
    if (buffer_pos_ == buffer_end_) {
      // Large reads go straight to their destination; small ones through the buffer.
      const bool direct = length >= buffer_.size();
      std::uint8_t* target = direct ? out : buffer_.data();
      const std::size_t wanted = direct ? length : buffer_.size();
      const ssize_t n = ::read(fd_, target, wanted);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      // Clamped, so a file that grew after it was opened cannot wrap the count below zero.
      remaining_ -= std::min<std::uint64_t>(remaining_, static_cast<std::uint64_t>(n));
      if (direct) {
        out += n;
        length -= static_cast<std::size_t>(n);
        continue;
      }
      buffer_pos_ = 0;
      buffer_end_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(length, buffer_end_ - buffer_pos_);
    std::memcpy(out, buffer_.data() + buffer_pos_, take);
    buffer_pos_ += take;
    out += take;
    length -= take;
  }
  return true;
}

// Returns fewer than `limit` records only once the file is finished, so with a positive limit an
// empty batch marks the end. Undecodable records do not count towards the limit.
std::vector<LoadedRecord> VolumeFileReader::next(std::size_t limit) {
  std::vector<LoadedRecord> records;
  while (!done_ && records.size() < limit) {
    std::uint8_t header[kRecordHeaderBytes];
    if (!read_exact(header, 1)) {  // a clean end falls exactly on a record boundary
      done_ = true;
      break;
    }
    if (!read_exact(header + 1, kRecordHeaderBytes - 1)) {
      cut_ = done_ = true;
      break;
    }
    const Key key = get_big_endian<Key>(header, 16);
    const auto length = get_big_endian<std::uint64_t>(header + 16, 8);
    // A length beyond what the file still holds is a cut record: nothing is reserved for it.
    const std::uint64_t available = remaining_ + (buffer_end_ - buffer_pos_);
    // With 100 bytes unread and 50 in the buffer, a length of 150 is accepted and 151 is a cut.
    root_item::AlignedBytes archive(length <= available ? static_cast<std::size_t>(length) : 0);
    if (length > available || !read_exact(archive.data(), archive.size())) {
      cut_ = done_ = true;
      break;
    }
    auto item = root_item::RootItem::convert_from_bytes_zero_copy(archive);
    if (!item) {
      // The frame was read whole, so the next record starts right here and reading goes on.
      undecodable_.push_back(key);
      continue;
    }
    records.push_back(LoadedRecord{key, std::move(archive), std::move(*item)});
  }
  return records;
}

IoResult<fs::path> set_aside(const fs::path& path) {
  const auto second = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  fs::path target = path;
  target += std::string(kSetAsideMarker) + std::to_string(second);
  std::error_code ec;
  fs::rename(path, target, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value(), "rename " + path.string()));
  // Syncs the directory, since the rename is a change to the directory and not to the file's
  // content.
  if (auto synced = functions::sync_directory(path.parent_path()); !synced) return std::unexpected(synced.error());
  return target;
}

// Opened without O_CREAT, so a missing file is an error and is not created. The sync makes the
// empty state last.
IoResult<void> empty_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + path.string()));
  IoResult<void> result;
  if (::ftruncate(fd, 0) != 0) {
    result = std::unexpected(IoError::from_errno(errno, "truncate " + path.string()));
  } else if (::fsync(fd) != 0) {
    result = std::unexpected(IoError::from_errno(errno, "sync " + path.string()));
  }
  ::close(fd);
  return result;
}

}  // namespace kestrova::root_inmemory::implementations::snapshot_impl
