// The saved graph: a keyspace's nearest-neighbour index as the index library serialises it, kept beside the
// keyspace's stored vector records so that a start-up loads it instead of inserting every vector again.
// It is used only while it matches the records: its stamp is the hash of the "__vectors__" entries it was
// saved beside, and a graph whose stamp, length or checksum does not hold is left for the rebuild.
//
// File layout (integers little-endian):
//   0   8  magic "KVGRAPH1"
//   8   2  model id
//   10  2  dimensions
//   12  4  zero
//   16  8  stamp: entries_stamp of the stored entries the graph holds
//   24  8  payload length in bytes
//   32  8  XXH3-64 of the payload
//   40  .. payload: the index library's serialised index
// Pure functions apart from the two file functions, which block on I/O; callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::semantic::vector_index {

inline constexpr std::string_view kGraphFileName = "vectors.graph";
inline constexpr std::string_view kGraphMagic = "KVGRAPH1";
inline constexpr std::size_t kGraphHeaderBytes = 40;

struct SavedGraph {
  std::uint16_t model_id = 0;
  std::uint16_t dims = 0;
  std::uint64_t stamp = 0;
  std::string payload;
};

// The hash of stored entries (tree key, value) in the order given, lengths included, so that no two
// different sequences of entries share a stamp by concatenation.
std::uint64_t entries_stamp(std::span<const std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> entries);

std::string encode_saved_graph(const SavedGraph& graph);
// The saved graph in `bytes`, or why it cannot be used: "too short", "not a saved graph", "length {} of
// {} bytes", "checksum mismatch".
std::expected<SavedGraph, std::string> decode_saved_graph(std::string bytes);

// Saves the graph through a synced temporary sibling and a rename, so a crash leaves the old file or the
// new one. The error is the I/O failure's text.
std::expected<void, std::string> write_graph_file(const std::filesystem::path& path, const SavedGraph& graph);
// The graph saved at `path`: none when there is no file, an error when it cannot be read or decoded.
std::expected<std::optional<SavedGraph>, std::string> read_graph_file(const std::filesystem::path& path);

}  // namespace kestrova::semantic::vector_index
