// The peer of the embedding figures: a bare onnxruntime session of an installed model file, fed token ids
// prepared beforehand and padded per batch as our engine pads them, on a given number of threads; and
// several such sessions run side by side, one thread each taking the next batch.
// Needs the semantic headers (kestrova_use_semantic_headers) in the benchmark that includes it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <onnxruntime_c_api.h>

#include "src/semantic/embedding/model_files.hpp"
#include "src/semantic/embedding/onnx_session.hpp"
#include "src/semantic/embedding/registry.hpp"
#include "src/semantic/embedding/tokenizer.hpp"

namespace kestrova::bench {

class BareOnnxModel {
 public:
  // One batch of token ids, row-major, `shape` = {texts, tokens of the longest}.
  struct Batch {
    std::int64_t shape[2] = {0, 0};
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> mask;
    std::vector<std::int64_t> types;
  };

  // The installed model of `key`; the error is the runtime's or tokeniser's message.
  static std::expected<std::unique_ptr<BareOnnxModel>, std::string> open(std::string_view key, int threads) {
    namespace emb = semantic::embedding;
    const emb::ModelEntry* entry = emb::find_model(key);
    if (entry == nullptr) return std::unexpected("no model " + std::string(key));
    const auto dir = emb::installed_models_dir() / std::string(key);
    auto tokenizer = emb::open_tokenizer(entry->tokenizer, dir / std::string(emb::tokenizer_file_name(entry->tokenizer)));
    if (!tokenizer) return std::unexpected(tokenizer.error());
    auto runtime = emb::onnx_runtime();
    if (!runtime) return std::unexpected(runtime.error());
    std::unique_ptr<BareOnnxModel> model(new BareOnnxModel(runtime->api, std::move(*tokenizer)));
    const OrtApi* api = model->api_;
    if (auto failed = model->check(api->CreateSessionOptions(&model->options_))) return std::unexpected(*failed);
    if (auto failed = model->check(api->SetIntraOpNumThreads(model->options_, threads))) return std::unexpected(*failed);
    if (auto failed = model->check(api->CreateSession(runtime->env, (dir / "model.onnx").c_str(), model->options_,
                                                      &model->session_))) {
      return std::unexpected(*failed);
    }
    if (auto failed = model->check(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &model->memory_))) {
      return std::unexpected(*failed);
    }
    return model;
  }

  BareOnnxModel(const BareOnnxModel&) = delete;
  BareOnnxModel& operator=(const BareOnnxModel&) = delete;
  ~BareOnnxModel() {
    if (memory_ != nullptr) api_->ReleaseMemoryInfo(memory_);
    if (session_ != nullptr) api_->ReleaseSession(session_);
    if (options_ != nullptr) api_->ReleaseSessionOptions(options_);
  }

  // The texts tokenised (at most 512 tokens each) in batches of `batch`, in input order or, with
  // `by_length`, of texts of about one length (ordered by token count first).
  std::vector<Batch> prepare(std::span<const std::string> texts, std::size_t batch, bool by_length = false) const {
    std::vector<std::vector<std::int64_t>> all;
    for (const std::string& text : texts) all.push_back(tokenizer_->encode(text, 512));
    if (by_length) std::ranges::stable_sort(all, {}, [](const auto& ids) { return ids.size(); });
    std::vector<Batch> batches;
    for (std::size_t i = 0; i < all.size(); i += batch) {
      std::vector<std::vector<std::int64_t>> encoded;
      std::size_t width = 0;
      for (std::size_t j = i; j < std::min(i + batch, all.size()); ++j) {
        encoded.push_back(std::move(all[j]));
        width = std::max(width, encoded.back().size());
      }
      Batch b;
      b.shape[0] = static_cast<std::int64_t>(encoded.size());
      b.shape[1] = static_cast<std::int64_t>(width);
      for (const auto& row : encoded) {
        for (std::size_t t = 0; t < width; ++t) {
          b.ids.push_back(t < row.size() ? row[t] : tokenizer_->pad_id());
          b.mask.push_back(t < row.size() ? 1 : 0);
          b.types.push_back(0);
        }
      }
      batches.push_back(std::move(b));
    }
    return batches;
  }

  // Runs the model once over every batch; the runtime's message when a call fails.
  std::optional<std::string> run(std::vector<Batch>& batches) {
    for (Batch& b : batches) {
      if (auto failed = run_one(b)) return failed;
    }
    return std::nullopt;
  }

  // One batch through the model.
  std::optional<std::string> run_one(Batch& b) {
    const char* input_names[] = {"input_ids", "attention_mask", "token_type_ids"};
    const char* output_names[] = {"last_hidden_state"};
    OrtValue* inputs[3] = {};
    std::vector<std::int64_t>* data[] = {&b.ids, &b.mask, &b.types};
    std::optional<std::string> failed;
    for (int k = 0; k < 3 && !failed; ++k) {
      failed = check(api_->CreateTensorWithDataAsOrtValue(memory_, data[k]->data(), data[k]->size() * 8, b.shape, 2,
                                                          ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[k]));
    }
    OrtValue* output = nullptr;
    if (!failed) failed = check(api_->Run(session_, nullptr, input_names, inputs, 3, output_names, 1, &output));
    if (output != nullptr) api_->ReleaseValue(output);
    for (OrtValue* input : inputs) {
      if (input != nullptr) api_->ReleaseValue(input);
    }
    return failed;
  }

 private:
  BareOnnxModel(const OrtApi* api, std::unique_ptr<semantic::embedding::Tokenizer> tokenizer)
      : api_(api), tokenizer_(std::move(tokenizer)) {}

  std::optional<std::string> check(OrtStatus* status) const {
    if (status == nullptr) return std::nullopt;
    std::string message = api_->GetErrorMessage(status);
    api_->ReleaseStatus(status);
    return message;
  }

  const OrtApi* api_;
  std::unique_ptr<semantic::embedding::Tokenizer> tokenizer_;
  OrtSessionOptions* options_ = nullptr;
  OrtSession* session_ = nullptr;
  OrtMemoryInfo* memory_ = nullptr;
};

// The batches over the sessions side by side: a thread per session takes the next batch not yet taken.
// The first failure's message, if any.
inline std::optional<std::string> run_side_by_side(std::span<const std::unique_ptr<BareOnnxModel>> sessions,
                                                   std::vector<BareOnnxModel::Batch>& batches) {
  std::atomic<std::size_t> next{0};
  std::mutex failure_lock;
  std::optional<std::string> failure;
  std::vector<std::thread> threads;
  for (const auto& session : sessions) {
    threads.emplace_back([&, model = session.get()] {
      for (std::size_t b = next++; b < batches.size(); b = next++) {
        if (auto failed = model->run_one(batches[b])) {
          std::lock_guard lock(failure_lock);
          failure = std::move(failed);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return failure;
}

}  // namespace kestrova::bench
