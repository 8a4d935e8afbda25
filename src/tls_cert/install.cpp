// Installation of PEM files: each file is staged in a fresh temporary sibling, then renamed into place.
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kestrova_external_utils/functions/utf8.hpp"
#include "src/tls_cert/functions.hpp"
#include "src/tls_cert/install.hpp"

namespace kestrova::tls_cert {
namespace {

namespace fs = std::filesystem;

std::string os_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

fs::path directory_of(const fs::path& destination) {
  fs::path directory = destination.parent_path();
  // A bare file name has an empty parent path, which open and create_directories cannot use; "."
  // names the same place.
  return directory.empty() ? fs::path(".") : directory;
}

void sync_directory(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename itself already happened
  ::close(fd);
}

}  // namespace

std::expected<void, std::string> apply_mode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    return std::unexpected(fmt::format("could not set permissions on {}: {}", path.string(), os_text(errno)));
  }
  return {};
}

// Writes `bytes` to a temporary file beside the destination and leaves the destination alone. On
// success the caller must pass the result to commit_file or discard_file; on failure no new
// temporary file is left behind.
std::expected<StagedFile, std::string> stage_file(const fs::path& destination, std::string_view bytes, mode_t mode) {
  const fs::path directory = directory_of(destination);
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) return std::unexpected(fmt::format("could not create {}: {}", directory.string(), os_text(error.value())));

  const fs::path name = destination.filename();
  // A path that ends in "/" has an empty file name and would give the temporary name "..tmp", so
  // it is refused along with "." and "..".
  if (name.empty() || name == "." || name == ".." || !functions::is_valid_utf8(name.native())) {
    return std::unexpected(fmt::format("invalid destination path: {}", destination.string()));
  }

  // The temporary file is always created afresh with the final mode, never reused: a leftover from a
  // crash, or a link planted in its place, never receives key bytes.
  StagedFile staged{directory / ("." + name.native() + ".tmp"), destination};
  if (::unlink(staged.temporary.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("could not create {}: {}", staged.temporary.string(), os_text(errno)));
  }
  // O_EXCL makes the open fail if anything has taken the name since the unlink, and `mode` applies
  // from the first moment, so key bytes never sit in a file with wider permissions.
  const int fd = ::open(staged.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(fmt::format("could not create {}: {}", staged.temporary.string(), os_text(errno)));

  // Callers build the message before this runs, so errno is read before close and unlink can
  // change it.
  auto fail = [&](std::string text) {
    ::close(fd);
    ::unlink(staged.temporary.c_str());
    return std::unexpected(std::move(text));
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A short write just continues from `written`. A result of 0 sets no errno and could repeat
    // forever, so it is reported as EIO.
    if (n <= 0) return fail(fmt::format("could not write {}: {}", staged.temporary.string(), os_text(n < 0 ? errno : EIO)));
    written += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail(fmt::format("could not flush {}: {}", staged.temporary.string(), os_text(errno)));
  ::close(fd);
  // The umask can only take bits away at creation: 0644 under umask 0077 becomes 0600, and this
  // puts 0644 back.
  if (auto moded = apply_mode(staged.temporary, mode); !moded) {
    ::unlink(staged.temporary.c_str());
    return std::unexpected(moded.error());
  }
  return staged;
}

std::expected<void, std::string> commit_file(const StagedFile& staged) {
  // The temporary file is in the destination's own directory, so the rename stays within one
  // directory and replaces the old file in a single step.
  if (::rename(staged.temporary.c_str(), staged.destination.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const int error = errno;
    ::unlink(staged.temporary.c_str());
    return std::unexpected(fmt::format("could not install {}: {}", staged.destination.string(), os_text(error)));
  }
  // The rename is a change to the directory, so the directory is synced to make it last through a
  // crash.
  sync_directory(directory_of(staged.destination));
  return {};
}

void discard_file(const StagedFile& staged) { ::unlink(staged.temporary.c_str()); }

std::expected<void, std::string> install_atomically(const fs::path& destination, std::string_view bytes, mode_t mode) {
  auto staged = stage_file(destination, bytes, mode);
  if (!staged) return std::unexpected(staged.error());
  return commit_file(*staged);
}

// Stages both files before touching either destination, so a full disk or a bad path shows up
// while the old pair is intact. Then it commits the key, and after it the certificate, undoing the
// key if the certificate fails.
std::expected<void, std::string> install_pair(const fs::path& key_path, std::string_view key_pem,
                                              const fs::path& certificate_path, std::string_view certificate_pem) {
  // The key is for its owner only; the certificate holds nothing secret and is readable by all.
  auto key = stage_file(key_path, key_pem, 0600);
  if (!key) return std::unexpected(key.error());
  auto certificate = stage_file(certificate_path, certificate_pem, 0644);
  if (!certificate) {
    discard_file(*key);
    return std::unexpected(certificate.error());
  }

  // The previous key stays reachable under a second name until the certificate is in place, so a failed
  // certificate rename can put it back and the pair on disk always matches.
  const fs::path previous = directory_of(key_path) / ("." + key_path.filename().native() + ".previous");
  ::unlink(previous.c_str());
  bool had_previous = false;
  // A hard link keeps the old key's data alive when the rename replaces key_path. It cannot
  // overwrite an existing name, hence the unlink before it. ENOENT means there was no earlier key
  // to keep.
  if (::link(key_path.c_str(), previous.c_str()) == 0) {
    had_previous = true;
  } else if (errno != ENOENT) {
    // Without a way back to the old key the installation stops here, before either destination has
    // changed.
    const int error = errno;
    discard_file(*key);
    discard_file(*certificate);
    return std::unexpected(fmt::format("could not install {}: {}", key_path.string(), os_text(error)));
  }

  // commit_file has already removed the key's temporary file and the old key is still in place, so
  // only the staged certificate and the second link are left to clear.
  if (auto committed = commit_file(*key); !committed) {
    discard_file(*certificate);
    if (had_previous) ::unlink(previous.c_str());
    return committed;
  }
  if (auto committed = commit_file(*certificate); !committed) {
    // The new key is already in place. The old one is renamed back over it, or, when there was
    // none, the new key is removed so that it does not stay without its certificate.
    if (had_previous) {
      ::rename(previous.c_str(), key_path.c_str());
    } else {
      ::unlink(key_path.c_str());
    }
    sync_directory(directory_of(key_path));
    return committed;
  }
  // Both renames are done, so the second name for the old key goes too.
  if (had_previous) ::unlink(previous.c_str());
  return {};
}

}  // namespace kestrova::tls_cert
