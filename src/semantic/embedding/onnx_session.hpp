// The inference runtime: the onnxruntime library, loaded once per process from the dependency root
// after its pinned SHA-256 has been checked, with one shared environment; and a session, one model graph
// ready to run on a fixed number of threads. run may be called from several threads at once: each call
// is one inference of its own, and every call shares the session's weights and its intra-op threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct OrtApi;
struct OrtEnv;
struct OrtSession;

namespace kestrova::semantic::embedding {

struct OnnxRuntime {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
};

// The loaded runtime, loading it on the first call. A failure (library missing, digest mismatch, wrong
// API version) is not remembered: the next call tries again.
std::expected<OnnxRuntime, std::string> onnx_runtime();

// Token ids of `rows` texts, each row padded to `width` with the tokeniser's pad id; the mask is 1 for
// real tokens and 0 for padding.
struct TokenBatch {
  std::size_t rows = 0;
  std::size_t width = 0;
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> mask;
};

// The model's token states for a batch: rows × width × dim floats, row-major.
struct TokenStates {
  std::size_t dim = 0;
  std::vector<float> values;
};

class OnnxSession {
 public:
  // Opens the graph with `threads` (at least 1) threads per inference, on the CPU. The graph must take
  // "input_ids" and "attention_mask" (and may take "token_type_ids", fed zeros) and give
  // "last_hidden_state" (or, failing that name, its one output) of rank 3.
  static std::expected<std::unique_ptr<OnnxSession>, std::string> open(const std::filesystem::path& graph,
                                                                       std::size_t threads);
  ~OnnxSession();
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;

  std::expected<TokenStates, std::string> run(const TokenBatch& batch);

 private:
  OnnxSession(OnnxRuntime runtime, OrtSession* session) : runtime_(runtime), session_(session) {}

  OnnxRuntime runtime_;
  OrtSession* session_;
  std::vector<std::string> input_names_;
  std::string output_name_;
};

}  // namespace kestrova::semantic::embedding
