// The saved graph's bytes: what a decode gives back, and every way a file that was cut short, damaged or
// is something else is refused; the stamp that ties a graph to the stored entries it was saved beside.
#include "src/semantic/vector_index/graph_file.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace kestrova::semantic::vector_index {
namespace {

SavedGraph sample_graph() { return SavedGraph{3, 384, 0x0102030405060708ULL, std::string("graph bytes\0here", 16)}; }

TEST(SavedGraphFile, TheHeaderIsLaidOutAndDecodesBack) {
  const std::string bytes = encode_saved_graph(sample_graph());
  ASSERT_EQ(bytes.size(), kGraphHeaderBytes + 16);
  EXPECT_EQ(bytes.substr(0, 8), "KVGRAPH1");
  EXPECT_EQ(bytes.substr(8, 8), std::string("\x03\x00\x80\x01\x00\x00\x00\x00", 8));
  EXPECT_EQ(bytes.substr(16, 8), "\x08\x07\x06\x05\x04\x03\x02\x01");
  EXPECT_EQ(bytes.substr(24, 8), std::string("\x10\x00\x00\x00\x00\x00\x00\x00", 8));

  const auto decoded = decode_saved_graph(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->model_id, 3);
  EXPECT_EQ(decoded->dims, 384);
  EXPECT_EQ(decoded->stamp, sample_graph().stamp);
  EXPECT_EQ(decoded->payload, sample_graph().payload);
}

TEST(SavedGraphFile, DamagedFilesAreRefused) {
  const std::string whole = encode_saved_graph(sample_graph());
  std::string flipped = whole;
  flipped[kGraphHeaderBytes + 3] ^= 0x01;
  std::string other = whole;
  other[7] = '2';
  const std::vector<std::pair<std::string, std::string>> cases = {
      {whole.substr(0, kGraphHeaderBytes - 1), "too short"},
      {whole.substr(0, whole.size() - 1), "length 16 of 15 bytes"},
      {whole + "x", "length 16 of 17 bytes"},
      {flipped, "checksum mismatch"},
      {other, "not a saved graph"},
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
