// The two structure files at start-up over the real server: created empty on a first start, refused
// (exit status 1, file left as it is) when they cannot be used, and the stores they record reaching
// "grant-to" and the memory check.
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "src/system_structure/structure_file/file.hpp"
#include "src/system_structure/structure_file/format.hpp"
#include "tests/e2e/support/requests.hpp"
#include "tests/unit/support/test_files.hpp"

namespace kestrova::e2e {
namespace {

namespace fs = std::filesystem;
namespace sf = system_structure::structure_file;

// The whole file as one string: 64 digest characters, then the JSON text with nothing after it.
// The tests compare byte for byte, so a different key order or one more space would fail them.
constexpr std::string_view kEmptyInmemory =
    "77c50f6e856f647a6c09fe2a440e35d5b2d1e1798ac03e4616edcfe50416fbf9"
    R"({"root_inmemory":{},"root_inmemory_schemas":{},"snapshot":{}})";
constexpr std::string_view kEmptyPersistent =
    "c27f36b4957bc24aabae6125908cb633418e39c7764c750050cff39bca2284a9"
    R"({"system_root_persistent_params":{},"system_root_persistent_schemas":{},)"
    R"("system_root_persistent_structure":{}})";
constexpr std::string_view kMemoryRisk = "Memory overflow risk on startup: total memory usage";

// The wait comes before the stop because a SIGTERM that arrives before the server has its handler
// would kill it, and the stop would not count as clean. A failed assertion leaves this function,
// not the calling test.
void first_start_and_stop(ServerProcess& server) {
  server.start();
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  ASSERT_TRUE(stops_cleanly(server));
}

TEST(StructureFilesAtStartup, FirstStartCreatesBothEmptyFilesAndASecondStartKeepsThem) {
  ServerProcess server;
  first_start_and_stop(server);
  EXPECT_EQ(read_file(server.inmemory_structure_file()), kEmptyInmemory);
  EXPECT_EQ(read_file(server.persistent_structure_file()), kEmptyPersistent);
  EXPECT_EQ(server.log_text().find(kMemoryRisk), std::string::npos);

  // The same ServerProcess keeps its base directory, so this start finds the files of the first
  // one.
  first_start_and_stop(server);
  EXPECT_EQ(read_file(server.inmemory_structure_file()), kEmptyInmemory);
  EXPECT_EQ(read_file(server.persistent_structure_file()), kEmptyPersistent);
}

TEST(StructureFilesAtStartup, UnusableFileEndsStartUpAndIsLeftAsItIs) {
  ServerProcess server;
  // Creates both files, so each case below can spoil one while the other stays usable.
  first_start_and_stop(server);

  struct Case {
    const char* name;
    bool persistent;
    std::string bytes;
    std::string stderr_line;  // empty: nothing on standard error
    std::string log_line;     // the cause, logged at ERROR
  };
  const std::string inmem(kEmptyInmemory);
  const std::string pers(kEmptyPersistent);
  // Only the 64 digest characters change case. The JSON stays as it was, so the refusal comes down
  // to the letter case of the digest.
  const std::string upper_digest = [&] {
    std::string bytes = inmem;
    for (std::size_t i = 0; i < 64; ++i) bytes[i] = static_cast<char>(std::toupper(bytes[i]));
    return bytes;
  }();
  // The first three keep valid JSON but no longer match the digest: replacing the final "{}}" with
  // "{ }}" leaves the same value in different bytes. Forty bytes do not even fill the 64 digest
  // characters, hence "early eof". The JSON without its last brace also has a stale digest, yet
  // the parsing error is the one expected.
  const Case cases[] = {
      {"in-memory line break appended", false, inmem + "\n",
       "Data integrity check failed: \"structure_inmemory.qzel\"\n",
       "Data integrity check failed: \"structure_inmemory.qzel\""},
      {"in-memory uppercase digest", false, upper_digest, "Data integrity check failed: \"structure_inmemory.qzel\"\n",
       "Data integrity check failed: \"structure_inmemory.qzel\""},
      {"persistent changed byte", true, pers.substr(0, pers.size() - 3) + "{ }}",
       "Data integrity check failed: \"structure_persistent.qzel\"\n",
       "Data integrity check failed: \"structure_persistent.qzel\""},
      {"in-memory empty file", false, "", "", "early eof"},
      {"persistent short file", true, pers.substr(0, 40), "", "early eof"},
      {"persistent JSON cut short", true, pers.substr(0, pers.size() - 1), "", "Value parsing error"},
      {"in-memory section missing", false, traits::encode_unpadded(R"({"root_inmemory":{},"root_inmemory_schemas":{}})"),
       "", "missing field `snapshot`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.persistent ? server.persistent_structure_file() : server.inmemory_structure_file();
    // The good bytes are put back at the end of the pass, so the next case starts with one bad
    // file again and not two.
    const std::string before = read_file(path);
    testing::write_file(path, c.bytes);
    server.start();
    // No signal is sent: the server has to end by itself. One still running at the timeout is
    // killed and gives no value, which fails the assertion below.
    const auto end = server.wait_for_end();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited_with(1));
    // Compared whole, since standard error is truncated at each start and holds nothing from
    // earlier cases.
    EXPECT_EQ(server.stderr_text(), c.stderr_line);
    EXPECT_NE(server.log_text().find(" ERROR kestrova_bin::system_structure: " + c.log_line), std::string::npos)
        << server.log_text();
    EXPECT_EQ(read_file(path), c.bytes) << "a refused structure file is never replaced";
    testing::write_file(path, before);
  }
}

// Writes a structure file the way the server saves one.
void save_structure(const fs::path& path, const std::string& json_text) {
  ASSERT_TRUE(sf::save_structure_text(path.string(), json_text));
}

TEST(StructureFilesAtStartup, RecordedStoresAreKnownToGrantAndTheirUsageToTheMemoryCheck) {
  ServerProcess server;
  // Set before the first start and kept for the later one, so the kRoot credentials in the
  // requests below are valid.
  set_superowner(server, kRoot);
  // The server must have stopped before its files are replaced; this start also leaves the
  // directories they are written to.
  first_start_and_stop(server);

  // Two keyspaces whose counts add up past the 64-bit range: a wrapping sum would look small.
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  sf::InmemoryDocument inmemory;
  inmemory.root_inmemory["mem"]["a"] = {7, kHalf, {{7, kHalf}}, false};
  inmemory.root_inmemory["mem"]["b"] = {0, 0, {{0, 0}}, false};
  inmemory.snapshot["mem"] = {{"a", false}};
  save_structure(server.inmemory_structure_file(), sf::write_inmemory_document(inmemory).value());
  sf::PersistentDocument persistent;
  // Indexing alone inserts the entry, so "disk" is recorded as a store without any keyspace.
  persistent.system_root_persistent_structure["disk"];
  save_structure(server.persistent_structure_file(), sf::write_persistent_document(persistent).value());
  // Read back from disk as the baseline for the comparison at the end of the test.
  const std::string inmemory_before = read_file(server.inmemory_structure_file());

  start_ready(server);
  // start_ready has already seen the main listener, so the memory finding is logged as an error
  // without keeping the server from starting. The line feed in the expected text means nothing may
  // follow it on that line.
  EXPECT_TRUE(server.wait_for_log(" ERROR kestrova_bin: " + std::string(kMemoryRisk) + "\n")) << server.log_text();
  {
    // The client lives in this inner block so that its connection is closed before the server is
    // told to stop.
    LineClient client(server.port());
    EXPECT_EQ(round_trip(client, raw_line({"create-owner", "username", "alice", "password", "apw"}, kRoot)),
              success("Owner created"));
    // No request created these stores, so a successful grant shows that their names came from the
    // two files.
    for (const char* store : {"mem", "disk"}) {
      EXPECT_EQ(round_trip(client, raw_line({"grant-to", "owner", "alice", "permission", "read", "store", store}, kRoot)),
                success("Permission granted"))
          << store;
    }
    // The counterpart: a store in neither file is refused, and the listing below shows that the
    // attempt left "write" empty.
    EXPECT_EQ(round_trip(client, raw_line({"grant-to", "owner", "alice", "permission", "write", "store", "nowhere"},
                                          kRoot)),
              failure("Store nowhere not found"));
    EXPECT_EQ(round_trip(client, raw_line({"list-owners"}, kRoot)),
              R"({"status":true,"payload":[{"alice":{"all":[],"read":{"disk":["*"],"mem":["*"]},"write":{}}}],)"
              R"("error":null})");
  }
  ASSERT_TRUE(stops_cleanly(server));
  // Reading a structure file at start-up does not rewrite it.
  EXPECT_EQ(read_file(server.inmemory_structure_file()), inmemory_before);
}

}  // namespace
}  // namespace kestrova::e2e
