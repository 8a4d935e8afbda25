#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "src/governance/state/structure.hpp"
#include "src/main_server/processing/command_table.hpp"
#include "src/main_server/processing/functions.hpp"

namespace kestrova::main_server::processing {
namespace {

using testing::failure_line;

const std::string kInvalidCredentials = failure_line("Invalid credentials");
const std::string kInvalidCommand = failure_line("Invalid Command");
// What an admitted "get_value" or "update_value" without a key is answered by its handler.
const std::string kNoKey = failure_line("No key provided");

credentials::Owner owner(std::string name, std::string password) {
  credentials::Owner o;
  o.username = std::move(name);
  o.password = std::move(password);
  return o;
}

// root: the superowner. reader: reads s/k. writer: writes s/k. keeper: no rights, but governance records
// it as the owner of s/k. stranger: no rights at all.
credentials::Credentials accounts_with_rights() {
  credentials::Credentials record;
  record.superowner = {"root", "rootpw"};
  auto reader = owner("reader", "rp");
  reader.read["s"].insert("k");
  auto writer = owner("writer", "wp");
  writer.write["s"].insert("k");
  record.owners.list = {reader, writer, owner("keeper", "kp"), owner("stranger", "xp")};
  return record;
}

class StoreDispatch : public testing::ProcessingFixture {
 protected:
  static void SetUpTestSuite() {
    governance::state::GovernanceState state;
    state.document.principals.emplace("keeper", governance::PrincipalRecord{"principal-keeper", "keeper", false});
    state.document.resources.push_back(
        governance::KeyspaceGovernance{"s", "k", governance::KeyspaceType::Inmemory, "principal-keeper", "principal-keeper", 0, {}});
    // One governance per process; the tests of this binary all use this one.
    governance::state::install_governance(std::make_shared<governance::state::SharedGovernance>(
        governance::persist::GovernanceFiles{"/nonexistent/governance.qzel", "/nonexistent/audit.qzel", 4096},
        std::move(state)));
  }

  std::string send(const server::ServerArgsMainArgs& args, std::string user, std::string password,
                   std::string command, std::string keyspace = "k") {
    server::requests::store::StoreRequest request;
    request.username = std::move(user);
    request.password = std::move(password);
    request.store = std::make_shared<const std::string>("s");
    request.keyspace = std::make_shared<const std::string>(std::move(keyspace));
    request.command = std::move(command);
    return run(process_store_request(request, args, *flags_));
  }
};

TEST_F(StoreDispatch, WithoutASuperownerEveryRequestGetsTheBareLine) {
  for (const auto& superowner : {credentials::Superowner{}, credentials::Superowner{"root", ""},
                                 credentials::Superowner{"", "rootpw"}}) {
    auto record = accounts_with_rights();
    record.superowner = superowner;
    const auto args = bundle(record);
    EXPECT_EQ(send(args, "root", "rootpw", "get_value"), "Superowner does not exist");
    EXPECT_EQ(send(args, "reader", "rp", "get_value"), "Superowner does not exist");
    EXPECT_EQ(send(args, "", "", ""), "Superowner does not exist");
  }
}

TEST_F(StoreDispatch, AdmissionTable) {
  const auto args = bundle(accounts_with_rights());
  struct Case {
    const char* user;
    const char* password;
    const char* command;
    const char* keyspace;
    const std::string& reply;
  };
  const Case cases[] = {
      // The superowner passes for any word; words without a handler are then refused as unknown.
      {"root", "rootpw", "get_value", "k", kNoKey},
      {"root", "rootpw", "no_such_word", "other", kInvalidCommand},
      {"root", "wrong", "get_value", "k", kInvalidCredentials},
      {"Root", "rootpw", "get_value", "k", kInvalidCredentials},
      // Owners by their rights and the word's class.
      {"reader", "rp", "get_value", "k", kNoKey},
      {"reader", "rp", "insert_value", "k", kInvalidCredentials},
      {"reader", "rp", "get_value", "other", kInvalidCredentials},
      {"writer", "wp", "update_value", "k", kNoKey},
      {"writer", "wp", "get_bulk", "k", kInvalidCredentials},
      {"stranger", "xp", "get_value", "k", kInvalidCredentials},
      // Words outside the table never admit an owner, except the two that count as reads.
      {"reader", "rp", "no_such_word", "k", kInvalidCredentials},
      {"reader", "rp", "subscribe", "k", kInvalidCommand},
      {"reader", "rp", "get-structure-available", "k", kInvalidCommand},
      {"keeper", "kp", "subscribe", "k", kInvalidCommand},
      {"keeper", "kp", "no_such_word", "k", kInvalidCredentials},
      // Ownership recorded in governance admits only with the account's own password, only on that keyspace.
      {"keeper", "wrong", "get_value", "k", kInvalidCredentials},
      {"keeper", "kp", "get_value", "other", kInvalidCredentials},
      {"nobody", "kp", "get_value", "k", kInvalidCredentials},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(args, c.user, c.password, c.command, c.keyspace), c.reply)
        << c.user << " " << c.password << " " << c.command << " " << c.keyspace;
  }
}

TEST_F(StoreDispatch, TheKeyspaceOwnerIsAdmittedForEveryDataWord) {
  const auto args = bundle(accounts_with_rights());
  for (const auto& row : data_commands()) {
    // Admitted: the handler, or for a word without one the dispatcher, answers.
    const std::string reply = send(args, "keeper", "kp", std::string(row.word));
    EXPECT_NE(reply, kInvalidCredentials) << row.word;
    if (row.handler == nullptr) {
      EXPECT_EQ(reply, kInvalidCommand) << row.word;
    }
  }
}

TEST_F(StoreDispatch, CommandWordsMatchExactly) {
  const auto args = bundle(accounts_with_rights());
  for (const char* word : {"GET_VALUE", "get_value ", "get_valu", ""}) {
    EXPECT_EQ(send(args, "root", "rootpw", word), kInvalidCommand) << '"' << word << '"';
  }
}

// Once the running flag is cleared, the persistent keyspaces are being closed: every request, store or
// raw, is refused as stopping instead of reaching a registry that may already be emptied.
TEST_F(StoreDispatch, AfterStopEveryRequestIsRefusedAsStopping) {
  const auto args = bundle(accounts_with_rights());
  ASSERT_EQ(send(args, "root", "rootpw", "get_value"), kNoKey);
  flags_->stop();
  const std::string stopping = failure_line("Server is stopping");
  EXPECT_EQ(send(args, "root", "rootpw", "get_value"), stopping);
  EXPECT_EQ(send(args, "stranger", "xp", "no_such_word"), stopping);
  EXPECT_EQ(run(process_raw_request(protocol::RawRequest{{"get-conf"}, {"root", "rootpw"}}, args, *flags_, true)),
            stopping);
}

}  // namespace
}  // namespace kestrova::main_server::processing
