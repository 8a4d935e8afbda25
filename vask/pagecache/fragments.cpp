/*
 * Keeps the fragments of a page in one heap block, a header followed directly by its entries, and
 * uses no block at all for an empty list. Entries are packed into two words each unless at least
 * one does not fit, in which case the whole block takes the wide form. Only the newest version
 * stamp is kept, and each entry read back carries it. Appending builds a new block and leaves the
 * base list unchanged, and each copy owns its own block.
 */
#include "vask/pagecache/fragments.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

namespace vask::pagecache {
namespace {

constexpr std::uint64_t kSizeMask = (std::uint64_t{1} << PackedFragment::kSizeBits) - 1;
constexpr std::uint64_t kOffsetLimit = std::uint64_t{1} << PackedFragment::kOffsetBits;
// From the low end, a packed `place` holds the log size in kSizeBits bits, one blob flag bit, and
// then the offset. An inline fragment of size 5 at offset 2 is 5 | (2 << kOffsetShift), and a blob
// also sets kBlobFlag.
constexpr std::uint64_t kBlobFlag = std::uint64_t{1} << PackedFragment::kSizeBits;
constexpr unsigned kOffsetShift = PackedFragment::kSizeBits + 1;

}  // namespace

std::optional<PackedFragment> PackedFragment::pack(const CacheInfo& info) {
  const bool blob = info.pointer.is_blob();
  // A larger size would spill into the flag bit, and a larger offset would lose its top bits in
  // the shift.
  if (info.log_size > kSizeMask || info.pointer.offset >= kOffsetLimit) return std::nullopt;
  // The packed form has no room for a separate blob lsn; unpack rebuilds it from the message lsn.
  // A blob with lsn 7 and blob_lsn 7 packs, but blob_lsn 9 with lsn 7 needs the wide form.
  if (blob ? info.pointer.blob_lsn != info.lsn : info.pointer.blob_lsn != 0) return std::nullopt;
  return PackedFragment{static_cast<std::uint64_t>(info.lsn),
                        info.log_size | (blob ? kBlobFlag : 0) | (info.pointer.offset << kOffsetShift)};
}

CacheInfo PackedFragment::unpack(std::uint64_t ts) const {
  const auto at = static_cast<Lsn>(lsn);
  const LogOffset offset = place >> kOffsetShift;
  return CacheInfo{ts, at, (place & kBlobFlag) != 0 ? DiskPtr::blob_at(offset, at) : DiskPtr::inline_at(offset),
                   place & kSizeMask};
}

// The header, then `count` entries: PackedFragment, or CacheInfo in the wide form (their stamps unused).
// The header is kept to 16 bytes so that a page of one packed fragment takes a 32-byte block: the sum of
// the log sizes is added up when asked for (at most 10 entries) rather than stored.
struct Fragments::Block {
  std::uint64_t ts = 0;
  std::uint32_t count = 0;
  bool wide = false;

  // Entries begin right after the header. The caller must choose packed() or infos() according to
  // `wide`, since nothing here checks it. Three packed entries take 16 + 3 * 16 = 64 bytes.
  PackedFragment* packed() { return reinterpret_cast<PackedFragment*>(this + 1); }
  const PackedFragment* packed() const { return reinterpret_cast<const PackedFragment*>(this + 1); }
  CacheInfo* infos() { return reinterpret_cast<CacheInfo*>(this + 1); }
  const CacheInfo* infos() const { return reinterpret_cast<const CacheInfo*>(this + 1); }
  std::size_t bytes() const { return bytes_for(count, wide); }
  static std::size_t bytes_for(std::size_t count, bool wide) {
    return sizeof(Block) + count * (wide ? sizeof(CacheInfo) : sizeof(PackedFragment));
  }
};
Fragments::Block* Fragments::allocate(std::size_t count, bool wide) {
  // Entries are trivially copyable and written in place after the header.
  static_assert(std::is_trivially_copyable_v<PackedFragment> && std::is_trivially_copyable_v<CacheInfo>);
  // The header size must be a multiple of the entry alignment, or the first wide entry would be
  // misaligned.
  static_assert(sizeof(Block) == 16 && sizeof(Block) % alignof(CacheInfo) == 0);
  void* memory = ::operator new(Block::bytes_for(count, wide));
  Block* block = new (memory) Block;
  block->count = static_cast<std::uint32_t>(count);
  block->wide = wide;
  return block;
}

void Fragments::release(Block* block) {
  if (block != nullptr) ::operator delete(block);
}

Fragments::Fragments(std::span<const CacheInfo> infos) {
  if (infos.empty()) return;
  const bool wide =
      std::any_of(infos.begin(), infos.end(), [](const CacheInfo& info) { return !PackedFragment::pack(info); });
  block_ = allocate(infos.size(), wide);
  // The last entry supplies the stamp for the whole list, so the input must end with the newest
  // fragment.
  block_->ts = infos.back().ts;
  for (std::size_t i = 0; i < infos.size(); ++i) {
    if (wide) {
      block_->infos()[i] = infos[i];
    } else {
      block_->packed()[i] = *PackedFragment::pack(infos[i]);
    }
  }
}

Fragments::Fragments(const Fragments& base, const CacheInfo& appended) {
  const auto one = PackedFragment::pack(appended);
  // One block cannot mix forms. If either side needs the wide form, the list is expanded and
  // rebuilt through the span constructor, which also takes the stamp from the appended entry.
  if (base.block_ != nullptr && (base.block_->wide || !one)) {
    std::vector<CacheInfo> infos = base.list();
    infos.push_back(appended);
    *this = Fragments(infos);
    return;
  }
  if (!one) {
    *this = Fragments{appended};
    return;
  }
  const std::size_t before = base.size();
  block_ = allocate(before + 1, false);
  // An empty base has no block to copy from, so the copy is skipped.
  if (before != 0) std::memcpy(block_->packed(), base.block_->packed(), before * sizeof(PackedFragment));
  block_->packed()[before] = *one;
  block_->ts = appended.ts;
}

Fragments::Fragments(const Fragments& other) {
  if (other.block_ == nullptr) return;
  // Header and entries are copied as raw bytes, which works because both entry types are trivially
  // copyable.
  void* memory = ::operator new(other.block_->bytes());
  std::memcpy(memory, other.block_, other.block_->bytes());
  block_ = static_cast<Block*>(memory);
}

Fragments& Fragments::operator=(const Fragments& other) {
  // The copy is completed before the old block is released, so a failed allocation leaves this
  // list as it was.
  if (this != &other) *this = Fragments(other);
  return *this;
}

Fragments& Fragments::operator=(Fragments&& other) noexcept {
  // The inner exchange takes the other list's block and leaves it empty; the outer one installs
  // that block and hands the old one to release.
  if (this != &other) release(std::exchange(block_, std::exchange(other.block_, nullptr)));
  return *this;
}

Fragments::~Fragments() { release(block_); }

std::size_t Fragments::size() const { return block_ == nullptr ? 0 : block_->count; }

// The list must not be empty and index must be below size(); neither is checked.
CacheInfo Fragments::operator[](std::size_t index) const {
  if (block_->wide) {
    CacheInfo info = block_->infos()[index];
    info.ts = block_->ts;
    return info;
  }
  return block_->packed()[index].unpack(block_->ts);
}

std::uint64_t Fragments::ts() const { return block_ == nullptr ? 0 : block_->ts; }

std::uint64_t Fragments::log_size() const {
  if (block_ == nullptr) return 0;
  std::uint64_t total = 0;
  if (block_->wide) {
    for (std::size_t i = 0; i < block_->count; ++i) total += block_->infos()[i].log_size;
  } else {
    // Masking extracts the size without unpacking the entry; unmasked, the flag and offset bits
    // would be added to the total.
    for (std::size_t i = 0; i < block_->count; ++i) total += block_->packed()[i].place & kSizeMask;
  }
  return total;
}

bool Fragments::wide() const { return block_ != nullptr && block_->wide; }

}  // namespace vask::pagecache
