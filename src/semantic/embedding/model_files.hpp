// Where an embedding model's files come from. scripts/install-deps installs the shipped models (and the
// inference runtime) under a fixed dependency root; a model's key has its own cache directory under the
// base directory, which is filled from the installed copy on first use. A file with a pinned SHA-256 is
// used only when its digest matches; models that nothing ships are read from whatever an operator put
// into their cache directory. Blocking file work; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/semantic/embedding/registry.hpp"

namespace kestrova::semantic::embedding {

// The graph and tokeniser files of one model, ready to open.
struct ModelFiles {
  std::filesystem::path graph;
  std::filesystem::path tokenizer;
};

inline constexpr std::string_view kGraphFileName = "model.onnx";

// The installed models: one directory per key under the dependency root.
std::filesystem::path installed_models_dir();

// Checks `file` against the pin of `pinned_path` (its path under the dependency root): nothing when the
// digests match or nothing is pinned there; otherwise a text naming the file.
std::expected<void, std::string> check_pinned_file(const std::filesystem::path& file, std::string_view pinned_path);

// Makes `cache_dir` hold the entry's graph and tokeniser: a pinned file that is missing there, or whose
// digest differs, is linked or copied in from `installed_dir`/<key> (through a temporary sibling and a rename),
// and the copy must match its pin. An unpinned file must be in the cache directory already. The error
// names the file and what is wrong.
std::expected<ModelFiles, std::string> prepare_model_files(const ModelEntry& entry,
                                                           const std::filesystem::path& cache_dir,
                                                           const std::filesystem::path& installed_dir);

}  // namespace kestrova::semantic::embedding
