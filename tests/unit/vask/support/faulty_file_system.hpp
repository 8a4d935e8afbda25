// A POSIX file system for fault tests: writes and syncs can be made to fail (everywhere or per path),
// writes can be cut short, and `crash()` simulates a power cut: every file keeps the bytes it had synced
// and, of each write since, the whole write, a torn prefix or nothing (chosen at random); from then on
// every write, sync and directory change fails until `revive()`. Directory entries (creation, rename,
// removal) count as durable at once. `device_full` plays a full device: a write or an allocation
// reaching past a file's allocated extent (its length, or what `allocate` reserved) fails with ENOSPC.
// All methods may be called from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vask/fs.hpp"

namespace vask::testing {

class FaultyFileSystem final : public fs::FileSystem {
 public:
  std::atomic<bool> fail_writes{false};
  std::atomic<bool> fail_syncs{false};
  // When set, every write stores only its first half.
  std::atomic<bool> short_writes{false};
  // When set, writes throw instead of returning: a task that ends abnormally.
  std::atomic<bool> throw_on_write{false};
  std::atomic<bool> device_full{false};

  // Reads (or writes) of the file, or of any file below the directory, fail with EIO.
  void fail_reads_on(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    failing_reads_.insert(path.lexically_normal().string());
  }
  void fail_writes_on(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    failing_writes_.insert(path.lexically_normal().string());
  }

  // Writes to files whose name ends with `suffix` store only their first half and then fail with EIO, as
  // a crash in the middle of writing such a file leaves it.
  void tear_writes_ending(std::string suffix) {
    std::lock_guard lock(mutex_);
    tearing_suffixes_.push_back(std::move(suffix));
  }

  // Records "write <file name>", "sync <file name>" and "sync_dir <dir name>" events in order.
  void record_journal(bool on) { journal_on_ = on; }
  std::vector<std::string> journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
  }

  // The power cut. Returns how many unsynced writes were kept whole, torn and lost.
  struct CrashOutcome {
    std::size_t whole = 0;
    std::size_t torn = 0;
    std::size_t lost = 0;
  };
  CrashOutcome crash(std::uint64_t seed) {
    std::unique_lock freeze(crash_mutex_);
    std::lock_guard lock(mutex_);
    crashed_ = true;
    std::mt19937_64 random(seed);
    CrashOutcome outcome;
    for (auto& [path, state] : files_) {
      std::vector<std::uint8_t> bytes = state->durable;
      for (const Op& op : state->ops) {
        if (op.synced) {
          apply(bytes, op, op.bytes.size());
          continue;
        }
        const int choice = static_cast<int>(random() % 3);
        if (choice == 0) {
          ++outcome.whole;
          apply(bytes, op, op.bytes.size());
        } else if (choice == 1) {
          ++outcome.torn;
          apply(bytes, op, op.bytes.empty() ? 0 : random() % op.bytes.size());
        } else {
          ++outcome.lost;
        }
      }
      state->durable = bytes;
      state->ops.clear();
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) continue;
      auto file = inner_->open(path, fs::OpenOptions{.write = true, .truncate = true});
      if (file) (void)(*file)->write_at(bytes, 0);
    }
    return outcome;
  }

  // Lets writes through again (for the reopen after a crash); tracking starts afresh.
  void revive() {
    std::unique_lock freeze(crash_mutex_);
    std::lock_guard lock(mutex_);
    crashed_ = false;
    files_.clear();
  }

  IoResult<std::shared_ptr<fs::File>> open(const std::filesystem::path& path, const fs::OpenOptions& options) override {
    std::shared_lock freeze(crash_mutex_);
    if (crashed_ && (options.write || options.create || options.create_new)) return eio();
    auto file = inner_->open(path, options);
    if (!file) return file;
    const std::string key = path.lexically_normal().string();
    std::shared_ptr<FileState> state;
    {
      std::lock_guard lock(mutex_);
      auto& slot = files_[key];
      if (!slot) {
        slot = std::make_shared<FileState>();
        auto metadata = (*file)->metadata();
        slot->durable.resize(metadata ? metadata->size : 0);
        if (!slot->durable.empty()) (void)(*file)->read_at(slot->durable, 0);
      }
      if (options.truncate) slot->ops.push_back(Op{Op::Kind::SetLen, 0, {}, false});
      state = slot;
    }
    return std::make_shared<FaultyFile>(*this, key, std::move(*file), std::move(state));
  }
  IoResult<fs::Metadata> metadata(const std::filesystem::path& path) override { return inner_->metadata(path); }
  IoResult<void> create_dir_all(const std::filesystem::path& path) override {
    std::shared_lock freeze(crash_mutex_);
    if (crashed_) return eio();
    return inner_->create_dir_all(path);
  }
  IoResult<std::vector<std::filesystem::path>> list_dir(const std::filesystem::path& path) override {
    {
      std::lock_guard lock(mutex_);
      if (matches(failing_reads_, path.lexically_normal().string())) return eio();
    }
    return inner_->list_dir(path);
  }
  IoResult<void> remove_file(const std::filesystem::path& path) override {
    std::shared_lock freeze(crash_mutex_);
    if (crashed_) return eio();
    {
      std::lock_guard lock(mutex_);
      files_.erase(path.lexically_normal().string());
    }
    return inner_->remove_file(path);
  }
  IoResult<void> remove_dir_all(const std::filesystem::path& path) override { return inner_->remove_dir_all(path); }
  IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    std::shared_lock freeze(crash_mutex_);
    if (crashed_) return eio();
    {
      std::lock_guard lock(mutex_);
      auto node = files_.extract(from.lexically_normal().string());
      files_.erase(to.lexically_normal().string());
      if (node) {
        node.key() = to.lexically_normal().string();
        files_.insert(std::move(node));
      }
    }
    note("rename " + to.filename().string());
    return inner_->rename(from, to);
  }
  IoResult<void> sync_dir(const std::filesystem::path& path) override {
    std::shared_lock freeze(crash_mutex_);
    if (crashed_ || fail_syncs) return eio();
    note("sync_dir " + path.filename().string());
    return inner_->sync_dir(path);
  }

 private:
  struct Op {
    enum class Kind { Write, SetLen };
    Kind kind;
    std::uint64_t offset;  // the new length for SetLen
    std::vector<std::uint8_t> bytes;
    bool synced;
  };
  struct FileState {
    std::vector<std::uint8_t> durable;
    // Changes since the last full sync, in order.
    std::vector<Op> ops;
    // The end of the blocks `allocate` reserved.
    std::uint64_t reserved_end = 0;
  };

  static bool matches(const std::set<std::string>& paths, const std::string& key) {
    for (const auto& path : paths) {
      if (key == path || key.starts_with(path + "/")) return true;
    }
    return false;
  }

  static std::unexpected<IoError> eio() { return std::unexpected(IoError::from_os(EIO)); }

  static void apply(std::vector<std::uint8_t>& bytes, const Op& op, std::size_t keep) {
    if (op.kind == Op::Kind::SetLen) {
      bytes.resize(op.offset);
      return;
    }
    if (keep == 0) return;
    if (bytes.size() < op.offset + keep) bytes.resize(op.offset + keep);
    std::copy_n(op.bytes.begin(), keep, bytes.begin() + static_cast<std::ptrdiff_t>(op.offset));
  }

  void note(std::string event) {
    if (!journal_on_) return;
    std::lock_guard lock(mutex_);
    journal_.push_back(std::move(event));
  }

  // Marks every change as durable.
  void sync_all(FileState& state) {
    std::lock_guard lock(mutex_);
    for (const Op& op : state.ops) apply(state.durable, op, op.bytes.size());
    state.ops.clear();
  }

  // Marks the parts of writes inside the range as durable; the rest stays pending.
  void sync_range(FileState& state, std::uint64_t offset, std::uint64_t length) {
    std::lock_guard lock(mutex_);
    std::vector<Op> split;
    const std::uint64_t end = offset + length;
    for (Op& op : state.ops) {
      if (op.kind != Op::Kind::Write || op.synced) {
        split.push_back(std::move(op));
        continue;
      }
      const std::uint64_t op_end = op.offset + op.bytes.size();
      const std::uint64_t lo = std::max(op.offset, offset);
      const std::uint64_t hi = std::min(op_end, end);
      if (lo >= hi) {
        split.push_back(std::move(op));
        continue;
      }
      auto piece = [&](std::uint64_t a, std::uint64_t b, bool synced) {
        if (a >= b) return;
        split.push_back(Op{Op::Kind::Write, a,
                           std::vector<std::uint8_t>(op.bytes.begin() + static_cast<std::ptrdiff_t>(a - op.offset),
                                                     op.bytes.begin() + static_cast<std::ptrdiff_t>(b - op.offset)),
                           synced});
      };
      piece(op.offset, lo, false);
      piece(lo, hi, true);
      piece(hi, op_end, false);
    }
    // A synced prefix needs no bookkeeping any more.
    std::size_t prefix = 0;
    while (prefix < split.size() && split[prefix].synced) {
      apply(state.durable, split[prefix], split[prefix].bytes.size());
      ++prefix;
    }
    state.ops.assign(std::make_move_iterator(split.begin() + static_cast<std::ptrdiff_t>(prefix)),
                     std::make_move_iterator(split.end()));
  }

  class FaultyFile final : public fs::File {
   public:
    FaultyFile(FaultyFileSystem& owner, std::string key, std::shared_ptr<fs::File> inner,
               std::shared_ptr<FileState> state)
        : owner_(owner), key_(std::move(key)), inner_(std::move(inner)), state_(std::move(state)) {}

    IoResult<std::size_t> read_at(std::span<std::uint8_t> buffer, std::uint64_t offset) override {
      {
        std::lock_guard lock(owner_.mutex_);
        if (matches(owner_.failing_reads_, key_)) return eio();
      }
      return inner_->read_at(buffer, offset);
    }
    IoResult<std::size_t> write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) override {
      if (owner_.throw_on_write) throw std::runtime_error("the device went away");
      std::shared_lock freeze(owner_.crash_mutex_);
      if (owner_.crashed_ || owner_.fail_writes) return eio();
      bool tear = false;
      {
        std::lock_guard lock(owner_.mutex_);
        if (matches(owner_.failing_writes_, key_)) return eio();
        tear = std::any_of(owner_.tearing_suffixes_.begin(), owner_.tearing_suffixes_.end(),
                           [&](const std::string& suffix) { return key_.ends_with(suffix); });
      }
      if (past_extent(offset + bytes.size())) return std::unexpected(IoError::from_os(ENOSPC));
      std::span<const std::uint8_t> kept = bytes;
      if ((tear || owner_.short_writes) && bytes.size() > 1) kept = bytes.first(bytes.size() / 2);
      auto written = inner_->write_at(kept, offset);
      if (!written) return written;
      {
        std::lock_guard lock(owner_.mutex_);
        state_->ops.push_back(
            Op{Op::Kind::Write, offset, std::vector<std::uint8_t>(kept.begin(), kept.begin() + *written), false});
      }
      owner_.note("write " + std::filesystem::path(key_).filename().string());
      if (tear) return eio();
      // The rest of a cut-short write is lost, as in a crash mid-write, and the device then reports full.
      if (kept.size() != bytes.size()) return std::unexpected(IoError::from_os(ENOSPC));
      return written;
    }
    IoResult<void> sync_all() override {
      std::shared_lock freeze(owner_.crash_mutex_);
      if (owner_.crashed_ || owner_.fail_syncs) return eio();
      auto synced = inner_->sync_all();
      if (!synced) return synced;
      owner_.sync_all(*state_);
      owner_.note("sync " + std::filesystem::path(key_).filename().string());
      return synced;
    }
    IoResult<void> sync_range(std::uint64_t offset, std::uint64_t length) override {
      std::shared_lock freeze(owner_.crash_mutex_);
      if (owner_.crashed_ || owner_.fail_syncs) return eio();
      auto synced = inner_->sync_range(offset, length);
      if (!synced) return synced;
      owner_.sync_range(*state_, offset, length);
      owner_.note("sync " + std::filesystem::path(key_).filename().string());
      return synced;
    }
    IoResult<void> set_len(std::uint64_t length) override {
      std::shared_lock freeze(owner_.crash_mutex_);
      if (owner_.crashed_) return eio();
      auto cut = inner_->set_len(length);
      if (!cut) return cut;
      std::lock_guard lock(owner_.mutex_);
      state_->ops.push_back(Op{Op::Kind::SetLen, length, {}, false});
      // Shrinking frees the blocks past the new length, reserved ones too.
      state_->reserved_end = std::min(state_->reserved_end, length);
      return cut;
    }
    IoResult<void> allocate(std::uint64_t offset, std::uint64_t length) override {
      std::shared_lock freeze(owner_.crash_mutex_);
      if (owner_.crashed_) return eio();
      if (past_extent(offset + length)) return std::unexpected(IoError::from_os(ENOSPC));
      std::lock_guard lock(owner_.mutex_);
      state_->reserved_end = std::max(state_->reserved_end, offset + length);
      return {};
    }
    IoResult<fs::Metadata> metadata() override { return inner_->metadata(); }
    IoResult<void> try_lock_exclusive() override { return inner_->try_lock_exclusive(); }

   private:
    // With the device full, whether bytes up to `end` would need blocks the file does not have.
    bool past_extent(std::uint64_t end) {
      if (!owner_.device_full) return false;
      auto metadata = inner_->metadata();
      const std::uint64_t length = metadata ? metadata->size : 0;
      std::lock_guard lock(owner_.mutex_);
      return end > std::max(length, state_->reserved_end);
    }

    FaultyFileSystem& owner_;
    std::string key_;
    std::shared_ptr<fs::File> inner_;
    std::shared_ptr<FileState> state_;
  };

  std::shared_ptr<fs::FileSystem> inner_ = fs::posix();
  mutable std::mutex mutex_;
  std::shared_mutex crash_mutex_;
  bool crashed_ = false;
  std::atomic<bool> journal_on_{false};
  std::map<std::string, std::shared_ptr<FileState>> files_;
  std::set<std::string> failing_reads_;
  std::set<std::string> failing_writes_;
  std::vector<std::string> tearing_suffixes_;
  std::vector<std::string> journal_;
};

}  // namespace vask::testing
