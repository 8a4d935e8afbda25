/*
 * Turns a settings record into an opened database directory. Builders change the record through a
 * copy-on-write handle; opening validates it, caps the cache, creates the directories, compares
 * the stored "conf" with the settings or writes a new one, and only then opens and locks "db".
 * Segment size, compression and version must equal the stored ones, or the open is refused. Copies
 * of a record share the fatal-error slot and the temporary-storage guard, so a temporary directory
 * outlives each single copy.
 */
#include "vask/config.hpp"

#include <unistd.h>

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "vask/crc32.hpp"
#include "vask/log.hpp"
#include "vask/pagecache/parallel_io.hpp"
#include "vask/serialization.hpp"
#include "vask/sys_limits.hpp"
#include "vask/text.hpp"

namespace vask {
namespace {

constexpr std::string_view kTarget = "vask::config";
constexpr std::size_t kMinConfFileLength = 9;

// Gives each gen_temp_path call in the process its own number, whichever thread makes it.
std::atomic<std::uint64_t> SALT_COUNTER{0};

std::string path_debug(const std::filesystem::path& path) { return debug_quote(text::lossy_utf8(path.string())); }

std::unexpected<Error> io_error(IoError error) { return make_unexpected(Error::io(std::move(error))); }

// The returned Corruption error carries no text, so the log line is what tells which value failed
// to parse.
std::unexpected<Error> parse_failure(const std::string& message) {
  VASK_ERROR(kTarget, "{}", message);
  return make_unexpected(Error::corruption());
}

// Reads "conf": nothing when it is missing or too short to hold anything, else its parsed parameters.
Result<std::optional<StorageParameters>> read_stored_parameters(const Inner& inner) {
  const std::filesystem::path conf = inner.get_path() / "conf";
  auto file = inner.file_system->open(conf, fs::OpenOptions{.read = true});
  if (!file) {
    // Only a missing file counts as a new database; another open failure, such as denied access,
    // is returned, so existing settings are not replaced.
    if (file.error().kind() == IoErrorKind::NotFound) return std::nullopt;
    return io_error(file.error());
  }
  auto metadata = (*file)->metadata();
  if (!metadata) return io_error(metadata.error());
  // A file that passes has at least 9 bytes, so 5 or more remain beside the 4 checksum bytes and
  // the subtractions of 4 below cannot wrap around.
  if (metadata->size < kMinConfFileLength) {
    VASK_WARN(kTarget, "empty/corrupt configuration file found");
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(metadata->size);
  if (auto read = pagecache::pread_exact(**file, bytes, 0); !read) return io_error(read.error());
  const std::span<const std::uint8_t> text(bytes.data(), bytes.size() - 4);
  const std::uint32_t stored_crc = serialization::load_u32_le(bytes.data() + bytes.size() - 4);
  if (crc32(text) != stored_crc) {
    VASK_WARN(kTarget, "crc for settings file {} failed! can't verify that config is safe", path_debug(conf));
  }
  auto parameters =
      StorageParameters::deserialize(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!parameters) return make_unexpected(parameters.error());
  return std::optional<StorageParameters>(*parameters);
}

// open_file calls this only when "conf" is missing or shorter than 9 bytes. The options ask for no
// truncation, and none is needed: the new content is longer than such a leftover and covers it
// from offset 0.
Result<void> write_parameters(const Inner& inner) {
  const std::filesystem::path conf = inner.get_path() / "conf";
  auto file = inner.file_system->open(conf, fs::OpenOptions{.write = true, .create = true});
  if (!file) return io_error(file.error());
  const std::vector<std::uint8_t> bytes = StorageParameters::of(inner).serialize();
  if (auto written = pagecache::pwrite_all(**file, bytes, 0); !written) return io_error(written.error());
  // The log written later is synced; a "conf" lost in a crash would let a reopen with other settings
  // misread it.
  if (auto synced = (*file)->sync_all(); !synced) return io_error(synced.error());
  return {};
}

// The first difference found is the one reported, in the order compression, segment size, version.
// Both version numbers must match, so a store written by 0.33 is refused by 0.34.
Result<void> compare_parameters(const StorageParameters& stored, const Inner& inner) {
  if (stored.use_compression != inner.use_compression) {
    return make_unexpected(Error::unsupported(fmt::format(
        "cannot change compression values across restarts. old value of use_compression loaded from disk: {}, "
        "currently set value: {}.",
        stored.use_compression, inner.use_compression)));
  }
  if (stored.segment_size != inner.segment_size) {
    return make_unexpected(Error::unsupported(fmt::format(
        "cannot change the io buffer size across restarts. please change it back to {}", stored.segment_size)));
  }
  if (stored.version != inner.version) {
    return make_unexpected(Error::unsupported(fmt::format(
        "This database was created using pagecache version {}.{}, but our pagecache version is {}.{}. Please "
        "perform an upgrade using the vask::Db::export and vask::Db::import methods.",
        stored.version.first, stored.version.second, inner.version.first, inner.version.second)));
  }
  return {};
}

}  // namespace

std::string_view mode_name(Mode mode) { return mode == Mode::LowSpace ? "LowSpace" : "HighThroughput"; }

// Check and store happen under one lock, so of two racing threads exactly one error is kept. The
// flag is raised last, after the error is in place.
void GlobalErrorSlot::set(const Error& error) {
  std::lock_guard lock(mutex_);
  if (error_) return;  // the first fatal error wins
  error_ = error;
  occupied_.store(true, std::memory_order_release);
}

void GlobalErrorSlot::reset() {
  std::lock_guard lock(mutex_);
  error_.reset();
  occupied_.store(false, std::memory_order_release);
}

std::optional<Error> GlobalErrorSlot::get() const {
  if (!occupied_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(mutex_);
  // A reset may run between the flag check above and taking the lock, so the slot is checked
  // again.
  if (!error_) return std::nullopt;
  return error_->clone();
}

// Each new record gets a temporary path, whether or not it ends up temporary. Copies keep the
// value instead of drawing a new one, so they all name the same directory.
Inner::Inner() : tmp_path(Config::gen_temp_path()) {}

TemporaryStorage::~TemporaryStorage() {
  // Without a call to arm there is nothing to remove, which is the case for databases that are not
  // temporary.
  if (!directory_) return;
  VASK_DEBUG(kTarget, "removing temporary storage file {}", path_debug(*directory_));
  (void)file_system_->remove_dir_all(*directory_);
}

// The last call wins. Holding the file system here keeps it alive until the removal, even when the
// settings record that supplied it is already gone.
void TemporaryStorage::arm(std::filesystem::path directory, std::shared_ptr<fs::FileSystem> file_system) {
  std::lock_guard lock(mutex_);
  directory_ = std::move(directory);
  file_system_ = std::move(file_system);
}

// This body runs before the members are released, so the directory is named before this copy gives
// up its share of temporary_storage. The last share to go performs the removal.
Inner::~Inner() {
  if (temporary) temporary_storage->arm(get_path(), file_system);
}

// A temporary database with a path of its own uses that directory, and ~Inner then names it for
// removal. Setting the path to "default.vask" explicitly counts as leaving the default.
std::filesystem::path Inner::get_path() const {
  if (temporary && path == std::filesystem::path("default.vask")) return tmp_path;
  return path;
}

std::filesystem::path Inner::blob_path(pagecache::Lsn lsn) const {
  return get_path() / "blobs" / std::to_string(lsn);
}

// With a segment size of 512, 1300 becomes 1024 and -700 becomes -512. The cast keeps the
// arithmetic signed; an unsigned divisor would turn a negative offset into a huge number. The
// segment size must not be 0, which validate ensures.
std::int64_t Inner::normalize(std::int64_t offset) const {
  // C++ remainder takes the sign of the dividend, which is the truncation toward zero wanted here.
  return offset - offset % static_cast<std::int64_t>(segment_size);
}

Result<void> Inner::validate() const {
  auto refuse = [](std::string message) { return make_unexpected(Error::unsupported(std::move(message))); };
  // A power of two has a single bit set, so clearing its lowest bit leaves 0: 4096 & 4095 is 0,
  // while 768 & 767 is 512. Zero would pass that test and is refused separately.
  if (segment_size == 0 || (segment_size & (segment_size - 1)) != 0) {
    return refuse("segment_size should be a power of 2");
  }
  if (segment_size < 256) {
    return refuse("segment_size should be hundreds of kb at minimum, and we won't start if below 256");
  }
  // Exactly 16 MiB passes; the next power of two, 32 MiB, is the first refused.
  if (segment_size > 16 * 1024 * 1024) return refuse("segment_size should be <= 16mb");
  if (compression_factor < 1) return refuse("compression_factor must be >= 1");
  if (compression_factor > 22) return refuse("compression_factor must be <= 22");
  if (idgen_persist_interval == 0) return refuse("idgen_persist_interval must be above 0");
  return {};
}

// Prints the configured path, not the result of get_path, and leaves out snapshot_after_log_bytes,
// file_system and temporary_storage.
std::string Inner::debug() const {
  auto global = global_error->get();
  return fmt::format(
      "Inner {{ cache_capacity: {}, flush_every_ms: {}, segment_size: {}, path: {}, create_new: {}, mode: {}, "
      "temporary: {}, use_compression: {}, compression_factor: {}, print_profile_on_drop: {}, "
      "idgen_persist_interval: {}, version: ({}, {}), tmp_path: {}, global_error: {} }}",
      cache_capacity, flush_every_ms ? fmt::format("Some({})", *flush_every_ms) : std::string("None"), segment_size,
      path_debug(path), create_new, mode_name(mode), temporary, use_compression, compression_factor,
      print_profile_on_drop, idgen_persist_interval, version.first, version.second, path_debug(tmp_path),
      global ? fmt::format("Some({})", global->debug()) : std::string("None"));
}

Config::Config() : inner_(Arc<Inner>::make()) {}

// The count covers plain copies of the handle as well as started databases, so building on a
// copied Config logs too. The log does not stop the change, which then lands in a private copy.
Inner& Config::modify() {
  if (inner_.use_count() != 1) {
    VASK_ERROR(kTarget, "config has already been used to start the system and probably should not be mutated");
  }
  return inner_.make_mut();
}

// Goes round modify, so a shared record is copied without the error log.
Config Config::path(std::filesystem::path path) && {
  inner_.make_mut().path = std::move(path);
  return std::move(*this);
}

Config Config::cache_capacity(std::uint64_t bytes) && {
  modify().cache_capacity = bytes;
  return std::move(*this);
}

Config Config::use_compression(bool on) && {
  modify().use_compression = on;
  return std::move(*this);
}

Config Config::mode(Mode mode) && {
  modify().mode = mode;
  return std::move(*this);
}

Config Config::segment_size(std::size_t bytes) && {
  modify().segment_size = bytes;
  return std::move(*this);
}

Config Config::snapshot_after_log_bytes(std::uint64_t bytes) && {
  modify().snapshot_after_log_bytes = bytes;
  return std::move(*this);
}

Config Config::flush_every_ms(std::optional<std::uint64_t> period) && {
  modify().flush_every_ms = period;
  return std::move(*this);
}

Config Config::temporary(bool on) && {
  modify().temporary = on;
  return std::move(*this);
}

Config Config::file_system(std::shared_ptr<fs::FileSystem> file_system) && {
  modify().file_system = std::move(file_system);
  return std::move(*this);
}

Result<RunningConfig> Config::open_running() const {
  if (auto valid = inner_->validate(); !valid) return make_unexpected(valid.error());
  // Shares the record with the caller's handle, so the make_mut below has to copy before it writes
  // and the caller's settings stay as they were. The copy keeps tmp_path and thus the same
  // directory.
  Config running = *this;
  const std::uint64_t limit = sys_limits::get_memory_limit();
  // A limit of 0 means that no cap applies.
  if (limit != 0 && running->cache_capacity > limit) {
    running.inner_.make_mut().cache_capacity = limit;
    VASK_ERROR(kTarget, "cache capacity is limited to the cgroup memory limit: {} bytes", limit);
  }
  auto file = running.open_file();
  if (!file) return make_unexpected(file.error());
  return RunningConfig{std::move(running), std::move(*file)};
}

Result<std::shared_ptr<fs::File>> Config::open_file() const {
  const Inner& inner = *inner_;
  fs::FileSystem& files = *inner.file_system;
  const std::filesystem::path directory = inner.get_path();

  // Creating "blobs" also creates the database directory above it, which must exist before "conf"
  // and "db" can be made in it. A failed metadata call of whatever cause leads here, and a real
  // problem then surfaces from the creation.
  if (!files.metadata(directory / "blobs")) {
    if (auto created = files.create_dir_all(directory / "blobs"); !created) return io_error(created.error());
  }

  auto stored = read_stored_parameters(inner);
  if (!stored) return make_unexpected(stored.error());
  // The outer result tells whether reading worked, the inner optional whether there was anything
  // to read. Nothing stored means these settings become the ones later opens are held to.
  if (!*stored) {
    if (auto written = write_parameters(inner); !written) return make_unexpected(written.error());
  } else if (auto same = compare_parameters(**stored, inner); !same) {
    return make_unexpected(same.error());
  }

  const std::filesystem::path data_path = directory / "db";
  auto file = files.open(data_path, fs::OpenOptions{.read = true,
                                                     .write = true,
                                                     .create = true,
                                                     .create_new = inner.create_new});
  if (!file) return io_error(file.error());
  // The lock belongs to the returned file, so the caller must keep that file for as long as the
  // database runs. The cause of a failure survives only as text in the new error's message.
  if (auto locked = (*file)->try_lock_exclusive(); !locked) {
    return io_error(IoError::custom(
        IoErrorKind::Other,
        fmt::format("could not acquire lock on {}: {}", path_debug(data_path), locked.error().debug())));
  }
  return std::move(*file);
}

// Only makes up a name; open_file creates the directory. The clock tells runs apart, the process
// id tells processes apart, and the counter separates calls made at the same instant.
std::filesystem::path Config::gen_temp_path() {
  const std::uint64_t salt = SALT_COUNTER.fetch_add(1);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  const auto pid = static_cast<unsigned __int128>(static_cast<std::uint32_t>(::getpid()));
  // Nanoseconds 1, pid 2 and salt 3 give 281474976710656 + 131072 + 3 = 281474976841731. The
  // present time in nanoseconds takes about 61 bits, so shifting it by 48 needs the 128-bit type.
  const unsigned __int128 n = (nanos << 48) + (pid << 16) + salt;
  std::string digits;
  unsigned __int128 rest = n;
  // Peels off decimal digits from the lowest up, putting each in front of the earlier ones.
  // Testing at the end makes 0 yield one digit instead of an empty string.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
    rest /= 10;
  } while (rest != 0);
  return std::filesystem::path("/dev/shm/pagecache.tmp." + digits);
}

std::string Config::debug() const { return fmt::format("Config({})", inner_->debug()); }

Result<std::vector<std::filesystem::path>> RunningConfig::get_snapshot_files() const {
  std::filesystem::path prefix = (*this)->get_path() / "snap.";
  // The filter below compares whole path texts, so the directory is listed, and the prefix built,
  // from one absolute path.
  if (prefix.is_relative()) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return io_error(IoError::from_os(ec.value()));
    prefix = cwd / prefix;
  }
  fs::FileSystem& files = *(*this)->file_system;
  const std::filesystem::path directory = prefix.parent_path();
  if (!files.metadata(directory)) {
    if (auto created = files.create_dir_all(directory); !created) return io_error(created.error());
  }
  auto entries = files.list_dir(directory);
  if (!entries) return io_error(entries.error());
  const std::string prefix_text = text::lossy_utf8(prefix.string());
  std::vector<std::filesystem::path> snapshots;
  // Any name that starts with "snap." is taken, whatever follows: "/data/snap.12" and
  // "/data/snap.x" match, "/data/db" does not.
  for (auto& entry : *entries) {
    if (text::lossy_utf8(entry.string()).starts_with(prefix_text)) snapshots.push_back(std::move(entry));
  }
  return snapshots;
}

std::string RunningConfig::debug() const {
  return fmt::format("RunningConfig {{ inner: {}, file: File }}", inner.debug());
}

// The default settings give the lines "segment_size: 524288", "use_compression: false" and
// "version: 0.34", each ended by a newline. deserialize looks the keys up by these exact names, so
// the two must change together.
std::vector<std::uint8_t> StorageParameters::serialize() const {
  const std::string text = fmt::format("segment_size: {}\nuse_compression: {}\nversion: {}.{}\n", segment_size,
                                       use_compression, version.first, version.second);
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  // Computed before the checksum bytes are appended, since the reader checks the text alone. The
  // low byte goes first: 0x11223344 is stored as 44 33 22 11.
  const std::uint32_t crc = crc32(bytes);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  return bytes;
}

// Collects all lines into a map first and then picks out the three keys, so line order does not
// matter and unknown keys are ignored.
Result<StorageParameters> StorageParameters::deserialize(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Without a newline, find returns npos and substr takes the rest, so a last line that is not
    // terminated still counts.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!text::is_valid_utf8(line)) {
      VASK_ERROR(kTarget, "failed to parse persisted config as UTF-8. This changed in vask version 0.29");
      return make_unexpected(
          Error::unsupported("failed to open database that may have been created using a vask version earlier "
                             "than 0.29"));
    }
    // An empty line has no separator either and fails the whole parse.
    const std::size_t split = line.find(": ");
    if (split == std::string_view::npos) return parse_failure(fmt::format("failed to parse persisted config line: {}", line));
    std::string_view value = line.substr(split + 2);
    // Cuts the value at a second separator: "a: b: c" yields key "a" and value "b".
    value = value.substr(0, value.find(": "));
    // When a key appears twice, the later line wins.
    values.insert_or_assign(std::string(line.substr(0, split)), std::string(value));
  }

  // The pointer leads into the map, so it is valid only while the map lives and stays unchanged.
  auto required = [&](std::string_view key) -> const std::string* {
    const auto found = values.find(key);
    return found == values.end() ? nullptr : &found->second;
  };
  StorageParameters parameters;

  const std::string* segment_size = required("segment_size");
  if (segment_size == nullptr) {
    return parse_failure("failed to retrieve required configuration parameter: segment_size");
  }
  const auto size = text::parse_u64(*segment_size);
  if (!size) return parse_failure(fmt::format("failed to parse segment_size value: {}", *segment_size));
  parameters.segment_size = *size;

  const std::string* use_compression = required("use_compression");
  if (use_compression == nullptr) {
    return parse_failure("failed to retrieve required configuration parameter: use_compression");
  }
  if (*use_compression != "true" && *use_compression != "false") {
    return parse_failure(fmt::format("failed to parse use_compression value: {}", *use_compression));
  }
  parameters.use_compression = *use_compression == "true";

  const std::string* version = required("version");
  if (version == nullptr) return parse_failure("failed to retrieve required configuration parameter: version");
  const std::string_view version_text = *version;
  const std::size_t dot = version_text.find('.');
  // Without a dot, substr takes the whole text, so "7" parses as the major number and is then
  // refused for its missing minor one.
  const auto major = text::parse_u64(version_text.substr(0, dot));
  if (!major) return parse_failure(fmt::format("failed to parse major version value from line: {}", *version));
  if (dot == std::string_view::npos) {
    return parse_failure(fmt::format("failed to parse minor version value: {}", *version));
  }
  const std::string_view after = version_text.substr(dot + 1);
  // Stops at a second dot: "0.34.1" gives major 0 and minor 34, and the rest is ignored.
  const auto minor = text::parse_u64(after.substr(0, after.find('.')));
  if (!minor) return parse_failure(fmt::format("failed to parse minor version value from line: {}", *version));
  parameters.version = {*major, *minor};
  return parameters;
}

}  // namespace vask
