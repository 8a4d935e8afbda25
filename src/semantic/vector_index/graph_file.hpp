// The saved graph: a keyspace's nearest-neighbour index as the index library serialises it, kept beside the
// keyspace's stored vector records so that a start-up loads it instead of inserting every vector again.
// The graph names the labels it holds; a start keeps a label's vector only where it is, in the graph's
// stored form, exactly the vector of the record that now holds the label, so a graph saved before later
// writes (a background save, then a crash) is brought up to date vector by vector: what still matches the
// records stays, the rest is taken out or added again.
//
// File layout (integers little-endian):
//   0   8  magic "KVGRAPH4"
//   8   2  model id
//   10  2  dimensions
//   12  4  zero
//   16  8  n: vectors the graph holds
//   24  8  payload length in bytes
//   32  8  XXH3-64 of the label table and the payload
//   40  8n  label table: the labels, ascending
//   40 + 8n  payload: the index library's serialised index, each label under the key graph_key gives it
//            (keyspace_vectors.cpp), vectors set aside under keys of their own
// Files of the earlier layouts ("KVGRAPH1" to "KVGRAPH3") name their vectors by other keys and are not used:
// the index is rebuilt from the records instead.
// Pure functions apart from the two file functions, which block on I/O; callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::semantic::vector_index {

inline constexpr std::string_view kGraphFileName = "vectors.graph";
inline constexpr std::string_view kGraphMagic = "KVGRAPH4";
inline constexpr std::string_view kGraphMagicPrefix = "KVGRAPH";
inline constexpr std::size_t kGraphHeaderBytes = 40;
inline constexpr std::size_t kLabelBytes = 8;

struct SavedGraph {
  std::uint16_t model_id = 0;
  std::uint16_t dims = 0;
  std::vector<std::uint64_t> labels;  // the labels of the vectors it holds, ascending
  std::string payload;
};

std::string encode_saved_graph(const SavedGraph& graph);
// The saved graph in `bytes`, or why it cannot be used: "too short", "an earlier layout", "not a saved
// graph", "length {} of {} bytes", "checksum mismatch", "labels not ascending".
std::expected<SavedGraph, std::string> decode_saved_graph(std::string bytes);

// Saves the graph through a synced temporary sibling and a rename, so a crash leaves the old file or the
// new one. The error is the I/O failure's text.
std::expected<void, std::string> write_graph_file(const std::filesystem::path& path, const SavedGraph& graph);
// The graph saved at `path`: none when there is no file, an error when it cannot be read or decoded.
std::expected<std::optional<SavedGraph>, std::string> read_graph_file(const std::filesystem::path& path);

}  // namespace kestrova::semantic::vector_index
