// Reading one message of the log back, from the log file at an offset or from an in-memory copy of a
// segment (`BasedBuf`), with every check that decides whether the bytes there are a valid message. Torn
// or damaged bytes are the outcome `Corrupted` (or `DanglingBlob` for a missing blob file), never an
// error; errors are I/O failures and damage found past the message's own checks (a bad blob). Runs on any
// thread, concurrently with writers, as long as the bytes asked for are already in the file.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "vask/config.hpp"
#include "vask/error.hpp"
#include "vask/fs.hpp"
#include "vask/pagecache/header.hpp"

namespace vask::pagecache {

// One log segment read into memory: byte i of `buf` is the log byte at `offset` + i, for i < `valid`.
struct BasedBuf {
  std::vector<std::uint8_t> buf;
  std::size_t valid = 0;
  LogOffset offset = 0;
};

struct LogRead {
  // `total` is the number of log bytes the message occupies: header plus payload.
  struct Inline {
    MessageHeader header;
    std::vector<std::uint8_t> payload;  // decompressed when compression is on
    std::uint32_t total;
  };
  struct Blob {
    MessageHeader header;
    std::vector<std::uint8_t> payload;
    Lsn pointer;
    std::uint32_t total;
  };
  struct Canceled {
    std::uint32_t total;
  };
  struct Cap {
    SegmentNumber segment_number;
  };
  struct Corrupted {};
  struct DanglingBlob {
    MessageHeader header;
    Lsn pointer;
    std::uint32_t total;
  };
  struct BatchManifest {
    Lsn last_lsn;
    std::uint32_t total;
  };

  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <typename V>
  const V& as() const {
    return std::get<V>(value);
  }

  std::string debug() const;

  std::variant<Inline, Blob, Canceled, Cap, Corrupted, DanglingBlob, BatchManifest> value;
};

// How a blob message whose blob file is damaged (fails its CRC, is cut short, or belongs to another kind)
// is reported: as the Corruption error naming the blob, or, at recovery, like a missing blob.
enum class BlobDamage { AsError, AsMissing };

// Reads the message at `lid`, expected to belong to segment number `expected`. A `lid` inside a segment
// header or in the last 32 bytes of a segment cannot hold a message and is Corruption at Inline(lid).
// `expected_size`, when known, is the bytes the message takes with its header: it is then read in one
// call. It is only a hint; a wrong one costs a further read, never a wrong result.
Result<LogRead> read_message(fs::File& file, LogOffset lid, SegmentNumber expected, const Inner& config,
                             std::uint64_t expected_size = 0);
// The same from an in-memory segment; a `lid` outside the buffer's bytes is the Io error UnexpectedEof
// "failed to fill buffer".
Result<LogRead> read_message(const BasedBuf& segment, LogOffset lid, SegmentNumber expected, const Inner& config,
                             BlobDamage blob_damage = BlobDamage::AsError);

}  // namespace vask::pagecache
