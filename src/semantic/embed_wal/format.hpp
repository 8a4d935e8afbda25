// The byte format of the embedding write-ahead log, shared by its writer and its reader.
//
// Record file: frames back to back from offset 0, no file header:
//   0   4  payload length L, unsigned 32-bit little-endian
//   4   8  task sequence number, unsigned 64-bit big-endian
//   12  L  payload
// After a crash the file may go on past its last frame with zero bytes, space the log had allocated
// ahead of its frames: they end the frames.
// Payload: store name and keyspace name, each as a 64-bit little-endian byte length and its UTF-8 bytes;
// the record key as 16 bytes little-endian; for an add record the text to embed, as the names are.
// Bytes after the last field are ignored.
// Watermarks file: exactly 16 bytes, the add and the remove watermark as unsigned 64-bit big-endian.
// Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/semantic/tasks/items.hpp"

namespace kestrova::semantic::embed_wal::format {

inline constexpr std::size_t kHeaderBytes = 12;
inline constexpr std::size_t kWatermarksBytes = 16;

// Header and payload; nothing when the payload is longer than the 32-bit length field can say.
std::optional<std::string> frame(std::uint64_t seq, std::string_view payload);

std::string encode_add(const tasks::AddTask& task);
std::string encode_remove(const tasks::RemoveTask& task);
// The task's sequence number is left 0 (it comes from the frame); the error is a text for the log.
std::expected<tasks::AddTask, std::string> decode_add(std::string_view payload);
std::expected<tasks::RemoveTask, std::string> decode_remove(std::string_view payload);

struct Frame {
  std::uint64_t seq = 0;
  std::size_t offset = 0;
  std::string_view payload;  // points into the file image
};

struct FrameWalk {
  std::vector<Frame> frames;
  // Bytes taken by whole frames: where a torn tail begins (the image's size when there is none).
  std::size_t whole_bytes = 0;
  // Set when a frame's payload runs past the end of the image: that frame's offset.
  std::optional<std::size_t> truncated_at;
};

// The whole frames of a file image in file order. Fewer than 12 bytes after the last whole frame are a
// torn header; a payload cut short ends the walk at its frame; zero bytes to the end end it silently.
FrameWalk walk(std::string_view image);

std::string encode_watermarks(const tasks::Watermarks& marks);
// (0, 0) unless the bytes are exactly 16 long.
tasks::Watermarks decode_watermarks(std::string_view bytes);

}  // namespace kestrova::semantic::embed_wal::format
