// The embedding log: frame walks over damaged files, recovery above the watermarks, watermark files of
// the wrong length, truncation of applied files, and the two repairs that keep later frames readable
// (a torn tail cut at open, a failed append taken off again).
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "src/semantic/embed_wal/format.hpp"
#include "src/semantic/embed_wal/structure.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::semantic::embed_wal {
namespace {

using tasks::AddTask;
using tasks::RemoveTask;
using tasks::Watermarks;

std::shared_ptr<const std::string> text(const char* value) { return std::make_shared<const std::string>(value); }

AddTask add(std::uint64_t seq, const char* words = "red bike") {
  return AddTask{seq, text("shop"), text("items"), (static_cast<Key>(seq) << 64) | 7, words};
}
RemoveTask remove(std::uint64_t seq) { return RemoveTask{seq, text("shop"), text("items"), static_cast<Key>(seq)}; }

std::vector<std::uint64_t> seqs_of(const auto& tasks) {
  std::vector<std::uint64_t> seqs;
  for (const auto& task : tasks) seqs.push_back(task.seq);
  return seqs;
}

class EmbedWalTest : public kestrova::testing::RuntimeFixture {
 protected:
  EmbedWalTest() : RuntimeFixture("kestrova_embed_wal_") {}
  std::shared_ptr<EmbedWal> open() {
    auto wal = EmbedWal::open(dir_);
    EXPECT_TRUE(wal) << wal.error().to_string();
    return *wal;
  }
  std::string add_file() { return (dir_ / kAddFileName).string(); }
};

TEST(EmbedWalFormat, FramesAndPayloadsRoundTrip) {
  const AddTask task = add(9, "caf\xC3\xA9");
  const auto frame = format::frame(task.seq, format::encode_add(task));
  ASSERT_TRUE(frame);
  // Length 4 bytes LE, then the sequence number big-endian.
  EXPECT_EQ(frame->substr(0, 12), std::string("\x36\0\0\0\0\0\0\0\0\0\0\x09", 12));
  const auto walk = format::walk(*frame);
  ASSERT_EQ(walk.frames.size(), 1u);
  auto decoded = format::decode_add(walk.frames[0].payload);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded->store, "shop");
  EXPECT_EQ(decoded->key, task.key);
  EXPECT_EQ(decoded->text, "caf\xC3\xA9");
  auto removed = format::decode_remove(format::encode_remove(remove(3)) + "extra bytes are ignored");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->key, 3u);
  EXPECT_FALSE(format::decode_add(format::encode_remove(remove(3))));  // no text
  EXPECT_FALSE(format::decode_remove(std::string("\x02\0\0\0\0\0\0\0\xff\xfe", 10)));  // invalid UTF-8
}

TEST(EmbedWalFormat, WalksWholeFramesOnly) {
  const std::string one = *format::frame(4, format::encode_remove(remove(4)));
  struct Case {
    std::string image;
    std::size_t frames;
    std::optional<std::size_t> truncated_at;
  } cases[] = {
      {"", 0, {}},
      {std::string(11, '\1'), 0, {}},           // a torn header: nothing, silently
      {one + "12345", 1, {}},                   // stray bytes after a whole frame
      {one + one.substr(0, one.size() - 1), 1, one.size()},  // a payload cut short
  };
  for (const auto& c : cases) {
    const auto walk = format::walk(c.image);
    EXPECT_EQ(walk.frames.size(), c.frames) << c.image.size();
    EXPECT_EQ(walk.truncated_at, c.truncated_at) << c.image.size();
    EXPECT_EQ(walk.whole_bytes, c.frames * one.size());
  }
  EXPECT_EQ(format::decode_watermarks(std::string(15, '\0')), Watermarks{});
  EXPECT_EQ(format::decode_watermarks(std::string(17, '\1')), Watermarks{});
  EXPECT_EQ(format::decode_watermarks(format::encode_watermarks({5, 9})), (Watermarks{5, 9}));
}

TEST_F(EmbedWalTest, RecoversTheTasksAboveTheWatermarks) {
  auto wal = open();
  wal->append_add(add(3));
  wal->append_add(add(6));
  wal->append_remove(remove(8));
  wal->append_remove(remove(10));
  ASSERT_TRUE(wal->persist_watermarks({5, 9}));
  EXPECT_EQ(wal->load_watermarks(), (Watermarks{5, 9}));
  const RecoveredTasks recovered = wal->recover_all(wal->load_watermarks());
  EXPECT_EQ(seqs_of(recovered.adds), std::vector<std::uint64_t>{6});
  EXPECT_EQ(seqs_of(recovered.removes), std::vector<std::uint64_t>{10});
  EXPECT_EQ(recovered.highest_seq, 10u);
  EXPECT_EQ(recovered.adds[0].text, "red bike");
  // A frame numbered exactly at the watermark is applied already.
  EXPECT_TRUE(wal->recover_all({6, 10}).adds.empty());
  EXPECT_EQ(wal->recover_all({6, 10}).highest_seq, 10u);
}

TEST_F(EmbedWalTest, SkipsFramesThatDoNotDecodeAndStopsAtATruncatedOne) {
  write_file(add_file(), *format::frame(1, "short") + *format::frame(2, format::encode_add(add(2))) +
                             std::string("\xff\0\0\0\0\0\0\0\0\0\0\x03", 12));
  const auto recovered = EmbedWal::open(dir_).value()->recover_all({});
  EXPECT_EQ(seqs_of(recovered.adds), std::vector<std::uint64_t>{2});
  const auto lines = errors();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("embed WAL add_embed.wal: truncated record at offset "), std::string::npos);
  EXPECT_NE(lines[1].find("embed WAL recover add_embed.wal seq=1: "), std::string::npos);
}

TEST_F(EmbedWalTest, NewFramesAfterATornTailStayReadable) {
  {
    auto wal = open();
    wal->append_add(add(1));
  }
  const std::string whole = read_file(add_file());
  // A crash in the middle of the second frame's header is cut silently; one in its payload is reported.
  for (const std::size_t torn : {5u, 20u}) {
    clear_logs();
    write_file(add_file(), whole + whole.substr(0, torn));
    auto wal = open();
    EXPECT_EQ(read_file(add_file()), whole) << torn;
    EXPECT_EQ(logs().size(), torn < format::kHeaderBytes ? 0u : 1u) << torn;
    wal->append_add(add(2));
    EXPECT_EQ(seqs_of(wal->recover_all({}).adds), (std::vector<std::uint64_t>{1, 2})) << torn;
    write_file(add_file(), whole);
  }
}

// A crash leaves the space an open log allocates ahead of its frames in the file, as zero bytes: recovery
// ends at it, opening cuts it off silently, and the next frame follows the last one.
TEST_F(EmbedWalTest, SpaceAllocatedAheadOfTheFramesIsNoTornFrame) {
  std::string crashed;
  {
    auto wal = open();
    wal->append_add(add(1));
    crashed = read_file(add_file());
  }
  const std::string whole = read_file(add_file());  // closing cut the space off
  ASSERT_GT(crashed.size(), whole.size());
  ASSERT_TRUE(crashed.starts_with(whole));
  write_file(add_file(), crashed);
  auto wal = open();
  EXPECT_EQ(read_file(add_file()), whole);
  wal->append_add(add(2));
  EXPECT_EQ(seqs_of(wal->recover_all({}).adds), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(logs().empty());
}

TEST_F(EmbedWalTest, AFailedAppendIsTakenOffAgain) {
  {
    auto wal = open();
    wal->append_add(add(1));
  }
  const std::string whole = read_file(add_file());
  auto wal = open();  // a file with frames already: the next frame follows them
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = whole.size() + 20;  // the next frame stops 20 bytes in
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  wal->append_add(add(2));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_TRUE(errors()[0].starts_with("embed WAL append add_embed.wal seq=2: ")) << errors()[0];
  EXPECT_EQ(read_file(add_file()), whole);
  EXPECT_EQ(wal->max_seq_add(), 0u);
  wal->append_add(add(3));
  EXPECT_EQ(seqs_of(wal->recover_all({}).adds), (std::vector<std::uint64_t>{1, 3}));
}

TEST_F(EmbedWalTest, CutsAFileOnlyOnceEverythingWrittenToItIsApplied) {
  auto wal = open();
  wal->try_truncate_applied({100, 100});  // nothing written since open: left alone
  wal->append_add(add(7));
  wal->try_truncate_applied({6, 0});
  EXPECT_FALSE(read_file(add_file()).empty());
  EXPECT_EQ(wal->max_seq_add(), 7u);
  wal->try_truncate_applied({7, 0});
  EXPECT_TRUE(read_file(add_file()).empty());
  EXPECT_EQ(wal->max_seq_add(), 0u);
  wal->append_add(add(8));
  EXPECT_EQ(seqs_of(wal->recover_all({}).adds), std::vector<std::uint64_t>{8});  // starts at offset 0 again
}

// Frames of one kind need not land in sequence order (numbers are taken before the file's lock). Here
// they come in swapped pairs (2, 1, 4, 3, ...): with 141 applied, 142 sits in front of 141 and must be
// kept, although every frame after it but 142's is numbered at or below 143.
TEST_F(EmbedWalTest, ALongFileKeepsEveryUnappliedFrameWrittenOutOfOrder) {
  auto opened = EmbedWal::open(dir_, 4096);  // a frame start noted about every 64 bytes
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto wal = *opened;
  for (std::uint64_t pair = 1; pair <= 100; ++pair) {
    wal->append_add(add(2 * pair));
    wal->append_add(add(2 * pair - 1));
  }
  const std::size_t length = read_file(add_file()).size();
  ASSERT_GE(length, 4096u);
  const auto unapplied = seqs_of(wal->recover_all({141, 0}).adds);
  ASSERT_EQ(unapplied.size(), 59u);
  EXPECT_EQ(unapplied.front(), 142u);

  wal->try_truncate_applied({141, 0});
  EXPECT_LT(read_file(add_file()).size(), length / 2);
  EXPECT_EQ(seqs_of(wal->recover_all({141, 0}).adds), unapplied);
  EXPECT_EQ(wal->max_seq_add(), 200u);
  EXPECT_TRUE(errors().empty()) << errors().front();
}

TEST_F(EmbedWalTest, OpenFailsWhereTheDirectoryCannotBeMade) {
  write_file((dir_ / "file").string(), "x");
  EXPECT_FALSE(EmbedWal::open(dir_ / "file" / "wal"));
}

}  // namespace
}  // namespace kestrova::semantic::embed_wal
