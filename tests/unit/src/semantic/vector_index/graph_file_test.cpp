// The saved graph's bytes: what a decode gives back, and every way a file that was cut short, damaged, of
// an earlier layout or something else is refused.
#include "src/semantic/vector_index/graph_file.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace kestrova::semantic::vector_index {
namespace {

SavedGraph sample_graph() {
  return SavedGraph{3, 384, {2, 0x0102030405060708ULL}, std::string("graph bytes\0here", 16)};
}

TEST(SavedGraphFile, TheHeaderAndLabelTableAreLaidOutAndDecodeBack) {
  const std::string bytes = encode_saved_graph(sample_graph());
  ASSERT_EQ(bytes.size(), kGraphHeaderBytes + 2 * kLabelBytes + 16);
  EXPECT_EQ(bytes.substr(0, 8), "KVGRAPH4");
  EXPECT_EQ(bytes.substr(8, 8), std::string("\x03\x00\x80\x01\x00\x00\x00\x00", 8));
  EXPECT_EQ(bytes.substr(16, 8), std::string("\x02\x00\x00\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(bytes.substr(24, 8), std::string("\x10\x00\x00\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(bytes.substr(40, 16), std::string("\x02\x00\x00\x00\x00\x00\x00\x00\x08\x07\x06\x05\x04\x03\x02\x01", 16));
  EXPECT_EQ(bytes.substr(56), sample_graph().payload);

  const auto decoded = decode_saved_graph(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->model_id, 3);
  EXPECT_EQ(decoded->dims, 384);
  EXPECT_EQ(decoded->labels, sample_graph().labels);
  EXPECT_EQ(decoded->payload, sample_graph().payload);
}

TEST(SavedGraphFile, DamagedFilesAreRefused) {
  const std::string whole = encode_saved_graph(sample_graph());
  const std::size_t payload_at = kGraphHeaderBytes + 2 * kLabelBytes;
  std::string flipped = whole;
  flipped[payload_at + 3] ^= 0x01;
  std::string flipped_label = whole;
  flipped_label[kGraphHeaderBytes + 9] ^= 0x01;
  std::string earlier = whole;
  earlier[7] = '3';
  std::string other = whole;
  other[0] = 'X';
  std::string too_many = whole;
  too_many[16] = 9;
  SavedGraph unordered = sample_graph();
  unordered.labels[1] = 2;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {whole.substr(0, kGraphHeaderBytes - 1), "too short"},
      {whole.substr(0, whole.size() - 1), "length 16 of 15 bytes"},
      {whole + "x", "length 16 of 17 bytes"},
      {too_many, "length 72 of 32 bytes"},
      {whole.substr(0, payload_at - 1), "length 16 of 15 bytes"},
      {flipped, "checksum mismatch"},
      {flipped_label, "checksum mismatch"},
      {earlier, "an earlier layout"},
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

}  // namespace
}  // namespace kestrova::semantic::vector_index
