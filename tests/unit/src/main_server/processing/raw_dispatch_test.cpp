/*
 * Sends administrative requests through process_raw_request and compares the exact reply line. The
 * cases follow the order in which a request can be turned away: unknown word, peer that is not
 * loopback, superowner gate, then arguments. Each test builds its own bundle, so an account
 * created in one does not show up in another.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "src/main_server/processing/functions.hpp"

namespace kestrova::main_server::processing {
namespace {

using testing::failure_line;
using testing::superowner_and_reader;

class RawDispatch : public testing::ProcessingFixture {
 protected:
  // The defaults are the superowner's credentials and a loopback peer, so a test spells out just
  // the part it wants refused.
  std::string send(const server::ServerArgsMainArgs& args, std::vector<std::string> raw,
                   std::vector<std::string> credentials = {"root", "rootpw"}, bool loopback = true) {
    return run(process_raw_request(protocol::RawRequest{std::move(raw), std::move(credentials)}, args, *flags_,
                                   loopback));
  }
};

TEST_F(RawDispatch, EmptyAndUnknownWordsAreInvalidCommands) {
  const auto args = bundle(superowner_and_reader());
  const std::string invalid = failure_line("Invalid Command");
  EXPECT_EQ(send(args, {}), invalid);
  // The arguments form a complete "tls-paths" request, which leaves the word itself as the reason
  // for the refusal.
  for (const char* word : {"Setup", "setup ", "setu", "TLS-PATHS", "tls-paths ", "create-superownerx", "abcdef", ""}) {
    EXPECT_EQ(send(args, {word, "cert", "a", "key", "b"}), invalid) << '"' << word << '"';
  }
}

// "create-superowner" reaches its handler only from a loopback peer, whatever the request holds.
TEST_F(RawDispatch, SuperownerSetupOnlyFromLoopback) {
  auto none = superowner_and_reader();
  none.superowner = {};
  const auto args = bundle(none);
  const std::string refused = failure_line("Superowner setup is allowed only from loopback.");
  const std::vector<std::string> create{"create-superowner", "username", "admin", "password", "secret-password"};
  EXPECT_EQ(send(args, create, {"x", "y"}, /*loopback=*/false), refused);
  EXPECT_EQ(run(credentials::is_superowner(*args.credentials, "admin", "secret-password")), false);

  // The credentials "x" and "y" match no account, yet creation succeeds: this command is not
  // behind the superowner gate, and the loopback check is what holds it back.
  EXPECT_EQ(send(args, create, {"x", "y"}, /*loopback=*/true), R"({"status":true,"payload":"Superowner created","error":null})");
  EXPECT_EQ(run(credentials::is_superowner(*args.credentials, "admin", "secret-password")), true);
  // Refused from elsewhere also once a superowner exists and with its own credentials.
  EXPECT_EQ(send(args, create, {"admin", "secret-password"}, /*loopback=*/false), refused);
}

// The superowner gate of the three commands the dispatcher serves itself; refusals touch no file.
TEST_F(RawDispatch, SuperownerGate) {
  const auto args = bundle(superowner_and_reader());
  const std::string no_superowner = failure_line("Superowner does not exist");
  const std::string wrong = failure_line("Invalid superowner credentials");
  const std::string invalid = failure_line("Invalid request");
  const std::vector<std::string> tls{"tls-paths", "cert", "a", "key", "b"};
  const std::vector<std::string> permits{"default-permits", "100"};
  const std::vector<std::string> secret{"set-prod-secret", std::string(44, 's')};

  // One credential token: the strict gate of "default-permits" answers differently.
  EXPECT_EQ(send(args, tls, {"root"}), no_superowner);
  EXPECT_EQ(send(args, secret, {"root"}), no_superowner);
  EXPECT_EQ(send(args, permits, {"root"}), invalid);
  EXPECT_EQ(send(args, permits, {}), invalid);

  // Name and password are compared exactly, including case and trailing spaces. An owner with a
  // correct password, such as "reader", is refused like a wrong password.
  for (const auto& raw : {tls, permits, secret}) {
    EXPECT_EQ(send(args, raw, {"root", "wrong"}), wrong) << raw[0];
    EXPECT_EQ(send(args, raw, {"Root", "rootpw"}), wrong) << raw[0];
    EXPECT_EQ(send(args, raw, {"root ", "rootpw"}), wrong) << raw[0];
    EXPECT_EQ(send(args, raw, {"reader", "rp"}), wrong) << raw[0];
  }

  auto none = superowner_and_reader();
  none.superowner = {};
  const auto without = bundle(none);
  for (const auto& raw : {tls, permits, secret}) {
    // Two empty tokens equal the empty superowner record, so a plain comparison would let them
    // through; an unset superowner has to be refused before comparing.
    EXPECT_EQ(send(without, raw, {"", ""}), no_superowner) << raw[0];
    EXPECT_EQ(send(without, raw, {"root", "rootpw"}), no_superowner) << raw[0];
  }
}

TEST_F(RawDispatch, ArgumentErrorsAfterTheGate) {
  const auto args = bundle(superowner_and_reader());
  const std::string invalid = failure_line("Invalid request");
  // Further credential tokens are ignored by the gate.
  const std::vector<std::string> creds{"root", "rootpw", "extra"};
  // Keywords are lower case and in fixed order, and both paths must be present and not empty.
  for (const auto& raw : std::vector<std::vector<std::string>>{
           {"tls-paths", "CERT", "a", "key", "b"},
           {"tls-paths", "Cert", "a", "key", "b"},
           {"tls-paths", "key", "a", "cert", "b"},
           {"tls-paths", "cert", "a", "key"},
           {"tls-paths"},
           {"tls-paths", "cert", "", "key", "b"},
           {"tls-paths", "cert", "a", "key", ""},
           {"set-prod-secret"},
           {"default-permits"},
       }) {
    EXPECT_EQ(send(args, raw, creds), invalid) << raw[0] << " " << raw.size();
  }
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds. "0" and "4" are
  // well-formed numbers and are refused all the same, so parsing is not the sole check on the
  // total.
  for (const char* total : {"-1000", "1e3", "1000.0", " 10", "10 ", "ten", "", "+", "-", "18446744073709551616",
                            "0", "4", "+4"}) {
    EXPECT_EQ(send(args, {"default-permits", total}, creds), invalid) << '"' << total << '"';
  }
}

}  // namespace
}  // namespace kestrova::main_server::processing
