/*
 * Rebuilds the page table when the database opens: the newest snapshot file is decoded, log
 * messages from its stable lsn on are replayed over it, and the result is stored again if the
 * stable lsn moved. The rest of recovery follows from that result: old snapshots, torn segments
 * and orphaned blobs are cleared only after the new table is on disk. A second path stores a table
 * that a caller has encoded piece by piece while the database runs. Both paths share one byte
 * layout, in which a page's id is its position, and one crash-safe way of storing it.
 */
#include "vask/pagecache/snapshot.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "vask/crc32.hpp"
#include "vask/fatal.hpp"
#include "vask/log.hpp"
#include "vask/pagecache/blob_io.hpp"
#include "vask/pagecache/compression.hpp"
#include "vask/pagecache/iterator.hpp"
#include "vask/pagecache/parallel_io.hpp"
#include "vask/text.hpp"

namespace vask::pagecache {
namespace {

constexpr std::string_view kTarget = "vask::pagecache::snapshot";
// Shared by store_snapshot, which writes under this suffix, and list_snapshots, which recognises
// an interrupted write by it.
constexpr std::string_view kGenerating = ".generating";

std::unexpected<Error> io_error(IoError error) { return make_unexpected(Error::io(std::move(error))); }

// The error itself is built without the message, so the log is the one place where the cause can
// be read.
std::unexpected<Error> corruption(std::string_view message) {
  VASK_ERROR(kTarget, "{}", message);
  return make_unexpected(Error::corruption());
}

// Must equal the bytes write_fragment produces: 8 for the lsn, then the pointer, then the varint.
// Buffers are allocated from this sum before anything is written, so a field added in one place
// has to be added in the other.
std::uint64_t fragment_size(const Fragment& f) {
  return 8 + f.pointer.serialized_size() + serialization::varint_size(f.size);
}

void write_fragment(const Fragment& f, serialization::Output& out) {
  serialization::write_i64_le(f.lsn, out);
  f.pointer.serialize_into(out);
  serialization::write_varint(f.size, out);
}

// Reads the fields in the order write_fragment wrote them, and moves `in` past them so that the
// next fragment can follow directly.
Result<Fragment> read_fragment(serialization::Input& in) {
  auto lsn = serialization::read_i64_le(in);
  if (!lsn) return make_unexpected(lsn.error());
  auto pointer = DiskPtr::deserialize(in);
  if (!pointer) return make_unexpected(pointer.error());
  auto size = serialization::read_varint(in);
  if (!size) return make_unexpected(size.error());
  return Fragment{*lsn, *pointer, *size};
}

// Accepts just what snapshot_file_name prints: 16 digits, upper case. Lower-case digits are
// refused.
bool is_hex_digits(std::string_view text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

// Sorted snapshot files, and leftovers of interrupted writes.
struct Listing {
  // Ascending by name, so the last one has the highest stable lsn.
  std::vector<std::filesystem::path> snapshots;
  std::vector<std::filesystem::path> leftovers;
};

Result<Listing> list_snapshots(const RunningConfig& config) {
  auto files = config.get_snapshot_files();
  if (!files) return make_unexpected(files.error());
  Listing listing;
  for (auto& path : *files) {
    const std::string name = text::lossy_utf8(path.filename().string());
    // The prefix "snap." takes 5 characters and the lsn 16, so a finished snapshot has a name of
    // 21. A leftover has the 11 characters of ".generating" after that, 32 in all.
    if (name.size() == 5 + 16 && is_hex_digits(std::string_view(name).substr(5))) {
      listing.snapshots.push_back(std::move(path));
    } else if (name.ends_with(kGenerating) && is_hex_digits(std::string_view(name).substr(5, name.size() - 5 - kGenerating.size()))) {
      listing.leftovers.push_back(std::move(path));
    }
  }
  // Text order equals lsn order here because the digits are zero-padded to a fixed width.
  // read_snapshot_or_default relies on this when it takes the last entry.
  std::sort(listing.snapshots.begin(), listing.snapshots.end());
  return listing;
}

// Undoes store_snapshot. The file is the data, then 8 bytes with the data's length before
// compression, then 4 bytes of crc. The crc is checked before decompression or decoding sees the
// data.
Result<Snapshot> read_snapshot_file(const RunningConfig& config, const std::filesystem::path& path) {
  const Inner& inner = *config;
  auto file = inner.file_system->open(path, fs::OpenOptions{.read = true});
  if (!file) return io_error(file.error());
  auto metadata = (*file)->metadata();
  if (!metadata) return io_error(metadata.error());
  std::vector<std::uint8_t> bytes(metadata->size);
  if (auto read = pread_exact(**file, bytes, 0); !read) return io_error(read.error());
  // The trailer alone takes 12 bytes, so a file this short holds no data, and the subtraction
  // below would wrap for anything under 12.
  if (bytes.size() <= 12) {
    VASK_WARN(kTarget, "empty/corrupt snapshot file found");
    return make_unexpected(Error::corruption());
  }
  const std::size_t data_len = bytes.size() - 12;
  const std::span<const std::uint8_t> data(bytes.data(), data_len);
  const auto stored_len = static_cast<std::uint64_t>(serialization::load_i64_le(bytes.data() + data_len));
  // Computed over the bytes as stored, so with compression on it covers the compressed form,
  // matching the order of steps in store_snapshot.
  if (crc32(data) != serialization::load_u32_le(bytes.data() + data_len + 8)) {
    VASK_WARN(kTarget, "corrupt snapshot file found, crc does not match expected");
    return make_unexpected(Error::corruption());
  }
  std::vector<std::uint8_t> plain;
  if (inner.use_compression) {
    // The stored length framed the data when it was compressed; the compressed form carries no frame.
    std::vector<std::uint8_t> framed(serialization::varint_size(stored_len));
    serialization::Output out(framed);
    serialization::write_varint(stored_len, out);
    framed.insert(framed.end(), data.begin(), data.end());
    auto decompressed = maybe_decompress(framed);
    // The length from the trailer serves twice: as the frame the decompressor expects, and as a
    // check on what comes out.
    if (!decompressed || decompressed->size() != stored_len) return corruption("snapshot data does not decompress");
    plain = std::move(*decompressed);
  } else {
    plain.assign(data.begin(), data.end());
  }
  serialization::Input in(plain);
  return Snapshot::deserialize(in);
}

// Stores an encoded snapshot under the name of its stable lsn, crash-safe: a ".generating" sibling is
// written and synced, then renamed, and the directory synced before anything else happens. Without
// `create_directory` a missing directory fails the store instead of being made again.
Result<void> store_snapshot(const RunningConfig& config, Lsn stable_lsn, std::vector<std::uint8_t> encoded,
                            bool create_directory) {
  const Inner& inner = *config;
  // Taken before `encoded` is compressed or moved from; read_snapshot_file needs the plain length
  // to rebuild the frame.
  const std::uint64_t plain_len = encoded.size();
  std::vector<std::uint8_t> data;
  if (inner.use_compression) {
    const IVec compressed = compress(encoded, inner.compression_factor);
    data.assign(compressed.bytes().begin(), compressed.bytes().end());
  } else {
    data = std::move(encoded);
  }
  const std::uint32_t crc = crc32(data);
  // Room for the trailer, which goes after the crc is taken, so the crc does not cover it. With
  // 1000 bytes of data the file has 1012: the length at 1000 and the crc at 1008.
  data.resize(data.size() + 12);
  serialization::Output trailer(data.data() + data.size() - 12, 12);
  serialization::write_i64_le(static_cast<std::int64_t>(plain_len), trailer);
  serialization::write_u32_le(crc, trailer);

  const std::filesystem::path directory = inner.get_path();
  if (create_directory) {
    if (auto created = inner.file_system->create_dir_all(directory); !created) return io_error(created.error());
  }
  const std::filesystem::path final_path = directory / snapshot_file_name(stable_lsn);
  // A sibling in the same directory keeps the rename within one file system.
  const std::filesystem::path generating = final_path.string() + std::string(kGenerating);
  {
    // Truncating matters when an earlier attempt at the same lsn was interrupted: a longer
    // leftover would otherwise keep its old tail behind the new trailer, and the reader finds the
    // trailer from the end of the file.
    auto file = inner.file_system->open(generating, fs::OpenOptions{.write = true, .create = true, .truncate = true});
    if (!file) return io_error(file.error());
    if (auto written = pwrite_all(**file, data, 0); !written) return io_error(written.error());
    // The contents must be durable before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (auto synced = (*file)->sync_all(); !synced) return io_error(synced.error());
  }
  VASK_TRACE(kTarget, "wrote snapshot to {}", generating.string());
  if (auto renamed = inner.file_system->rename(generating, final_path); !renamed) return io_error(renamed.error());
  // The new name must be durable before the old snapshot goes, or a crash could leave neither.
  if (auto synced = inner.file_system->sync_dir(directory); !synced) return io_error(synced.error());
  VASK_TRACE(kTarget, "renamed snapshot to {}", final_path.string());
  return {};
}

// Encodes a whole table held in memory, in a buffer sized exactly by serialized_size. Used during
// recovery, where the directory may still have to be made.
Result<void> write_snapshot(const RunningConfig& config, const Snapshot& snapshot) {
  VASK_TRACE(kTarget, "writing snapshot {}", snapshot.debug());
  std::vector<std::uint8_t> encoded(snapshot.serialized_size());
  serialization::Output out(encoded);
  snapshot.serialize_into(out);
  return store_snapshot(config, snapshot.stable_lsn.value_or(0), std::move(encoded), true);
}

// Removes every snapshot but `keep` and every leftover of an interrupted write.
Result<void> remove_other_snapshots(const RunningConfig& config, const std::string& keep) {
  auto listing = list_snapshots(config);
  if (!listing) return make_unexpected(listing.error());
  std::vector<std::filesystem::path> doomed = std::move(listing->leftovers);
  for (auto& path : listing->snapshots) {
    if (path.filename().string() != keep) doomed.push_back(std::move(path));
  }
  for (const auto& path : doomed) {
    VASK_DEBUG(kTarget, "removing old snapshot file {}", path.string());
    // A failed removal is tolerated. A snapshot with a lower lsn sorts before the kept one, so the
    // next start still reads the kept one and tries the removal again.
    if (auto removed = config->file_system->remove_file(path); !removed) {
      VASK_WARN(kTarget, "failed to remove old snapshot file, maybe snapshot race? {}", path.string());
    }
  }
  return {};
}

// Deletes blob files that no page state names: a replaced blob whose removal was still deferred when the
// process ended. Blobs at or above the stable lsn are gc_blobs' business.
Result<void> remove_unreferenced_blobs(const RunningConfig& config, const Snapshot& snapshot) {
  const Inner& inner = *config;
  // Blob files are named by lsn in decimal, so the lsn in a pointer is enough to match a page's
  // base or fragment with its file.
  std::set<Lsn> named;
  for (const PageState& state : snapshot.pt) {
    if (const auto* present = std::get_if<PageState::Present>(&state.value)) {
      if (present->base.pointer.is_blob()) named.insert(present->base.pointer.blob_lsn);
      for (const Fragment& frag : present->frags) {
        if (frag.pointer.is_blob()) named.insert(frag.pointer.blob_lsn);
      }
    }
  }
  auto entries = inner.file_system->list_dir(inner.get_path() / "blobs");
  if (!entries) return io_error(entries.error());
  const Lsn stable = snapshot.stable_lsn.value_or(0);
  for (const auto& entry : *entries) {
    const auto lsn = text::parse_i64(text::lossy_utf8(entry.filename().string()));
    // Names that do not parse as a number are left alone. With a stable lsn of 5000, blob 4000 is
    // removed if no page names it, while blob 6000 stays whether named or not.
    if (!lsn || *lsn >= stable || named.contains(*lsn)) continue;
    VASK_DEBUG(kTarget, "removing blob {} that no page names", *lsn);
    if (auto removed = inner.file_system->remove_file(entry); !removed) return io_error(removed.error());
  }
  return {};
}

}  // namespace

std::string Fragment::debug() const { return fmt::format("({}, {}, {})", lsn, pointer.debug(), size); }

// Must agree byte for byte with serialize_into. A page with a base and two fragments takes 1 count
// byte plus three fragment sizes; a freed page or a gap takes 1 + 8 bytes plus its pointer.
std::uint64_t PageState::serialized_size() const {
  if (const auto* present = std::get_if<Present>(&value)) {
    std::uint64_t total = 1 + fragment_size(present->base);
    for (const Fragment& f : present->frags) total += fragment_size(f);
    return total;
  }
  const Free gap{};
  const Free& free = std::holds_alternative<Free>(value) ? std::get<Free>(value) : gap;
  return 1 + 8 + free.pointer.serialized_size();
}

// Writes at the front of `out` and leaves `out` starting just behind the written bytes, so states
// can be written one after another. The caller must have provided at least serialized_size bytes.
void PageState::serialize_into(serialization::Output& out) const {
  if (const auto* present = std::get_if<Present>(&value)) {
    if (present->frags.size() > kMaxFrags) fatal(fmt::format("tried to serialize {}", debug()));
    // The count includes the base, so a present page never stores 0: a base alone gives 1, a base
    // with two fragments gives 3. That leaves 0 free to mark a freed page.
    out[0] = static_cast<std::uint8_t>(present->frags.size() + 1);
    out = out.subspan(1);
    write_fragment(present->base, out);
    for (const Fragment& f : present->frags) write_fragment(f, out);
    return;
  }
  // A gap is stored as a page freed at lsn -1 without a message.
  const Free gap{};
  const Free& free = std::holds_alternative<Free>(value) ? std::get<Free>(value) : gap;
  out[0] = 0;
  out = out.subspan(1);
  serialization::write_i64_le(free.lsn, out);
  free.pointer.serialize_into(out);
}

// Consumes one state from the front of `in`. It yields Present or Free but never Uninitialized,
// because a gap was stored as Free.
Result<PageState> PageState::deserialize(serialization::Input& in) {
  if (in.empty()) return make_unexpected(Error::corruption());
  const std::uint8_t count = in[0];
  in = in.subspan(1);
  if (count == 0) {
    auto lsn = serialization::read_i64_le(in);
    if (!lsn) return make_unexpected(lsn.error());
    auto pointer = DiskPtr::deserialize(in);
    if (!pointer) return make_unexpected(pointer.error());
    return PageState{Free{*lsn, *pointer}};
  }
  Present present;
  auto base = read_fragment(in);
  if (!base) return make_unexpected(base.error());
  present.base = *base;
  // Starts at 1 because the base has already been read: a count of 3 reads two more fragments, and
  // a count of 1 reads none.
  for (std::uint8_t i = 1; i < count; ++i) {
    auto frag = read_fragment(in);
    if (!frag) return make_unexpected(frag.error());
    present.frags.push_back(*frag);
  }
  return PageState{std::move(present)};
}

std::string PageState::debug() const {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Present>) {
          std::string frags;
          for (const Fragment& f : s.frags) frags += (frags.empty() ? "" : ", ") + f.debug();
          return fmt::format("Present {{ base: {}, frags: [{}] }}", s.base.debug(), frags);
        } else if constexpr (std::is_same_v<S, Free>) {
          return fmt::format("Free({}, {})", s.lsn, s.pointer.debug());
        } else {
          return "Uninitialized";
        }
      },
      value);
}

// Tells where the log resumes. With 1024-byte segments, stable lsn 2148 and active segment 8192,
// 2148 % 1024 is 100, giving offset 8292 and lsn 2148. Without an active segment the lsn is
// rounded up to a segment start, 3072 here, and no offset is given; a lsn of 2048 is already a
// start and stays.
std::pair<std::optional<LogOffset>, std::optional<Lsn>> Snapshot::recovered_coords(std::size_t segment_size) const {
  if (!stable_lsn) return {std::nullopt, std::nullopt};
  const auto size = static_cast<Lsn>(segment_size);
  if (active_segment) return {*active_segment + static_cast<LogOffset>(*stable_lsn % size), *stable_lsn};
  const Lsn rest = *stable_lsn % size;
  return {std::nullopt, rest == 0 ? *stable_lsn : *stable_lsn + (size - rest)};
}

std::uint64_t Snapshot::serialized_size() const {
  std::uint64_t total = serialization::kOptI64Size + serialization::opt_u64_size(active_segment);
  for (const PageState& state : pt) total += state.serialized_size();
  return total;
}

// No page count and no page ids are stored: states follow in id order up to the end of the data.
// Leaving out a page would shift the id of each one after it, which is why gaps are written too.
void Snapshot::serialize_into(serialization::Output& out) const {
  serialization::write_opt_i64(stable_lsn, out);
  serialization::write_opt_u64(active_segment, out);
  for (const PageState& state : pt) state.serialize_into(out);
}

Result<Snapshot> Snapshot::deserialize(serialization::Input& in) {
  Snapshot snapshot;
  auto stable = serialization::read_opt_i64(in);
  if (!stable) return make_unexpected(stable.error());
  auto active = serialization::read_opt_u64(in);
  if (!active) return make_unexpected(active.error());
  snapshot.stable_lsn = *stable;
  snapshot.active_segment = *active;
  // The end of the input is the only end marker, so `in` must hold the snapshot and nothing behind
  // it.
  while (!in.empty()) {
    auto state = PageState::deserialize(in);
    if (!state) return make_unexpected(state.error());
    snapshot.pt.push_back(std::move(*state));
  }
  return snapshot;
}

std::string Snapshot::debug() const {
  std::string pages;
  for (const PageState& state : pt) pages += (pages.empty() ? "" : ", ") + state.debug();
  return fmt::format("Snapshot {{ stable_lsn: {}, active_segment: {}, pt: [{}] }}",
                     stable_lsn ? fmt::format("Some({})", *stable_lsn) : std::string("None"),
                     active_segment ? fmt::format("Some({})", *active_segment) : std::string("None"), pages);
}

// Zero padding makes names sort by lsn: 4096 becomes "snap.0000000000001000". list_snapshots
// depends on the 5-character prefix, the width and the upper case.
std::string snapshot_file_name(Lsn stable_lsn) {
  return fmt::format("snap.{:016X}", static_cast<std::uint64_t>(stable_lsn));
}

// Grows `piece` by one encoded state. The output span is built after the resize, since growing may
// move the vector's storage.
void append_page_state(const PageState& state, std::vector<std::uint8_t>& piece) {
  const std::size_t at = piece.size();
  piece.resize(at + state.serialized_size());
  serialization::Output out(piece.data() + at, piece.size() - at);
  state.serialize_into(out);
}

// Produces the layout of Snapshot::serialize_into without needing a Snapshot. The pieces are
// joined as they come, so together they must hold one state for each page id from 0 up, in order
// and with gaps included.
std::vector<std::uint8_t> encode_snapshot(Lsn stable_lsn, std::optional<LogOffset> active_segment,
                                          std::span<const std::vector<std::uint8_t>> pieces) {
  const std::size_t head = serialization::kOptI64Size + serialization::opt_u64_size(active_segment);
  std::size_t total = head;
  for (const auto& piece : pieces) total += piece.size();
  std::vector<std::uint8_t> encoded(total);
  serialization::Output out(encoded);
  serialization::write_opt_i64(stable_lsn, out);
  serialization::write_opt_u64(active_segment, out);
  std::size_t at = head;
  for (const auto& piece : pieces) {
    std::copy(piece.begin(), piece.end(), encoded.begin() + static_cast<std::ptrdiff_t>(at));
    at += piece.size();
  }
  return encoded;
}

// Returns false when the directory is gone, true once the snapshot is durable. Older snapshots are
// removed only after the store succeeded, so a failure on the way leaves the previous one in
// place.
Result<bool> persist_snapshot(const RunningConfig& config, Lsn stable_lsn, std::vector<std::uint8_t> encoded) {
  // A database whose directory was removed while it was open (its keyspace dropped) leaves nothing.
  if (auto present = config->file_system->metadata(config->get_path()); !present) {
    if (present.error().kind() == IoErrorKind::NotFound) return false;
    return io_error(present.error());
  }
  // Passing false covers a directory that vanishes after the check above: the store then fails
  // instead of bringing the dropped directory back.
  if (auto stored = store_snapshot(config, stable_lsn, std::move(encoded), false); !stored) {
    return make_unexpected(stored.error());
  }
  if (auto removed = remove_other_snapshots(config, snapshot_file_name(stable_lsn)); !removed) {
    return make_unexpected(removed.error());
  }
  return true;
}

// The order of steps is what makes a crash here recoverable: replay, zero the tail of the active
// segment, store the new snapshot, and only then delete what it supersedes. An error at any step
// before the store leaves the previous snapshot file as it was.
Result<Snapshot> read_snapshot_or_default(const RunningConfig& config) {
  const Inner& inner = *config;
  const auto ssize = static_cast<Lsn>(inner.segment_size);

  auto listing = list_snapshots(config);
  if (!listing) return make_unexpected(listing.error());
  Snapshot snapshot;
  if (listing->snapshots.empty()) {
    VASK_DEBUG(kTarget, "no previous snapshot found");
  } else {
    // The highest stable lsn. If this file is damaged the start fails; an older snapshot is not
    // tried in its place.
    auto read = read_snapshot_file(config, listing->snapshots.back());
    if (!read) return make_unexpected(read.error());
    snapshot = std::move(*read);
  }
  // Kept to tell later whether the replay moved the stable lsn, and to catch it moving backwards.
  const std::optional<Lsn> old_stable = snapshot.stable_lsn;

  auto iterator = raw_segment_iter_from(snapshot.stable_lsn.value_or(0), config);
  if (!iterator) return make_unexpected(iterator.error());
  LogIter& iter = *iterator;
  // Messages below the stable lsn are already part of the snapshot. One exactly at it is new,
  // since the stable lsn is where the recovered log ended. Without a snapshot the bound is -1, so
  // a message at lsn 0 is kept.
  const Lsn skip_below = snapshot.stable_lsn.value_or(-1);
  while (auto item = iter.next()) {
    if (item->lsn < skip_below) continue;
    if (iter.max_lsn() && item->lsn >= *iter.max_lsn()) {
      VASK_ERROR(kTarget, "lsn {} >= iter max_lsn {}", item->lsn, *iter.max_lsn());
      return make_unexpected(Error::corruption());
    }
    // Remembered so that a link without a base can undo the growth on the next line. With 3 pages
    // and an item for page 6 the table grows to 7, and pages 3 to 5 wait as Uninitialized.
    const std::size_t before = snapshot.pt.size();
    if (item->pid >= before) snapshot.pt.resize(item->pid + 1, PageState{PageState::Uninitialized{}});
    PageState& state = snapshot.pt[item->pid];
    const Fragment fragment{item->lsn, item->pointer, item->size};
    switch (item->kind) {
      // A replacement carries the full page, so the earlier base and its fragments are dropped.
      case LogKind::Replace: state.value = PageState::Present{fragment, {}}; break;
      case LogKind::Free: state.value = PageState::Free{item->lsn, item->pointer}; break;
      case LogKind::Link:
        if (auto* present = std::get_if<PageState::Present>(&state.value)) {
          const Lsn last = present->frags.empty() ? present->base.lsn : present->frags.back().lsn;
          // Keeps the lsns of a page strictly ascending. A message already merged, or older than
          // the last one, is skipped.
          if (last < item->lsn) {
            present->frags.push_back(fragment);
          } else {
            VASK_DEBUG(kTarget, "skipping merging item {} into existing PageState::Present({})", fragment.debug(),
                       state.debug());
          }
        } else {
          // The page is free or was never seen, so the link has no base to apply to.
          VASK_TRACE(kTarget, "skipping dangling append of pid {} at lid {} lsn {}", item->pid, item->pointer.offset,
                     item->lsn);
          // Only growth caused by this very item is undone: in the example of page 6 the table
          // returns to 3 entries. A page already within the table keeps its state.
          if (item->pid >= before) {
            if (!std::holds_alternative<PageState::Uninitialized>(snapshot.pt.back().value)) {
              return corruption("expected previous page state to be uninitialized");
            }
            snapshot.pt.resize(before);
          }
        }
        break;
      default:
        return corruption(fmt::format("unexpected messagekind in snapshot application for pid {}", item->pid));
    }
  }
  // An I/O failure must not be mistaken for the end of the log: nothing is written.
  if (iter.error()) return make_unexpected(*iter.error());
  // Page ids below the highest one named but never named themselves are stored as gaps.
  for (PageState& state : snapshot.pt) {
    // After this the returned table holds only Present and Free, the same two states that reading
    // it back from a file would give.
    if (std::holds_alternative<PageState::Uninitialized>(state.value)) state.value = PageState::Free{};
  }

  const std::optional<Lsn> cur = iter.cur_lsn();
  // No progress: the iterator has no position, or it stands at the very start and there was no
  // snapshot either. The previous state is then returned with its stable lsn unchanged.
  if (!cur || (*cur <= 0 && !snapshot.stable_lsn)) {
    if (!snapshot.stable_lsn) {
      VASK_TRACE(kTarget, "db is empty, returning default snapshot");
      if (snapshot.active_segment || !snapshot.pt.empty()) return corruption("expected snapshot to be Snapshot::default");
    } else {
      VASK_TRACE(kTarget, "no recovery progress happened since the last snapshot was generated, returning the previous one");
    }
  } else {
    // How far into its segment the readable log reaches.
    const Lsn progress = *cur % ssize;
    const bool in_memory = iter.segment_buffer().has_value();
    // A position inside the segment header is impossible for a log that was read properly. Exactly
    // 0 is accepted when no segment is loaded, as the log then ended right on a segment boundary.
    if (progress < static_cast<Lsn>(SEG_HEADER_LEN) && !(progress == 0 && !in_memory)) {
      return corruption(
          fmt::format("expected segment progress {} to be above SEG_HEADER_LEN or == 0, cur_lsn: {}", progress, *cur));
    }
    Lsn new_stable = *cur;
    std::optional<LogOffset> active;
    // Too little room is left for a message header of the largest size, so the log moves on to the
    // next segment. With 1024-byte segments and, say, a 32-byte limit, lsn 5096 has progress 1000,
    // and 5096 - 1000 + 1024 gives 5120. `active` stays empty, as the new segment has no place in
    // the file yet.
    if (progress + static_cast<Lsn>(MAX_MSG_HEADER_LEN) >= ssize) {
      new_stable = *cur - progress + ssize;
      VASK_TRACE(kTarget, "bumping snapshot.stable_lsn to {}", new_stable);
    } else if (in_memory) {
      const LogOffset lid = iter.segment_buffer()->offset;
      const LogOffset start = lid + static_cast<LogOffset>(progress);
      // Cannot wrap: the branch above has already taken the positions where less than a header's
      // room remains.
      const std::size_t length = inner.segment_size - static_cast<std::size_t>(progress) - 1;
      VASK_DEBUG(kTarget, "zeroing the end of the recovered segment at lsn {} between lids {} and {}", *cur - progress,
                 start, start + length);
      // Bytes behind the recovered end may be remains of messages that were never completed. The
      // log continues in this segment, so they must not be taken for messages at a later start.
      const std::vector<std::uint8_t> zeros(length, 0);
      if (auto written = pwrite_all(*config.file, zeros, start); !written) return io_error(written.error());
      // Must come before the snapshot is stored, because that snapshot names this segment as the
      // one to continue in.
      if (auto synced = config.file->sync_all(); !synced) return io_error(synced.error());
      active = lid;
    }
    // The log ended before the point the snapshot had recorded as stable, so part of what the
    // snapshot relies on is missing.
    if (new_stable < old_stable.value_or(0)) {
      return corruption(fmt::format(
          "unexpected corruption encountered in storage snapshot file. stable lsn {} should be >= snapshot.stable_lsn {}",
          new_stable, old_stable.value_or(0)));
    }
    snapshot.stable_lsn = new_stable;
    snapshot.active_segment = active;
  }
  VASK_TRACE(kTarget, "generated snapshot: {}", snapshot.debug());

  // With an unchanged stable lsn the file on disk already describes this table and is not
  // rewritten.
  if (snapshot.stable_lsn != old_stable) {
    if (!snapshot.stable_lsn || (old_stable && *snapshot.stable_lsn < *old_stable)) {
      return corruption("unexpected corruption encountered in storage snapshot file");
    }
    if (auto written = write_snapshot(config, snapshot); !written) return make_unexpected(written.error());
  }
  // Runs after the new snapshot is durable. Without a stable lsn there is no snapshot to keep, and
  // the call is made just for leftovers of interrupted writes.
  if (snapshot.stable_lsn || !listing->leftovers.empty()) {
    const std::string keep = snapshot_file_name(snapshot.stable_lsn.value_or(0));
    if (auto cleaned = remove_other_snapshots(config, keep); !cleaned) return make_unexpected(cleaned.error());
  }

  const std::vector<std::uint8_t> zeros(inner.segment_size, 0);
  // Segments the iterator still lists after the replay. They are overwritten whole, header
  // included, so a later start finds none of their old messages.
  for (const auto& [lsn, lid] : iter.segments()) {
    VASK_DEBUG(kTarget, "zeroing torn segment at lsn {} lid {}", lsn, lid);
    if (auto written = pwrite_all(*config.file, zeros, lid); !written) return io_error(written.error());
    if (!inner.temporary) {
      if (auto synced = config.file->sync_all(); !synced) return io_error(synced.error());
    }
  }
  // Blobs go last: the table that decides which are still named is final and on disk by now.
  // gc_blobs gets the stable lsn as its bound, and the second call handles the blobs below it.
  if (snapshot.stable_lsn) {
    if (auto collected = blob_io::gc_blobs(inner, *snapshot.stable_lsn); !collected) return make_unexpected(collected.error());
    if (auto removed = remove_unreferenced_blobs(config, snapshot); !removed) return make_unexpected(removed.error());
  }
  return snapshot;
}

}  // namespace vask::pagecache
