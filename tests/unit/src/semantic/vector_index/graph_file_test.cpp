// The saved graph's bytes: what a decode gives back, and every way a file that was cut short, damaged or
// is something else is refused; the stamp that ties a graph to the stored entries it was saved beside.
#include "src/semantic/vector_index/graph_file.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <xxhash.h>

namespace kestrova::semantic::vector_index {
namespace {

SavedGraph sample_graph() {
  return SavedGraph{3, 384, std::vector<LabelStamp>{{2, 0x1112131415161718ULL}, {0x0102030405060708ULL, 7}},
                    std::string("graph bytes\0here", 16)};
}

TEST(SavedGraphFile, TheHeaderAndLabelTableAreLaidOutAndDecodeBack) {
  const std::string bytes = encode_saved_graph(sample_graph());
  ASSERT_EQ(bytes.size(), kGraphHeaderBytes + 2 * kLabelStampBytes + 16);
  EXPECT_EQ(bytes.substr(0, 8), "KVGRAPH2");
  EXPECT_EQ(bytes.substr(8, 8), std::string("\x03\x00\x80\x01\x00\x00\x00\x00", 8));
  EXPECT_EQ(bytes.substr(16, 8), std::string("\x02\x00\x00\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(bytes.substr(24, 8), std::string("\x10\x00\x00\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(bytes.substr(40, 16), std::string("\x02\x00\x00\x00\x00\x00\x00\x00\x18\x17\x16\x15\x14\x13\x12\x11", 16));
  EXPECT_EQ(bytes.substr(56, 16), std::string("\x08\x07\x06\x05\x04\x03\x02\x01\x07\x00\x00\x00\x00\x00\x00\x00", 16));
  EXPECT_EQ(bytes.substr(72), sample_graph().payload);

  const auto decoded = decode_saved_graph(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->model_id, 3);
  EXPECT_EQ(decoded->dims, 384);
  EXPECT_EQ(decoded->holds, sample_graph().holds);
  EXPECT_EQ(decoded->payload, sample_graph().payload);
}

// Graphs saved before the label table keep loading: one stamp for all entries, the checksum over the
// payload alone.
TEST(SavedGraphFile, AGraphOfTheFirstLayoutDecodes) {
  std::string bytes("KVGRAPH1\x03\x00\x80\x01\x00\x00\x00\x00\x08\x07\x06\x05\x04\x03\x02\x01"
                    "\x10\x00\x00\x00\x00\x00\x00\x00",
                    32);
  const std::string payload("graph bytes\0here", 16);
  const std::uint64_t sum = XXH3_64bits(payload.data(), payload.size());
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(sum >> (8 * i)));
  bytes += payload;
  const SavedGraph first{3, 384, std::uint64_t{0x0102030405060708ULL}, payload};
  EXPECT_EQ(encode_saved_graph(first), bytes);

  const auto decoded = decode_saved_graph(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->dims, 384);
  EXPECT_EQ(decoded->holds, first.holds);
  EXPECT_EQ(decoded->payload, payload);
}

TEST(SavedGraphFile, DamagedFilesAreRefused) {
  const std::string whole = encode_saved_graph(sample_graph());
  const std::size_t payload_at = kGraphHeaderBytes + 2 * kLabelStampBytes;
  std::string flipped = whole;
  flipped[payload_at + 3] ^= 0x01;
  std::string flipped_stamp = whole;
  flipped_stamp[kGraphHeaderBytes + 9] ^= 0x01;
  std::string other = whole;
  other[7] = '3';
  std::string too_many = whole;
  too_many[16] = 9;
  SavedGraph unordered = sample_graph();
  std::get<std::vector<LabelStamp>>(unordered.holds)[1].label = 2;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {whole.substr(0, kGraphHeaderBytes - 1), "too short"},
      {whole.substr(0, whole.size() - 1), "length 16 of 15 bytes"},
      {whole + "x", "length 16 of 17 bytes"},
      {too_many, "length 144 of 48 bytes"},
      {whole.substr(0, payload_at - 1), "length 32 of 31 bytes"},
      {flipped, "checksum mismatch"},
      {flipped_stamp, "checksum mismatch"},
      {other, "not a saved graph"},
      {encode_saved_graph(unordered), "labels not ascending"},
  };
  for (const auto& [bytes, why] : cases) {
    const auto decoded = decode_saved_graph(bytes);
    ASSERT_FALSE(decoded) << why;
    EXPECT_EQ(decoded.error(), why);
  }
}

TEST(SavedGraphFile, WrittenReadBackAndAbsentIsNone) {
  const auto dir = std::filesystem::temp_directory_path() / ("kestrova_graph_file_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto path = dir / std::string(kGraphFileName);
  const auto absent = read_graph_file(path);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  ASSERT_TRUE(write_graph_file(path, sample_graph()));
  const auto read = read_graph_file(path);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->payload, sample_graph().payload);
  EXPECT_FALSE(std::filesystem::exists(dir / (std::string(kGraphFileName) + ".tmp")));

  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
  const auto torn = read_graph_file(path);
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error(), "length 16 of 15 bytes");
  std::filesystem::remove_all(dir);
}

TEST(SavedGraphFile, TheStampTellsEntriesApartEvenWhenTheirBytesJoinTheSame) {
  using Bytes = std::vector<std::uint8_t>;
  using Entries = std::vector<std::pair<Bytes, Bytes>>;
  const Entries base = {{{1, 2}, {3}}, {{4}, {5, 6}}};
  EXPECT_EQ(entries_stamp(base), entries_stamp(Entries(base)));
  EXPECT_NE(entries_stamp(base), entries_stamp(Entries{{{1}, {2, 3}}, {{4}, {5, 6}}}));
  EXPECT_NE(entries_stamp(base), entries_stamp(Entries{{{1, 2}, {3}}, {{4}, {5, 7}}}));
  EXPECT_NE(entries_stamp(base), entries_stamp(Entries{{{1, 2}, {3}}}));
}

}  // namespace
}  // namespace kestrova::semantic::vector_index
