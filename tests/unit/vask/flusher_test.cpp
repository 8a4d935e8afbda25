/*
 * Runs a flusher thread against a log in a temporary directory and watches its effects from the
 * test thread: writes becoming stable, cleaning steps being called, and errors being logged or
 * stored globally. The logs are opened with flush_every_ms unset, so the flusher built by the test
 * is the one at work. Each flusher sits in an inner scope, which ends it before the log is closed.
 * The last test covers when a temporary database's directory is removed.
 */
#include "vask/flusher.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/unit/vask/pagecache/log_fixture.hpp"
#include "tests/unit/vask/support/support.hpp"

namespace vask {
namespace {

using testing::open_log;
using testing::eventually;
using testing::TempDir;

// Writes one record without flushing it. The LSN is read first because completing consumes the
// reservation; an error from either step is passed to the caller.
Result<pagecache::Lsn> complete_one(pagecache::Log& log) {
  const ebr::Guard guard;
  auto reservation = log.reserve(pagecache::LogKind::Replace, 2, IVec(std::string_view("flushed")), guard);
  if (!reservation) return make_unexpected(reservation.error());
  const pagecache::Lsn lsn = reservation->lsn();
  if (auto done = std::move(*reservation).complete(); !done) return make_unexpected(done.error());
  return lsn;
}

TEST(Flusher, MakesCompletedWritesDurableAndCleansUntilStopped) {
  TempDir dir;
  auto open = open_log(Config().path(dir.path()).segment_size(1024).flush_every_ms(std::nullopt)).value();
  // Declared outside the flusher's scope because its thread increments the counter through a
  // reference until the flusher is destroyed.
  std::atomic<int> cleaning_steps{0};
  {
    Flusher flusher("log flusher", open.log->shared_iobufs(), 10, [&]() -> Result<bool> {
      cleaning_steps.fetch_add(1);
      return false;
    });
    const pagecache::Lsn lsn = complete_one(*open.log).value();
    // Nobody flushes: the flusher seals and writes the buffer.
    EXPECT_TRUE(eventually([&] { return open.log->stable_lsn() >= lsn; }));
    // Dropping it while writes arrive returns once a cycle finds nothing left to seal.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(complete_one(*open.log));
  }
  EXPECT_GT(cleaning_steps.load(), 0);
  open.close();
}

TEST(Flusher, ASealingErrorEndsTheThreadAndAFailedSyncBecomesTheGlobalError) {
  TempDir dir;
  {
    testing::LogCapture capture;
    auto open = open_log(Config().path(dir.path()).segment_size(1024).flush_every_ms(std::nullopt)).value();
    ASSERT_TRUE(complete_one(*open.log));
    // Set after a write has completed and before the flusher starts, so the thread finds something
    // to seal and meets the error while doing so.
    open.log->config().inner.set_global_error(Error::unsupported("gone"));
    {
      Flusher flusher("log flusher", open.log->shared_iobufs(), 5, nullptr);
      EXPECT_TRUE(eventually([&] {
        return capture.contains(log::Level::Error, "failed to flush from periodic flush thread: Unsupported: gone");
      }));
    }
    open.close();
  }
  // A temporary database syncs no buffer, so only the flusher's own sync sees the failing device.
  TempDir other;
  auto faulty = std::make_shared<testing::FaultyFileSystem>();
  auto open = open_log(Config().path(other.path()).segment_size(1024).flush_every_ms(std::nullopt).temporary(true).file_system(faulty)).value();
  // Syncs start failing only after the log has opened, so the failure cannot come from opening it.
  faulty->fail_syncs = true;
  {
    Flusher flusher("log flusher", open.log->shared_iobufs(), 5, nullptr);
    EXPECT_TRUE(eventually([&] { return open.log->config().inner.global_error().has_value(); }));
  }
  // The stored error outlives the flusher: an explicit flush now returns it as an I/O error.
  const auto flushed = open.log->flush();
  ASSERT_FALSE(flushed);
  EXPECT_TRUE(flushed.error().is<Error::Io>());
  open.close();
}

TEST(TemporaryDatabase, OnlyTheLastCopyOfTheSettingsRemovesTheDirectory) {
  TempDir dir;
  const auto path = dir.path() / "temporary";
  std::filesystem::create_directories(path);
  {
    Config original = Config().path(path).temporary(true);
    {
      Config copy = original;
      // A builder on a shared record makes a private copy; dropping that copy first keeps the directory.
      Config changed = std::move(copy).cache_capacity(1024);
      EXPECT_FALSE(changed.shares_record_with(original));
    }
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  // Destroying the original, the last holder of the shared record, removes the directory even
  // though no database was opened on it.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace vask
