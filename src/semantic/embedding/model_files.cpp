/*
 * Makes sure a model's graph and tokenizer files are in its cache directory and returns their
 * paths. A file with a pinned digest is used if the cached copy matches it; otherwise it is
 * brought in from the installed models and checked once more. A file without a pin has to be in
 * the cache directory already, and its content is not checked.
 */
#include "src/semantic/embedding/model_files.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <semantic_pins.hpp>

#include "kestrova_external_utils/functions/sha256.hpp"
#include "src/semantic/embedding/tokenizer.hpp"

namespace kestrova::semantic::embedding {
namespace {

std::optional<std::string_view> pinned_digest(std::string_view pinned_path) {
  for (const pins::Pin& pin : pins::kPins) {
    if (pin.path == pinned_path) return pin.sha256;
  }
  return std::nullopt;
}

// Puts `source` at `target` through a temporary sibling of its own, so neither a crash nor a second load
// of the same model at the same moment leaves a partial file there. A hard link where the file system
// allows one (the server never writes model files, and their digests are checked at every load), else a
// copy: a fresh base directory then costs no disk space per model.
std::expected<void, std::string> copy_in(const std::filesystem::path& source, const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> copies{0};
  std::filesystem::path temporary = target;
  // The process id keeps two processes apart and the counter two calls within one, as in
  // ".tmp.4711.0" and ".tmp.4711.1". The name sits next to the target, so the rename stays within
  // one file system.
  temporary += fmt::format(".tmp.{}.{}", ::getpid(), copies.fetch_add(1));
  std::error_code error;
  std::filesystem::create_hard_link(source, temporary, error);
  if (error) {
    // A hard link cannot cross file systems, so its failure is not final: the error is dropped and
    // the copy decides.
    error.clear();
    std::filesystem::copy_file(source, temporary, std::filesystem::copy_options::overwrite_existing, error);
  }
  // Runs once the temporary is complete; whoever opens `target` meanwhile gets the former file or
  // the new one, not a part.
  if (!error) std::filesystem::rename(temporary, target, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return std::unexpected(fmt::format("copy {} to {}: {}", source.string(), target.string(), error.message()));
  }
  return {};
}

std::expected<std::filesystem::path, std::string> prepare_file(const ModelEntry& entry, std::string_view name,
                                                               const std::filesystem::path& cache_dir,
                                                               const std::filesystem::path& installed_dir) {
  const std::filesystem::path cached = cache_dir / name;
  // The pin table is keyed by this path, which has the same layout below its root as the installed
  // models directory.
  const std::string pinned_path = fmt::format("models/{}/{}", entry.key, name);
  if (!pinned_digest(pinned_path)) {
    std::error_code error;
    // The error_code overload returns false where the status cannot be read, so that case too is
    // reported as not found and does not throw.
    if (!std::filesystem::is_regular_file(cached, error)) {
      return std::unexpected(fmt::format("model file {} not found (no package ships model '{}': place its files there)",
                                         cached.string(), entry.model));
    }
    return cached;
  }
  // A missing, unreadable or altered cached file all fall through to the installed one; the reason
  // is not reported.
  if (check_pinned_file(cached, pinned_path)) return cached;
  const std::filesystem::path installed = installed_dir / entry.key / name;
  std::error_code error;
  if (!std::filesystem::is_regular_file(installed, error)) {
    return std::unexpected(fmt::format("model file {} is not installed (run scripts/install-deps)", installed.string()));
  }
  if (auto copied = copy_in(installed, cached); !copied) return std::unexpected(std::move(copied.error()));
  // The installed file was not checked before the copy, so this is where a wrong one shows up; the
  // load then fails with both digests in the message.
  if (auto checked = check_pinned_file(cached, pinned_path); !checked) return std::unexpected(std::move(checked.error()));
  return cached;
}

}  // namespace

std::filesystem::path installed_models_dir() { return std::filesystem::path(pins::kDepsRoot) / "models"; }

std::expected<void, std::string> check_pinned_file(const std::filesystem::path& file, std::string_view pinned_path) {
  const auto expected = pinned_digest(pinned_path);
  // Without a pin there is nothing to compare, and the call succeeds without opening the file.
  // prepare_file() therefore looks for the pin itself before it relies on this result.
  if (!expected) return {};
  auto digest = functions::sha256_file_hex(file);
  if (!digest) return std::unexpected(digest.error().to_string());
  // A plain text comparison, so the pins have to be written in the same letter case as
  // sha256_file_hex() returns.
  if (*digest != *expected) {
    return std::unexpected(fmt::format("{}: SHA-256 {} does not match the pinned {}", file.string(), *digest, *expected));
  }
  return {};
}

std::expected<ModelFiles, std::string> prepare_model_files(const ModelEntry& entry,
                                                           const std::filesystem::path& cache_dir,
                                                           const std::filesystem::path& installed_dir) {
  std::error_code error;
  // Has to come first, as copy_in() creates its temporary in this directory. A directory that
  // already exists is no error.
  std::filesystem::create_directories(cache_dir, error);
  if (error) return std::unexpected(fmt::format("create {}: {}", cache_dir.string(), error.message()));
  auto graph = prepare_file(entry, kGraphFileName, cache_dir, installed_dir);
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto tokenizer = prepare_file(entry, tokenizer_file_name(entry.tokenizer), cache_dir, installed_dir);
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
  return ModelFiles{std::move(*graph), std::move(*tokenizer)};
}

}  // namespace kestrova::semantic::embedding
