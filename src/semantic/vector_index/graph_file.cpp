/*
 * Turns a SavedGraph into bytes and back, and moves those bytes to and from disk. Encoding builds
 * the label table first, because the header carries a checksum over table and payload. Decoding
 * checks the lengths before it slices the buffer, and the checksum before it reads a label.
 * Writing hands over header, table and payload as separate pieces, while reading loads the whole
 * file and passes it to the decoder.
 */
#include "src/semantic/vector_index/graph_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <xxhash.h>

#include "kestrova_external_utils/functions/atomic_file.hpp"

namespace kestrova::semantic::vector_index {

namespace {

// Shifting makes the byte order independent of the host: 0x0102 in 2 bytes is appended as 02 01.
// Bits above `bytes` bytes are dropped.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// Starts at the highest byte, so 02 01 gives 0x02 shifted up and added to 0x01's place in reverse:
// 0x01, then 0x0102. The caller makes sure `at + count` lies within `bytes`.
std::uint64_t get_le(std::string_view bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

// Keeps the labels in the order given; they must already be strictly ascending, or
// decode_saved_graph refuses the result.
std::string encode_table(const SavedGraph& graph) {
  std::string table;
  table.reserve(graph.labels.size() * kLabelBytes);
  for (const std::uint64_t label : graph.labels) put_le(table, label, 8);
  return table;
}

// The checksum covers what follows the header: the table and the payload.
std::uint64_t checksum(std::string_view table, std::string_view payload) {
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  XXH3_64bits_update(state, table.data(), table.size());
  XXH3_64bits_update(state, payload.data(), payload.size());
  const std::uint64_t sum = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  return sum;
}

// The order and widths must match the offsets decode_saved_graph reads: 8 + 2 + 2 + 4 + 8 + 8 + 8
// = 40 bytes.
std::string encode_header(const SavedGraph& graph, std::string_view table) {
  std::string header(kGraphMagic);
  put_le(header, graph.model_id, 2);
  put_le(header, graph.dims, 2);
  put_le(header, 0, 4);
  put_le(header, graph.labels.size(), 8);
  put_le(header, graph.payload.size(), 8);
  put_le(header, checksum(table, graph.payload), 8);
  return header;
}

}  // namespace

std::string encode_saved_graph(const SavedGraph& graph) {
  const std::string table = encode_table(graph);
  std::string bytes = encode_header(graph, table);
  bytes += table;
  bytes += graph.payload;
  return bytes;
}

std::expected<SavedGraph, std::string> decode_saved_graph(std::string bytes) {
  if (bytes.size() < kGraphHeaderBytes) return std::unexpected(std::string("too short"));
  const std::string_view magic = std::string_view(bytes).substr(0, kGraphMagic.size());
  if (magic != kGraphMagic) {
    return std::unexpected(std::string(magic.starts_with(kGraphMagicPrefix) ? "an earlier layout" : "not a saved graph"));
  }
  const std::uint64_t count = get_le(bytes, 16, 8);
  const std::uint64_t length = get_le(bytes, 24, 8);
  const std::size_t after_header = bytes.size() - kGraphHeaderBytes;
  // Dividing keeps a huge count from wrapping; past this check the table fits and the subtraction
  // below cannot underflow. With 100 bytes after the header, 12 labels pass and 13 do not.
  if (count > after_header / kLabelBytes) {
    return std::unexpected(fmt::format("length {} of {} bytes", count * kLabelBytes, after_header));
  }
  const std::uint64_t table_bytes = count * kLabelBytes;
  // Must match exactly, so surplus bytes are refused like missing ones: 100 bytes with 3 labels
  // need a length of 76.
  if (length != after_header - table_bytes) {
    return std::unexpected(fmt::format("length {} of {} bytes", length, after_header - table_bytes));
  }
  const std::string_view table = std::string_view(bytes).substr(kGraphHeaderBytes, table_bytes);
  const std::string_view payload = std::string_view(bytes).substr(kGraphHeaderBytes + table_bytes);
  if (checksum(table, payload) != get_le(bytes, 32, 8)) return std::unexpected(std::string("checksum mismatch"));
  SavedGraph graph;
  graph.model_id = static_cast<std::uint16_t>(get_le(bytes, 8, 2));
  graph.dims = static_cast<std::uint16_t>(get_le(bytes, 10, 2));
  graph.labels.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    graph.labels[i] = get_le(table, i * kLabelBytes, 8);
    // Equal neighbours fail too, so a label cannot appear twice.
    if (i > 0 && graph.labels[i] <= graph.labels[i - 1]) return std::unexpected(std::string("labels not ascending"));
  }
  // Reuses the buffer for the payload; `table` and `payload` view it and must not be used from
  // here on.
  bytes.erase(0, kGraphHeaderBytes + table_bytes);
  graph.payload = std::move(bytes);
  return graph;
}

std::expected<void, std::string> write_graph_file(const std::filesystem::path& path, const SavedGraph& graph) {
  // The pieces go out one after another: the payload is the graph's whole size and is not copied.
  const std::string table = encode_table(graph);
  const std::string header = encode_header(graph, table);
  auto written = functions::write_file_atomically(path, [&](const functions::ContentSink& sink) -> functions::IoResult<void> {
    for (const std::string_view piece : {std::string_view(header), std::string_view(table), std::string_view(graph.payload)}) {
      if (auto put = sink(piece); !put) return put;
    }
    return {};
  });
  if (!written) return std::unexpected(written.error().to_string());
  return {};
}

std::expected<std::optional<SavedGraph>, std::string> read_graph_file(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // A missing file is a normal outcome, not an error.
  if (error == std::errc::no_such_file_or_directory) return std::optional<SavedGraph>{};
  if (error) return std::unexpected(fmt::format("size of {}: {}", path.string(), error.message()));
  std::string bytes(size, '\0');
  std::ifstream in(path, std::ios::binary);
  // A failed open also fails this read, so one check covers both.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    return std::unexpected(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  }
  auto graph = decode_saved_graph(std::move(bytes));
  if (!graph) return std::unexpected(std::move(graph.error()));
  return std::optional<SavedGraph>{std::move(*graph)};
}

}  // namespace kestrova::semantic::vector_index
