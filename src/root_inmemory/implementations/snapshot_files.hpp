// The snapshot files of in-memory keyspaces, one file per volume: "<directory>/<store>/<keyspace>/<N>.dat".
// A file is a plain sequence of records (key, 16 bytes big-endian; length n, 8 bytes big-endian; the n
// archived RootItem bytes), with no header, count or checksum, so the file layout alone is the format.
// Everything here is blocking file work: call it from the blocking pool or a test, never from a runtime
// worker. Files are replaced crash-safe (temporary sibling, sync, rename, directory sync), so a reader
// finds either the previous file or the new one, never a cut mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/functions/io_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "src/root_item/aligned_bytes.hpp"
#include "src/root_item/structure.hpp"

namespace kestrova::root_inmemory::implementations::snapshot_impl {

// Bytes before a record's archive: the key and the length.
inline constexpr std::size_t kRecordHeaderBytes = 24;
// Appended to a file that could not be loaded whole, with the Unix second of the load, so that the next
// snapshot of its keyspace writes beside it instead of over it and no later load reads it.
inline constexpr std::string_view kSetAsideMarker = ".unreadable-";

// "{volume}.dat".
std::string volume_file_name(std::uint32_t volume);
// The volume a file name stands for: an optional "+", then one or more decimal digits (leading zeros
// allowed) up to 4294967295, then ".dat"; none for any other name.
std::optional<std::uint32_t> volume_of_file_name(std::string_view name);

// The keyspace's directory below `directory`. The names must already have passed the identifier rule.
std::filesystem::path keyspace_directory(const std::filesystem::path& directory, const std::string& store,
                                         const std::string& keyspace);

// One record as it goes into a file.
void append_record(std::string& out, Key key, std::span<const std::uint8_t> archive);

// Replaces the volume file at `path` with `records` (written through a buffer of DEFAULT_BUFFER_SIZE
// bytes), creating the directory when missing. On failure the previous file stays as it was.
functions::IoResult<void> write_volume_file(const std::filesystem::path& path,
                                            std::span<const std::pair<Key, root_item::AlignedBytes>> records);

// Removes the volume files in the keyspace directory that do not name one of `kept` by its canonical name
// (so neither a volume that left memory nor a second spelling such as "007.dat" of a kept one can bring
// old records back at the next load). Other files stay.
functions::IoResult<void> remove_other_volume_files(const std::filesystem::path& keyspace_dir,
                                                    const std::vector<std::uint32_t>& kept);

// A record read back: its key, its archive as read and the decoded record.
struct LoadedRecord {
  Key key = 0;
  root_item::AlignedBytes archive;
  root_item::RootItem item;
};

// Reads a volume file record by record through an 8192-byte buffer.
class VolumeFileReader {
 public:
  static functions::IoResult<VolumeFileReader> open(const std::filesystem::path& path);
  VolumeFileReader(VolumeFileReader&& other) noexcept;
  VolumeFileReader& operator=(VolumeFileReader&&) = delete;
  VolumeFileReader(const VolumeFileReader&) = delete;
  ~VolumeFileReader();

  // Up to `limit` further records that decode. Records that do not decode are skipped and their keys
  // kept in undecodable(); the decoder logs each. Empty once the file is done.
  std::vector<LoadedRecord> next(std::size_t limit);

  // The file ended inside a record (or reading failed there); the records before it stand.
  bool cut() const { return cut_; }
  const std::vector<Key>& undecodable() const { return undecodable_; }
  bool done() const { return done_; }

 private:
  VolumeFileReader(int fd, std::uint64_t size);
  // Fills `out` from the file; false when the file ends or reading fails first.
  bool read_exact(std::uint8_t* out, std::size_t length);

  int fd_ = -1;
  std::uint64_t remaining_ = 0;  // bytes of the file not yet taken from it
  std::vector<std::uint8_t> buffer_;
  std::size_t buffer_pos_ = 0;
  std::size_t buffer_end_ = 0;
  bool cut_ = false;
  bool done_ = false;
  std::vector<Key> undecodable_;
};

// Renames the file to "<name>.unreadable-<unix second>" in its directory; the new path.
functions::IoResult<std::filesystem::path> set_aside(const std::filesystem::path& path);

// Cuts the existing file at `path` to length 0 and syncs it; a missing file is not created. The error's
// text is the system's.
functions::IoResult<void> empty_file(const std::filesystem::path& path);

}  // namespace kestrova::root_inmemory::implementations::snapshot_impl
