/*
 * Writes, reads, damages and collects blob files in a temporary directory, checking both the
 * results and the bytes on disk. Each blob is a file named after its log position, holding a
 * five-byte header followed by the payload. The fixture's Inner supplies the path, the compression
 * switch and the file system, so a test changes behaviour by setting those fields before it calls
 * blob_io.
 */
#include "vask/pagecache/blob_io.hpp"

#include <gtest/gtest.h>

#include "tests/unit/vask/support/support.hpp"
#include "vask/pagecache/compression.hpp"

namespace vask::pagecache {
namespace {

using testing::bytes_of;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class BlobFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    inner_.path = dir_.path();
    // The tests work on a bare Inner without opening a database, so the directory is made here.
    std::filesystem::create_directories(dir_.path() / "blobs");
  }
  TempDir dir_;
  Inner inner_;
};

TEST_F(BlobFiles, GoldenBytesAndReadBack) {
  ASSERT_TRUE(blob_io::write_blob(inner_, MessageKind::BlobNode, 42, bytes_of({1, 2, 3})));
  EXPECT_EQ(read_file(dir_.path() / "blobs" / "42"), bytes_of({0x99, 0xc9, 0xb1, 0xf6, 0x09, 0x01, 0x02, 0x03}));
  const auto [kind, payload] = blob_io::read_blob(42, inner_).value();
  EXPECT_EQ(kind, MessageKind::BlobNode);
  EXPECT_EQ(payload, bytes_of({1, 2, 3}));

  // A second write under the same number is refused instead of replacing the stored blob.
  const auto again = blob_io::write_blob(inner_, MessageKind::BlobNode, 42, bytes_of({4}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().as<Error::Io>().error.kind(), IoErrorKind::AlreadyExists);
}

TEST_F(BlobFiles, DamagedOrMissingFiles) {
  LogCapture logs;
  ASSERT_TRUE(blob_io::write_blob_item(inner_, MessageKind::BlobLink, -7, IVec(std::vector<std::uint8_t>(40, 5))));
  const auto path = dir_.path() / "blobs" / "-7";
  const auto valid = read_file(path);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    auto changed = valid;
    // Flips one bit in a fresh copy of the file, at each position in turn, so damage to the header
    // must be noticed as well as damage to the payload.
    changed[i] ^= 0x40;
    write_file(path, changed);
    const auto result = blob_io::read_blob(-7, inner_);
    ASSERT_FALSE(result) << i;
    EXPECT_EQ(result.error().display(), "Read corrupted data at file offset Some(Blob(0, -7)) backtrace ()");
  }
  EXPECT_TRUE(logs.contains(log::Level::Warn, "blob -7 failed crc check!"));
  // Lengths 0 to 4 end inside the header, before any payload.
  for (std::size_t n = 0; n < 5; ++n) {
    write_file(path, std::span(valid).first(n));
    EXPECT_TRUE(blob_io::read_blob(-7, inner_).error().is<Error::Corruption>()) << n;
  }

  const auto missing = blob_io::read_blob(99, inner_);
  ASSERT_FALSE(missing);
  // A missing file is reported as an I/O error, so callers can tell it from a damaged one.
  EXPECT_EQ(missing.error().as<Error::Io>().error.kind(), IoErrorKind::NotFound);
  blob_io::remove_blob(99, inner_);  // only logged
  blob_io::remove_blob(-7, inner_);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(BlobFiles, CompressedPayloadIsDecompressedOnRead) {
  inner_.use_compression = true;
  const std::vector<std::uint8_t> plain(1000, 'x');
  // The payload is compressed before it is handed over; the read undoes this because
  // use_compression is set.
  ASSERT_TRUE(blob_io::write_blob_item(inner_, MessageKind::BlobMeta, 5, compress(plain, 5)));
  EXPECT_LT(read_file(dir_.path() / "blobs" / "5").size(), plain.size());
  EXPECT_EQ(blob_io::read_blob(5, inner_).value().second, plain);
}

TEST_F(BlobFiles, GarbageCollectionKeepsBelowStableAndUnparsableNames) {
  LogCapture logs;
  for (const char* name : {"1000", "5000", "999", "-3", "notes.txt", "12\xff"}) {
    write_file(dir_.path() / "blobs" / name, bytes_of({0}));
  }
  // 1000 itself is removed along with 5000, while 999 and -3 stay; names that are not numbers are
  // left alone.
  ASSERT_TRUE(blob_io::gc_blobs(inner_, 1000));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "blobs")) {
    left.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"-3", "12\xff", "999", "notes.txt"}));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "blobs directory contains unparsable path (\"" +
                                                  (dir_.path() / "blobs" / "notes.txt").string() +
                                                  "\"): invalid digit found in string"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "removing 2 blobs that have a higher lsn than our stable log: 1000"));
}

TEST_F(BlobFiles, WriteIsRefusedWhenTheBlobCannotBeMadeDurable) {
  auto faulty = std::make_shared<testing::FaultyFileSystem>();
  inner_.file_system = faulty;
  faulty->fail_syncs = true;
  // A failed sync must fail the write, since the bytes might not survive a power cut.
  EXPECT_TRUE(blob_io::write_blob(inner_, MessageKind::BlobNode, 1, bytes_of({1})).error().is<Error::Io>());
  faulty->fail_syncs = false;
  faulty->short_writes = true;
  // Uses a new number, so that a file left by the first attempt cannot cause the error.
  EXPECT_TRUE(blob_io::write_blob(inner_, MessageKind::BlobNode, 2, bytes_of({1, 2, 3, 4})).error().is<Error::Io>());
  // A blob that could not be written whole is removed (on a full device its bytes are what is short),
  // so it never reads as a valid blob.
  EXPECT_FALSE(std::filesystem::exists(inner_.blob_path(2)));
  EXPECT_FALSE(blob_io::read_blob(2, inner_));
}

}  // namespace
}  // namespace vask::pagecache
