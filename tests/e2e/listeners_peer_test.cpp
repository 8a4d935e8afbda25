/*
 * Enables the peer listener through a stored flags file, then checks that it sends back what it
 * read and closes, that a silent client is closed as well, and what the server prints.
 */
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "src/flags/structure.hpp"
#include "support/line_client.hpp"
#include "support/server_process.hpp"

namespace kestrova::e2e {
namespace {

TEST(PeerListener, EchoesOneReadThenCloses) {
  ServerProcess server;
  // A flags file with all three listeners enabled.
  const std::uint64_t all[] = {0, 1, 2};
  const auto flags = flags::StoredFlags::new_default(3, all).to_json_text();
  ASSERT_TRUE(flags);
  // Written before the start, because the peer listener is off unless the stored flags enable it.
  ASSERT_TRUE(traits::save_padded_text((server.settings_dir() / "flags.qzel").string(), *flags, 4096));
  server.start();
  ASSERT_TRUE(server.wait_for_log("Server peer (plain) listening on 0.0.0.0:" + std::to_string(server.port() + 2)))
      << server.stderr_text();

  {
    LineClient client(server.port() + 2);
    client.send("hello peer");
    // Reading to the end returns once the server closes, so this proves both the echo and the
    // close.
    EXPECT_EQ(client.read_to_end(), "hello peer");
  }
  {
    LineClient silent(server.port() + 2);
    silent.shutdown_send();
    EXPECT_TRUE(silent.closed_by_server());
  }
  ASSERT_TRUE(server.stop(SIGTERM)->exited_with(0));
  const std::string out = server.stdout_text();
  EXPECT_NE(out.find("P2P ARGS: Some(ServerArgsP2PArgs { custom: None })\nARGS: P2P(ServerArgsP2PArgs { custom: None })\n"),
            std::string::npos)
      << out;
  std::size_t prints = 0;
  // Resuming one character past the last hit keeps an occurrence from being counted twice.
  for (auto at = out.find("P2P ARGS:"); at != std::string::npos; at = out.find("P2P ARGS:", at + 1)) ++prints;
  EXPECT_EQ(prints, 2u);
  EXPECT_NE(server.stderr_text().find("Server peer stopping gracefully"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::e2e
