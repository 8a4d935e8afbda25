/*
 * Loads the onnxruntime C API with dlopen, opens a model graph as a session and turns batches of
 * token ids into the model's token states. onnx_runtime hands out one process-wide API table and
 * environment; OnnxSession::open takes them, sets the session options and records which inputs the
 * graph wants and which output to read. run depends on those recorded names: it builds one tensor
 * per input in the same order and copies the output into plain floats. Status-returning C calls go
 * through failure, so an empty text means success and the first non-empty one becomes the caller's
 * error.
 */
#include "src/semantic/embedding/onnx_session.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <onnxruntime_c_api.h>
#include <semantic_pins.hpp>

#include "kestrova_external_utils/functions/sha256.hpp"
#include "src/semantic/embedding/model_files.hpp"

namespace kestrova::semantic::embedding {
namespace {

// The text of a failed call's status, releasing it; empty for success.
std::string failure(const OrtApi* api, OrtStatus* status) {
  // onnxruntime reports success as a null status, so there is nothing to release here.
  if (status == nullptr) return {};
  // The message belongs to the status, so it is copied before the status is released.
  std::string text = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  // Callers test for success with empty(), so a failure without a message must still yield some
  // text.
  return text.empty() ? std::string("onnxruntime call failed") : text;
}

std::expected<OnnxRuntime, std::string> load_runtime() {
  // The same relative path locates the library and names its pin. A version of 1.2.3 would give
  // onnxruntime-1.2.3/lib/libonnxruntime.so.1.2.3.
  const std::string relative = fmt::format("onnxruntime-{0}/lib/libonnxruntime.so.{0}", pins::kOnnxRuntimeVersion);
  const std::filesystem::path library = std::filesystem::path(pins::kDepsRoot) / relative;
  // The digest check comes before dlopen because loading a library already runs its initialisers.
  if (auto checked = check_pinned_file(library, relative); !checked) return std::unexpected(std::move(checked.error()));
  // Never closed: sessions and the environment live until the process ends.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(fmt::format("load {}: {}", library.string(), ::dlerror()));
  using GetApiBase = const OrtApiBase* (*)();
  const auto get_api_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
  if (get_api_base == nullptr) return std::unexpected(fmt::format("{}: OrtGetApiBase not found", library.string()));
  // GetApi returns null when the library is older than the headers this was compiled with; calling
  // through a table of another version would misread its layout.
  const OrtApi* api = get_api_base()->GetApi(ORT_API_VERSION);
  if (api == nullptr) {
    return std::unexpected(fmt::format("{} does not offer API version {}", library.string(), ORT_API_VERSION));
  }
  OrtEnv* env = nullptr;
  if (auto error = failure(api, api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "kestrova", &env)); !error.empty()) {
    return std::unexpected("create environment: " + error);
  }
  return OnnxRuntime{api, env};
}

}  // namespace

std::expected<OnnxRuntime, std::string> onnx_runtime() {
  static std::mutex mutex;
  static std::optional<OnnxRuntime> loaded;
  // The lock is held for the whole load, so threads that arrive together wait for one load instead
  // of each creating an environment. Only a success is stored in `loaded`.
  std::lock_guard lock(mutex);
  if (!loaded) {
    auto runtime = load_runtime();
    if (!runtime) return runtime;
    loaded = *runtime;
  }
  return *loaded;
}

std::expected<std::unique_ptr<OnnxSession>, std::string> OnnxSession::open(const std::filesystem::path& graph,
                                                                           std::size_t threads) {
  auto runtime = onnx_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  const OrtApi* api = runtime->api;

  OrtSessionOptions* options = nullptr;
  if (auto error = failure(api, api->CreateSessionOptions(&options)); !error.empty()) return std::unexpected(error);
  // The options are needed only until CreateSession returns; the owner releases them on the error
  // returns as well.
  const std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> options_owner(options,
                                                                                       api->ReleaseSessionOptions);
  // onnxruntime takes 0 as "choose a count yourself", so 0 is raised to 1; at the other end 200
  // becomes 64.
  const int thread_count = static_cast<int>(std::clamp<std::size_t>(threads, 1, 64));
  // From here each setting is applied only while `error` is empty, so the first failure is the one
  // reported.
  std::string error = failure(api, api->SetIntraOpNumThreads(options, thread_count));
  if (error.empty()) error = failure(api, api->SetInterOpNumThreads(options, 1));
  if (error.empty()) error = failure(api, api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL));
  // Idle inference threads sleep instead of spinning: the cores are shared with request handling.
  if (error.empty()) error = failure(api, api->AddSessionConfigEntry(options, "session.intra_op.allow_spinning", "0"));
  // Runs side by side on one session would all allocate through the session's arena and its one lock:
  // on busy cores a preempted holder stalls every lane. The process allocator serves each thread apart.
  if (error.empty()) error = failure(api, api->DisableCpuMemArena(options));
  if (!error.empty()) return std::unexpected("session options: " + error);

  OrtSession* session = nullptr;
  if (error = failure(api, api->CreateSession(runtime->env, graph.c_str(), options, &session)); !error.empty()) {
    return std::unexpected(fmt::format("open {}: {}", graph.string(), error));
  }
  // From here `opened` owns the session, and each early return below releases it through the
  // destructor.
  std::unique_ptr<OnnxSession> opened(new OnnxSession(*runtime, session));

  OrtAllocator* allocator = nullptr;
  if (error = failure(api, api->GetAllocatorWithDefaultOptions(&allocator)); !error.empty()) return std::unexpected(error);
  // The runtime allocates the name with `allocator`; it is copied into a string and given back to
  // that same allocator.
  const auto name_of = [&](bool input, std::size_t index) -> std::expected<std::string, std::string> {
    char* name = nullptr;
    OrtStatus* status = input ? api->SessionGetInputName(session, index, allocator, &name)
                              : api->SessionGetOutputName(session, index, allocator, &name);
    if (auto text = failure(api, status); !text.empty()) return std::unexpected(text);
    std::string copy(name);
    allocator->Free(allocator, name);
    return copy;
  };
  std::size_t inputs = 0;
  std::size_t outputs = 0;
  if (error = failure(api, api->SessionGetInputCount(session, &inputs)); !error.empty()) return std::unexpected(error);
  if (error = failure(api, api->SessionGetOutputCount(session, &outputs)); !error.empty()) return std::unexpected(error);
  for (std::size_t i = 0; i < inputs; ++i) {
    auto name = name_of(true, i);
    if (!name) return std::unexpected(std::move(name.error()));
    // run feeds zeros to an input that is neither the ids nor the mask, which suits only
    // token_type_ids. A graph with another input is refused here instead of being run on made-up
    // data.
    if (*name != "input_ids" && *name != "attention_mask" && *name != "token_type_ids") {
      return std::unexpected(fmt::format("{}: unexpected model input '{}'", graph.string(), *name));
    }
    opened->input_names_.push_back(std::move(*name));
  }
  for (const std::string_view required : {"input_ids", "attention_mask"}) {
    if (std::ranges::find(opened->input_names_, required) == opened->input_names_.end()) {
      return std::unexpected(fmt::format("{}: the model has no input '{}'", graph.string(), required));
    }
  }
  for (std::size_t i = 0; i < outputs; ++i) {
    auto name = name_of(false, i);
    if (!name) return std::unexpected(std::move(name.error()));
    // A sole output is taken whatever it is called; among several, only the exact name counts. run
    // checks the shape, since a name says nothing about it.
    if (*name == "last_hidden_state" || (outputs == 1)) opened->output_name_ = std::move(*name);
  }
  if (opened->output_name_.empty()) {
    return std::unexpected(fmt::format("{}: the model has no output 'last_hidden_state'", graph.string()));
  }
  return opened;
}

// The environment is shared by all sessions of the process and stays alive.
OnnxSession::~OnnxSession() { runtime_.api->ReleaseSession(session_); }

// Members are only read here and the tensors are local to the call, which keeps concurrent runs
// apart. `batch.ids` and `batch.mask` must each hold rows × width values, since the tensors are
// declared with that shape.
std::expected<TokenStates, std::string> OnnxSession::run(const TokenBatch& batch) {
  const OrtApi* api = runtime_.api;
  OrtMemoryInfo* memory = nullptr;
  if (auto error = failure(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory)); !error.empty()) {
    return std::unexpected(error);
  }
  const std::unique_ptr<OrtMemoryInfo, void (*)(OrtMemoryInfo*)> memory_owner(memory, api->ReleaseMemoryInfo);

  const std::int64_t shape[] = {static_cast<std::int64_t>(batch.rows), static_cast<std::int64_t>(batch.width)};
  // Backs token_type_ids. The tensors below point into these vectors without copying, so `zeros`
  // and the batch must outlive the Run call.
  const std::vector<std::int64_t> zeros(batch.ids.size(), 0);
  // Slots start as null so that release_all can skip those never filled when creating a tensor
  // fails midway.
  std::vector<OrtValue*> inputs(input_names_.size(), nullptr);
  const auto release_all = [api](const std::vector<OrtValue*>& values) {
    for (OrtValue* value : values) {
      if (value != nullptr) api->ReleaseValue(value);
    }
  };
  std::vector<const char*> input_names;
  std::string error;
  for (std::size_t i = 0; i < input_names_.size() && error.empty(); ++i) {
    const std::string& name = input_names_[i];
    const std::vector<std::int64_t>& data = name == "input_ids" ? batch.ids : name == "attention_mask" ? batch.mask : zeros;
    input_names.push_back(name.c_str());
    // The runtime reads the tensors only; the const_cast is what its C signature asks for.
    error = failure(api, api->CreateTensorWithDataAsOrtValue(
                             memory, const_cast<std::int64_t*>(data.data()), data.size() * sizeof(std::int64_t), shape,
                             2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[i]));
  }
  OrtValue* output = nullptr;
  const char* output_name = output_name_.c_str();
  if (error.empty()) {
    error = failure(api, api->Run(session_, nullptr, input_names.data(), inputs.data(), inputs.size(), &output_name, 1,
                                  &output));
  }
  // Released before the error is looked at, so a failed Run frees its inputs too.
  release_all(inputs);
  if (!error.empty()) return std::unexpected(error);
  const std::unique_ptr<OrtValue, void (*)(OrtValue*)> output_owner(output, api->ReleaseValue);

  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (error = failure(api, api->GetTensorTypeAndShape(output, &info)); !error.empty()) return std::unexpected(error);
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::size_t rank = 0;
  std::int64_t dims[3] = {0, 0, 0};
  error = failure(api, api->GetTensorElementType(info, &type));
  if (error.empty()) error = failure(api, api->GetDimensionsCount(info, &rank));
  // `dims` has room for three values, so the dimensions are fetched only for rank 3; another rank
  // is rejected just below.
  if (error.empty() && rank == 3) error = failure(api, api->GetDimensions(info, dims, 3));
  api->ReleaseTensorTypeAndShapeInfo(info);
  // Two texts padded to 16 tokens must give [2, 16, dim]. An already pooled output of shape [2,
  // dim] has rank 2 and is refused.
  if (error.empty() && (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || rank != 3 || dims[0] != shape[0] ||
                        dims[1] != shape[1] || dims[2] <= 0)) {
    error = fmt::format("the model's output is not a float tensor of shape [{}, {}, dim]", shape[0], shape[1]);
  }
  float* values = nullptr;
  if (error.empty()) error = failure(api, api->GetTensorMutableData(output, reinterpret_cast<void**>(&values)));
  if (!error.empty()) return std::unexpected(error);
  TokenStates states;
  states.dim = static_cast<std::size_t>(dims[2]);
  // `values` points into the output tensor, which is released on return, hence the copy. For 2
  // rows, width 16 and dim 384 it takes 12288 floats.
  states.values.assign(values, values + batch.rows * batch.width * states.dim);
  return states;
}

}  // namespace kestrova::semantic::embedding
