// The saved graph: a keyspace's nearest-neighbour index as the index library serialises it, kept beside the
// keyspace's stored vector records so that a start-up loads it instead of inserting every vector again.
// A graph names each vector it holds by its label and the record_stamp of the record it was added from, so
// that a graph saved before later writes (a background save, then a crash) is brought up to date vector by
// vector: what still matches the records stays, the rest is taken out or added again. Graphs of the first
// layout carry one stamp for all the "__vectors__" entries they were saved beside instead, and are used
// only while it matches.
//
// File layout (integers little-endian):
//   0   8  magic "KVGRAPH2"
//   8   2  model id
//   10  2  dimensions
//   12  4  zero
//   16  8  n: vectors the graph holds
//   24  8  payload length in bytes
//   32  8  XXH3-64 of the label table and the payload
//   40  16n  label table, labels ascending: label (8 bytes), record stamp (8 bytes)
//   40 + 16n  payload: the index library's serialised index
// The first layout, still read: magic "KVGRAPH1", bytes 16-23 the entries_stamp, the XXH3-64 of the
// payload alone at 32, the payload at 40.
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
#include <variant>
#include <vector>

namespace kestrova::semantic::vector_index {

inline constexpr std::string_view kGraphFileName = "vectors.graph";
inline constexpr std::string_view kGraphMagic = "KVGRAPH2";
inline constexpr std::string_view kGraphMagicFirst = "KVGRAPH1";
inline constexpr std::size_t kGraphHeaderBytes = 40;
inline constexpr std::size_t kLabelStampBytes = 16;

// A vector the graph holds: its label and the record_stamp of its stored record.
struct LabelStamp {
  std::uint64_t label = 0;
  std::uint64_t stamp = 0;
  bool operator==(const LabelStamp&) const = default;
};

struct SavedGraph {
  std::uint16_t model_id = 0;
  std::uint16_t dims = 0;
  // What ties the graph to the stored records: the vectors it holds, labels ascending; or, in a graph of
  // the first layout, the entries_stamp of all the entries it was saved beside.
  std::variant<std::vector<LabelStamp>, std::uint64_t> holds;
  std::string payload;
};

// The hash of stored entries (tree key, value) in the order given, lengths included, so that no two
// different sequences of entries share a stamp by concatenation.
std::uint64_t entries_stamp(std::span<const std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> entries);

// The graph in the current layout; a graph that holds an entries stamp goes out in the first layout.
std::string encode_saved_graph(const SavedGraph& graph);
// The saved graph in `bytes`, or why it cannot be used: "too short", "not a saved graph", "length {} of
// {} bytes", "checksum mismatch", "labels not ascending".
std::expected<SavedGraph, std::string> decode_saved_graph(std::string bytes);

// Saves the graph through a synced temporary sibling and a rename, so a crash leaves the old file or the
// new one. The error is the I/O failure's text.
std::expected<void, std::string> write_graph_file(const std::filesystem::path& path, const SavedGraph& graph);
// The graph saved at `path`: none when there is no file, an error when it cannot be read or decoded.
std::expected<std::optional<SavedGraph>, std::string> read_graph_file(const std::filesystem::path& path);

}  // namespace kestrova::semantic::vector_index
