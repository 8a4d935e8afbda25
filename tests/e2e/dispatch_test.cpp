// The two request dispatchers over the real server: admission of data requests, unknown words, the
// loopback rule of "create-superowner", and the three administrative commands the dispatcher serves
// itself with the settings files they change.
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "kestrova_external_utils/configuration/structure.hpp"
#include "kestrova_external_utils/governance/structure.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {
namespace {

// Drives both dispatchers through real connections: store_line builds data requests, raw_line
// builds administrative ones, and replies are compared as text. Most tests use the Dispatch
// fixture, whose server has a superowner from its first start; the two outside it start without
// one to exercise the setup path. Where a command changes a settings file, the test reads that
// file directly or restarts the server to see the change take effect. Files are edited by a test
// only while no server is running on them.
const std::string kSuperowner = "root";
const std::string kPassword = "root-password";

// A failed read marks the test as failed but still returns a default Configuration, so callers can
// compare the result without checking for an error first.
configuration::Configuration read_configuration(const ServerProcess& server) {
  auto config = traits::read_from_file<configuration::Configuration>((server.settings_dir() / "config.qzel").string());
  EXPECT_TRUE(config) << config.error().message;
  return config ? *config : configuration::Configuration{};
}

// The environment must be set before start_ready, since the process gets it at launch. There is no
// TearDown, so a test that cares about a clean exit asserts it itself.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.set_env("KESTROVA_SUPEROWNER", kSuperowner);
    server_.set_env("KESTROVA_PASSWORD", kPassword);
    start_ready(server_);
  }
  // Sends an administrative request as the superowner unless told otherwise. The credentials list
  // is passed on as given, so a test can send a wrong password or leave the password out, as with
  // {kSuperowner} alone.
  std::string raw(LineClient& client, const std::vector<std::string>& tokens,
                  const std::vector<std::string>& credentials = {kSuperowner, kPassword}) {
    return round_trip(client, raw_line(tokens, credentials));
  }
  ServerProcess server_;
};

TEST(DispatchWithoutAccounts, EveryRequestWaitsForASuperowner) {
  ServerProcess server;
  start_ready(server);
  LineClient client(server.port());
  // Data requests get this refusal as a bare line, while the administrative request below gets the
  // same words wrapped by failure().
  EXPECT_EQ(round_trip(client, store_line("root", "pw", "get_value")), "Superowner does not exist");
  // An unknown word gets the same answer as a known one, so the missing superowner is noticed
  // before the command is looked up.
  EXPECT_EQ(round_trip(client, store_line("", "", "no_such_word")), "Superowner does not exist");
  EXPECT_EQ(round_trip(client, raw_line({"tls-paths", "cert", "a", "key", "b"}, {"", ""})),
            failure("Superowner does not exist"));
  // With only one credential the request is malformed, and that is reported ahead of the missing
  // superowner.
  EXPECT_EQ(round_trip(client, raw_line({"default-permits", "100"}, {"root"})), failure("Invalid request"));
  // From 127.0.0.1 the superowner can be set up; data requests are then admitted or refused.
  EXPECT_EQ(round_trip(client, raw_line({"create-superowner", "username", "root", "password", "pw"}, {})),
            success("Superowner created"));
  // The request carries no key, so "No key provided" comes from the get_value handler and proves
  // that admission succeeded. The tests below use this reply as their sign of being admitted.
  EXPECT_EQ(round_trip(client, store_line("root", "pw", "get_value")), failure("No key provided"));
  EXPECT_EQ(round_trip(client, store_line("root", "wrong", "get_value")), failure("Invalid credentials"));
}

TEST_F(Dispatch, AdmissionByRightsAndByRecordedOwnership) {
  {
    LineClient client(server_.port());
    EXPECT_EQ(raw(client, {"create-owner", "username", "alice", "password", "apw"}), success("Owner created"));
    EXPECT_EQ(round_trip(client, store_line(kSuperowner, kPassword, "get_value")), failure("No key provided"));
    // Command words are matched with their case: the superowner is admitted, but GET_VALUE is not
    // get_value.
    EXPECT_EQ(round_trip(client, store_line(kSuperowner, kPassword, "GET_VALUE")), failure("Invalid Command"));
    EXPECT_EQ(round_trip(client, store_line(kSuperowner, "wrong", "get_value")), failure("Invalid credentials"));
    // An owner without rights, and one naming a word outside the table.
    EXPECT_EQ(round_trip(client, store_line("alice", "apw", "get_value")), failure("Invalid credentials"));
    // Same answer as for a known word, so an owner without rights cannot tell from the reply
    // whether a command exists.
    EXPECT_EQ(round_trip(client, store_line("alice", "apw", "no_such_word")), failure("Invalid credentials"));
  }
  // The server has to be down while the policy file is edited, so that the next start loads the
  // new entry.
  ASSERT_TRUE(stops_cleanly(server_));

  // Record alice's principal as the owner of s/k, as creating the keyspace would have.
  const std::string policy = (server_.settings_dir() / "governance.qzel").string();
  auto document = traits::read_from_file<governance::GovernanceDocument>(policy);
  ASSERT_TRUE(document) << document.error().message;
  const auto principal = document->principals.find("alice");
  ASSERT_NE(principal, document->principals.end());
  // Ownership is tied to the principal's id, not to the name alice. No keyspace is created here,
  // so alice's admission below rests on this entry alone. Appending to resources leaves the
  // iterator into principals valid.
  document->resources.push_back(governance::KeyspaceGovernance{
      "s", "k", governance::KeyspaceType::Inmemory, principal->second.id, principal->second.id, 0, {}});
  ASSERT_TRUE(traits::save_to_file(*document, policy, 4096));
  start_ready(server_);

  LineClient client(server_.port());
  // Admitted: each word is answered by its handler (s/k is not enrolled for semantic search), a word without
  // one as unknown.
  EXPECT_EQ(round_trip(client, store_line("alice", "apw", "get_value")), failure("No key provided"));
  EXPECT_NE(round_trip(client, store_line("alice", "apw", "hybrid_search")).find("semantic search is not enrolled for s/k"),
            std::string::npos);
  EXPECT_EQ(round_trip(client, store_line("alice", "apw", "semantic_upsert_vectors")),
            failure(R"(Generic error. Some(\"semantic search is not enrolled for this keyspace\"))"));
  // subscribe passes admission and only then turns out to have no handler, whereas no_such_word
  // below is already refused at admission, even for the keyspace's owner.
  EXPECT_EQ(round_trip(client, store_line("alice", "apw", "subscribe")), failure("Invalid Command"));
  EXPECT_EQ(round_trip(client, store_line("alice", "wrong", "get_value")), failure("Invalid credentials"));
  EXPECT_EQ(round_trip(client, store_line("alice", "apw", "get_value", "other")), failure("Invalid credentials"));
  EXPECT_EQ(round_trip(client, store_line("alice", "apw", "no_such_word")), failure("Invalid credentials"));
}

// A grant, a revocation and a removal each decide the very next data request, on every connection (the
// connections are spread over the server's worker threads).
TEST_F(Dispatch, RightsChangesDecideTheNextRequestOnEveryConnection) {
  LineClient admin(server_.port());
  ASSERT_EQ(raw(admin, {"create-store", "store", "s"}), success("Store created"));
  ASSERT_EQ(raw(admin, {"create-owner", "username", "alice", "password", "apw"}), success("Owner created"));
  std::vector<std::unique_ptr<LineClient>> clients;
  // The connections are opened before the first grant and kept to the end, so a decision
  // remembered per connection or per thread would show up as a stale reply.
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<LineClient>(server_.port()));
  auto expect_everywhere = [&](const std::string& reply, const char* step) {
    for (auto& client : clients) EXPECT_EQ(round_trip(*client, store_line("alice", "apw", "get_value")), reply) << step;
  };
  expect_everywhere(failure("Invalid credentials"), "before the grant");
  ASSERT_EQ(raw(admin, {"grant-to", "owner", "alice", "permission", "read", "store", "s"}), success("Permission granted"));
  expect_everywhere(failure("No key provided"), "granted");
  ASSERT_EQ(raw(admin, {"revoke-from", "owner", "alice", "permission", "read", "store", "s"}),
            success("Permission revoked"));
  expect_everywhere(failure("Invalid credentials"), "revoked");
  // Rights are restored first so that the refusal after remove-owner can come only from the
  // removal, not from the earlier revocation.
  ASSERT_EQ(raw(admin, {"grant-to", "owner", "alice", "permission", "read", "store", "s"}), success("Permission granted"));
  expect_everywhere(failure("No key provided"), "granted again");
  ASSERT_EQ(raw(admin, {"remove-owner", "username", "alice"}), success("Owner removed"));
  expect_everywhere(failure("Invalid credentials"), "removed");
}

TEST_F(Dispatch, UnknownAdministrativeWords) {
  LineClient client(server_.port());
  // Near misses of real words, with changed case, a trailing space, a missing last letter or an
  // extra one: a word must match whole and exactly.
  for (const char* word : {"Setup", "setup ", "setu", "create-superownerx", "abcdef", "TLS-PATHS"}) {
    EXPECT_EQ(raw(client, {word, "cert", "a", "key", "b"}), failure("Invalid Command")) << word;
  }
  EXPECT_EQ(raw(client, {}), failure("Invalid Command"));
}

TEST_F(Dispatch, TlsPathsRecordsBothPathsForTheNextStart) {
  LineClient client(server_.port());
  const auto before = read_configuration(server_);
  // Four bad shapes: a keyword in the wrong case, the pairs swapped, a missing value, and one path
  // empty while the other is set.
  for (const auto& tokens : std::vector<std::vector<std::string>>{{"tls-paths", "CERT", "/c", "key", "/k"},
                                                                  {"tls-paths", "key", "/k", "cert", "/c"},
                                                                  {"tls-paths", "cert", "/c", "key"},
                                                                  {"tls-paths", "cert", "", "key", "/k"}}) {
    EXPECT_EQ(raw(client, tokens), failure("Invalid request"));
  }
  // This request is also too short, yet the reply is about the password, so for this command
  // credentials are checked before the arguments.
  EXPECT_EQ(raw(client, {"tls-paths", "cert", "/c"}, {kSuperowner, "wrong"}), failure("Invalid superowner credentials"));
  EXPECT_EQ(read_configuration(server_), before);

  EXPECT_EQ(raw(client, {"tls-paths", "cert", "/tls/c.pem", "key", "/tls/k.pem"}),
            success("TLS certificate/key paths updated"));
  // Expected values start from the earlier configuration, so the comparison also catches a change
  // to any other compared setting.
  auto expected = before;
  expected.tls_certificate_path = "/tls/c.pem";
  expected.tls_key_path = "/tls/k.pem";
  EXPECT_EQ(read_configuration(server_), expected);
  // The running listener is unchanged and still serves plain text.
  LineClient again(server_.port());
  // Two empty paths are accepted and clear the setting, while one empty path alone was refused
  // above.
  EXPECT_EQ(raw(again, {"tls-paths", "cert", "", "key", ""}), success("TLS certificate/key paths updated"));
  expected.tls_certificate_path.clear();
  expected.tls_key_path.clear();
  EXPECT_EQ(read_configuration(server_), expected);
}

TEST_F(Dispatch, DefaultPermitsRewritesTheSplitAndTheNextStartKeepsIt) {
  LineClient client(server_.port());
  const auto before = read_configuration(server_);
  // The total must be a plain whole number: a minus sign, an exponent, a decimal point and a
  // leading space are refused. 18446744073709551616 is 2^64, one more than 64 unsigned bits can
  // hold, and 1 is refused although it parses.
  for (const char* total : {"-1000", "1e3", "1000.0", " 10", "18446744073709551616", "1"}) {
    EXPECT_EQ(raw(client, {"default-permits", total}), failure("Invalid request")) << total;
  }
  EXPECT_EQ(raw(client, {"default-permits", "10"}, {kSuperowner}), failure("Invalid request"));
  EXPECT_EQ(read_configuration(server_), before);

  EXPECT_EQ(raw(client, {"default-permits", "+10"}), success("Default permits updated (restart required to take effect)"));
  auto expected = before;
  // A leading plus is allowed, so "+10" is read as 10. That total gives 4, 1 and 3 here and 1 each
  // for index, timer and bulk operations.
  expected.servers_permits = {4, 1, 3};
  expected.default_index_operations_permits = expected.default_timer_operations_permits =
      expected.default_bulk_operations_permits = 1;
  // The command sets manual along with the split, and the restart below must leave both as
  // written.
  expected.manual = true;
  EXPECT_EQ(read_configuration(server_), expected);

  ASSERT_TRUE(server_.stop(SIGTERM)->exited_with(0)) << server_.stderr_text();
  start_ready(server_);
  EXPECT_EQ(read_configuration(server_), expected);
  LineClient after(server_.port());
  EXPECT_EQ(round_trip(after, store_line(kSuperowner, kPassword, "get_value")), failure("No key provided"));
}

TEST_F(Dispatch, SetProdSecretReencryptsTheCredentialsAndRemovesTheKeyFile) {
  const auto key_file = server_.settings_dir() / "kestrova_secret.qzel";
  ASSERT_TRUE(std::filesystem::exists(key_file));
  const std::string first(44, 'a');
  // This one has 53 characters. With 43 refused below and 44 accepted, 44 is the shortest length
  // that works, not the only one.
  const std::string second = std::string(44, 'b') + "-and-more";
  {
    LineClient client(server_.port());
    EXPECT_EQ(raw(client, {"set-prod-secret"}), failure("Invalid request"));
    EXPECT_EQ(raw(client, {"set-prod-secret", std::string(43, 'a')}), failure("Error saving files"));
    // The client gets only a general error; the actual reason goes to the log. The key file must
    // survive the refusal, since the credentials still depend on it.
    EXPECT_TRUE(server_.wait_for_log("Invalid secret length"));
    EXPECT_TRUE(std::filesystem::exists(key_file));
    EXPECT_EQ(raw(client, {"set-prod-secret", first}), success("Production secret updated"));
    // Once the credentials are encrypted under the given secret, the key file no longer opens them
    // and is removed.
    EXPECT_FALSE(std::filesystem::exists(key_file));
    // Again, with the key file already gone, and the accounts still usable.
    EXPECT_EQ(raw(client, {"set-prod-secret", second}), success("Production secret updated"));
    EXPECT_EQ(raw(client, {"create-owner", "username", "alice", "password", "apw"}), success("Owner created"));
  }
  ASSERT_TRUE(server_.stop(SIGTERM)->exited_with(0)) << server_.stderr_text();

  // Only the last secret opens the file now.
  server_.set_env("KESTROVA_PROD_SECRET", first);
  server_.start();
  // The server is expected to end by itself, so the test waits for its exit instead of for
  // readiness.
  const auto refused = server_.wait_for_end();
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->exited_with(1));

  server_.set_env("KESTROVA_PROD_SECRET", second);
  start_ready(server_);
  LineClient client(server_.port());
  // Position 1 is right after the opening brace, so the reply must begin with a true status; the
  // owner list itself is not compared.
  EXPECT_EQ(raw(client, {"list-owners"}).find(R"("status":true)"), 1u);
  // alice was never granted any right, so she is refused while the superowner below is admitted.
  EXPECT_EQ(round_trip(client, store_line("alice", "apw", "get_value")), failure("Invalid credentials"));
  EXPECT_EQ(round_trip(client, store_line(kSuperowner, kPassword, "get_value")), failure("No key provided"));
}

// One request over IPv6 to [::1]; the reply line, or empty.
std::string exchange_v6_loopback(std::uint16_t port, const std::string& line) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  std::error_code error;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), port), error);
  // A failed connection returns its reason instead of an empty string, so the failing comparison
  // shows why.
  if (error) return "connect: " + error.message();
  timeval timeout{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  asio::write(socket, asio::buffer(line), error);
  std::string reply;
  const std::size_t n = asio::read_until(socket, asio::dynamic_buffer(reply), '\n', error);
  // n counts the bytes up to and including the newline, so n - 1 drops it: for "ok\n" n is 3 and
  // "ok" is returned. Bytes read beyond the newline are left out.
  return error ? std::string() : reply.substr(0, n - 1);
}

// Bound to "::", the listener sees a client of 127.0.0.1 as ::ffff:127.0.0.1, which is not loopback.
TEST(DispatchDualStack, SuperownerSetupOnlyFromLoopback) {
  ServerProcess server;
  // The configuration has to be in place before the first start, so the test creates the directory
  // itself.
  std::filesystem::create_directories(server.settings_dir());
  auto config = configuration::Configuration::new_default({true, true, false});
  config.setup.host = "::";
  ASSERT_TRUE(traits::save_to_file(config, (server.settings_dir() / "config.qzel").string(), 4096));
  // The start-up line shows the IPv6 host in brackets, so the text to wait for is passed
  // explicitly.
  start_ready(server, "Server main (plain) listening on [::]:");

  // The same line is sent from both addresses, so only the origin of the connection can explain
  // the different replies.
  const std::string create = raw_line({"create-superowner", "username", "root", "password", "pw"}, {"root", "pw"});
  LineClient mapped(server.port());
  EXPECT_EQ(round_trip(mapped, create), failure("Superowner setup is allowed only from loopback."));
  // The refused setup left no account behind, so data requests are still turned away.
  EXPECT_EQ(round_trip(mapped, store_line("root", "pw", "get_value")), "Superowner does not exist");

  EXPECT_EQ(exchange_v6_loopback(server.port(), create), success("Superowner created"));
  // A superowner exists by now, yet the reply is still about loopback, so the origin is checked
  // before the accounts.
  EXPECT_EQ(round_trip(mapped, create), failure("Superowner setup is allowed only from loopback."));
  // The loopback rule covers only the setup command; data requests from the mapped address are
  // admitted as usual.
  EXPECT_EQ(round_trip(mapped, store_line("root", "pw", "get_value")), failure("No key provided"));
}

}  // namespace
}  // namespace kestrova::e2e
