#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/raw_operations/root_ops/admission.hpp"
#include "src/raw_operations/root_ops/functions.hpp"
#include "src/raw_operations/root_ops/keyspace_class.hpp"
#include "src/raw_operations/root_ops/semantic_enrolment.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/root_inmemory_timer/structure.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::raw_operations::root_ops {
namespace {

using Tokens = std::vector<std::string>;

// What the enrolment reads from a token list: the model after the first "model", or none when the first
// "semantic" is followed by "off" (the default model when there is no "model").
std::string enrolled_model(const Tokens& tokens) {
  const auto semantic = std::find(tokens.begin(), tokens.end(), "semantic");
  if (semantic != tokens.end() && semantic + 1 != tokens.end() && *(semantic + 1) == "off") return "none";
  const auto model = std::find(tokens.begin(), tokens.end(), "model");
  return model == tokens.end() || model + 1 == tokens.end() ? "default" : *(model + 1);
}

// Whatever "semantic" or "model" tokens an owner sends, the enrolment reads a model the policy allows, or
// none at all.
TEST(OwnerSemanticArguments, EnrolmentReadsOnlyWhatThePolicyAllows) {
  const Tokens base = {"create-keyspace", "store", "s", "keyspace", "k", "p", "n", "d", "n"};
  struct Case {
    Tokens extra;
    bool model_named;
    Tokens granted;
    std::string enrolled;
  };
  const std::vector<Case> cases = {
      {{}, false, {}, "none"},
      {{}, false, {"bge-base", "minilm"}, "bge-base"},
      {{"model", "minilm"}, true, {"minilm"}, "minilm"},
      {{"semantic", "off"}, false, {"bge-base"}, "none"},
      // A "semantic" that is not "off" before the owner's own "semantic off", or no off at all: without
      // granted models nothing is enrolled, with them only a granted model.
      {{"semantic", "on"}, false, {}, "none"},
      {{"semantic", "on", "semantic", "off"}, false, {}, "none"},
      {{"semantic", "on", "semantic", "off"}, false, {"bge-base"}, "none"},
      {{"semantic", "on"}, false, {"bge-base"}, "bge-base"},
      {{"semantic"}, false, {}, "none"},
      // "model" with nothing after it names no model; the key the enrolment then reads is no model's.
      {{"model"}, false, {"bge-base"}, "model"},
  };
  for (const auto& c : cases) {
    Tokens raw = base;
    raw.insert(raw.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(::testing::PrintToString(raw));
    const Tokens arguments = owner_semantic_arguments(raw, c.model_named, c.granted);
    EXPECT_EQ(enrolled_model(arguments), c.enrolled);
    EXPECT_TRUE(std::equal(base.begin(), base.end(), arguments.begin()));  // names and flags untouched
  }
}

class RootOpsFixture : public kestrova::testing::RuntimeFixture {
 protected:
  RootOpsFixture() : RuntimeFixture("kestrova_root_ops_") {}

  // Every handle, over files in the test's directory, with "root"/"rpw" as the superowner.
  AdministrationHandles handles() {
    credentials::Credentials accounts;
    accounts.superowner = {"root", "rpw"};
    governance::persist::GovernanceFiles files{(dir_ / "governance.qzel").string(),
                                               (dir_ / "governance_audit.qzel").string(), 4096};
    server_ = server::ServerArgsMainArgs{
        .credentials = std::make_shared<credentials::SharedCredentials>(accounts, nullptr),
        .configuration = std::make_shared<configuration::SharedConfiguration>(),
        .root_inmemory_system = std::make_shared<system_structure::inmemory_structure::SystemStructureInmemory>(),
        .root_persistent_system = std::make_shared<system_structure::persistent_structure::SystemStructurePersisted>(),
        .root_persistent = std::make_shared<root_persistent::RootPersistent>(dir_ / "data"),
        .root_inmemory = std::make_shared<root_inmemory::RootInmemory>(),
        .timer_inmemory = std::make_shared<root_inmemory_timer::TimerInmemory>(),
        .index_inmemory = std::make_shared<root_inmemory_index::IndexInmemory>()};
    return AdministrationHandles{server_,
                                 std::make_shared<governance::state::SharedGovernance>(
                                     files, governance::state::GovernanceState{}),
                                 nullptr,
                                 (dir_ / "structure_inmemory.qzel").string(),
                                 (dir_ / "structure_persistent.qzel").string(),
                                 (dir_ / "snapshot").string()};
  }

  server::ServerArgsMainArgs server_;
};

using Handler = asio::awaitable<std::string> (*)(protocol::RawRequest, AdministrationHandles);

// Each class takes the names of its own rule: a persistent keyspace's name leaves room for its index
// directory's suffix, an in-memory one may use the whole identifier length. Each class's other is the
// one whose names a new keyspace must not take.
TEST(KeyspaceClass, NamesFollowTheClassRequested) {
  struct Case {
    bool persistent;
    std::size_t keyspace_bytes;
    std::string error;  // empty: the names pass
  };
  const std::vector<Case> cases = {
      {false, 255, ""},
      {false, 256, "Invalid keyspace identifier: 256 bytes exceeds the 255 byte limit"},
      {true, 246, ""},
      {true, 247, "Invalid keyspace identifier: 247 bytes exceeds the 246 byte limit"},
  };
  for (const Case& c : cases) {
    const StoreKeyspaceInfo info{"s", std::string(c.keyspace_bytes, 'k'), c.persistent, false};
    const auto valid = keyspace_class(info).validate_names(info);
    EXPECT_EQ(valid ? std::string() : valid.error().stringify(), c.error) << c.persistent << " " << c.keyspace_bytes;
  }
  EXPECT_EQ(&inmemory_class().other(), &persistent_class());
  EXPECT_EQ(&persistent_class().other(), &inmemory_class());
  EXPECT_EQ(persistent_class().keyspace_type(), KeyspaceType::Persistent);
  EXPECT_EQ(inmemory_class().keyspace_type(), KeyspaceType::Inmemory);
}

TEST_F(RootOpsFixture, AdmissionForms) {
  credentials::Credentials record;
  record.owners.list.push_back(credentials::Owner{"", "", {}, {}, {}});
  record.owners.list.push_back(credentials::Owner{"alice", "apw", {}, {}, {}});
  credentials::SharedCredentials shared(record, nullptr);
  const auto superowner_only = [&](Caller caller) { return run(admit_superowner(caller, shared)).has_value(); };
  const auto account = [&](Caller caller) { return run(admit_account(caller, shared)).has_value(); };

  // No superowner exists: the empty pair is nobody's superowner, but it is that owner's.
  EXPECT_FALSE(superowner_only({"", ""}));
  EXPECT_TRUE(account({"", ""}));
  EXPECT_TRUE(account({"alice", "apw"}));
  EXPECT_FALSE(account({"Alice", "apw"}));
  EXPECT_FALSE(account({"alice ", "apw"}));
  EXPECT_EQ(run(match_governed_caller({"alice", "x"}, shared)).error(), CustomError(ErrorKind::InvalidCredentials));
  EXPECT_EQ(run(match_governed_caller({"alice", "apw"}, shared)), false);

  shared.try_write().value()->superowner = {"root", "rpw"};
  EXPECT_TRUE(superowner_only({"root", "rpw"}));
  EXPECT_FALSE(superowner_only({"alice", "apw"}));
  EXPECT_EQ(run(match_governed_caller({"root", "rpw"}, shared)), true);

  EXPECT_EQ(read_caller(protocol::RawRequest{{"w"}, {"root"}}).error(), CustomError(ErrorKind::InvalidRequest));
  EXPECT_EQ(read_caller(protocol::RawRequest{{"w"}, {"a", "b", "c"}})->password, "b");

  // Without governance the superowner is admitted and an owner refused with the reason.
  const GovernedScope scope{Capability::RemoveKeyspace, "shop", "carts", std::nullopt, std::nullopt};
  EXPECT_TRUE(run(decide_governed({"root", "rpw"}, true, scope, nullptr)));
  EXPECT_EQ(run(decide_governed({"alice", "apw"}, false, scope, nullptr)).error().stringify(),
            "Governance permission denied: capability 'remove-keyspace' on store 'shop', keyspace 'carts' "
            "(governance not initialized)");
}

// The in-memory records, expiry registry, indexes and snapshot files follow the registry; a keyspace or store
// the roots do not hold (as after a restart that did not bring it back) is still removed from the registry.
TEST_F(RootOpsFixture, InmemoryRootsFollowTheRegistry) {
  auto handles = this->handles();
  const auto send = [&](Handler handler, Tokens raw) {
    return run(handler(protocol::RawRequest{std::move(raw), {"root", "rpw"}}, handles));
  };
  const auto present = [&](const std::string& store, const std::string& keyspace) {
    return handles.server.root_inmemory->find_keyspace(store, keyspace) != nullptr &&
           root_inmemory::find_keyspace_level(handles.server.timer_inmemory->timer, store, keyspace) != nullptr &&
           root_inmemory::find_keyspace_level(handles.server.index_inmemory->index_schema, store, keyspace) != nullptr;
  };
  ASSERT_EQ(send(create_store_raw_processing, {"create-store", "store", "s"}),
            R"({"status":true,"payload":"Store created","error":null})");
  EXPECT_NE(handles.server.root_inmemory->find_store("s"), nullptr);
  EXPECT_NE(root_inmemory::find_level(handles.server.index_inmemory->index_kv, "s"), nullptr);
  ASSERT_EQ(send(create_keyspace_raw_processing, {"create-keyspace", "store", "s", "keyspace", "k", "p", "n", "d", "n"}),
            R"({"status":true,"payload":"Keyspace created","error":null})");
  ASSERT_TRUE(present("s", "k"));
  const auto record = traits::keyspace_record::find_record(
      handles.server.root_inmemory_system->root_inmemory_current, "s", "k").record;
  auto volumes = handles.server.root_inmemory->find_keyspace("s", "k");
  EXPECT_EQ(volumes->size(), 2u);
  EXPECT_TRUE(volumes->contains(0) && volumes->contains(record->current_volume.load()));

  // Snapshot files of the keyspace, of another keyspace of the store and of another store.
  for (const char* path : {"snapshot/s/k/0.dat", "snapshot/s/other/0.dat", "snapshot/t/k/0.dat"}) {
    write_file((dir_ / path).string(), "x");
  }
  EXPECT_EQ(send(remove_keyspace_raw_processing, {"remove-keyspace", "store", "s", "keyspace", "k", "p", "n"}),
            R"({"status":true,"payload":"Keyspace removed","error":null})");
  EXPECT_FALSE(present("s", "k"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "snapshot/s/k"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "snapshot/s/other/0.dat"));
  ASSERT_TRUE(run(handles.server.root_inmemory_system->add_new_store_and_keyspace("s", "gone", false,
                                                                           *handles.server.configuration,
                                                                           handles.inmemory_structure_file)));
  EXPECT_EQ(send(remove_keyspace_raw_processing, {"remove-keyspace", "store", "s", "keyspace", "gone", "p", "n"}),
            R"({"status":true,"payload":"Keyspace removed","error":null})");
  EXPECT_EQ(send(remove_store_raw_processing, {"remove-store", "store", "s"}),
            R"({"status":true,"payload":"Store removed","error":null})");
  EXPECT_EQ(handles.server.root_inmemory->find_store("s"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "snapshot/s"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "snapshot/t/k/0.dat"));
  EXPECT_EQ(root_inmemory::find_level(handles.server.timer_inmemory->timer, "s"), nullptr);
  EXPECT_EQ(root_inmemory::find_level(handles.server.index_inmemory->index_kv, "s"), nullptr);
}

// A schema name under which the in-memory index has filed records can be neither enforced nor removed,
// whether or not it is enforced; once its key set is empty both go through.
TEST_F(RootOpsFixture, SchemaChangesWaitUntilNoRecordIsFiledUnderTheName) {
  auto handles = this->handles();
  handles.server.index_inmemory->add_new_store_and_keyspace("s", "k");
  auto names = root_inmemory::find_keyspace_level(handles.server.index_inmemory->index_schema, "s", "k");
  auto keys = root_inmemory::ensure_level(*names, "person", [] {
                return std::make_shared<root_inmemory_index::SchemaKeys>();
              }).first;
  keys->try_write().value()->insert(Key{42});
  const auto send = [&](Tokens raw) {
    Tokens tokens = {"", "store", "s", "keyspace", "k", "any", "n", "schema_name", "person", "schema_content", "1"};
    tokens[0] = raw.front();
    return run(raw.front() == "enforce-schema"
                   ? enforce_schema_raw_processing(protocol::RawRequest{tokens, {"root", "rpw"}}, handles)
                   : remove_enforced_schema_raw_processing(protocol::RawRequest{tokens, {"root", "rpw"}}, handles));
  };
  const std::string keys_detected =
      R"({"status":false,"payload":null,"error":"Some keys belonging to the schema detected"})";
  EXPECT_EQ(send({"enforce-schema"}), keys_detected);
  EXPECT_EQ(send({"remove-enforced-schema"}), keys_detected);
  keys->try_write().value()->clear();
  EXPECT_EQ(send({"enforce-schema"}), R"({"status":true,"payload":"Schema enforced","error":null})");
  keys->try_write().value()->insert(Key{7});
  EXPECT_EQ(send({"remove-enforced-schema"}), keys_detected);
  keys->try_write().value()->clear();
  EXPECT_EQ(send({"remove-enforced-schema"}), R"({"status":true,"payload":"Enforced schema removed","error":null})");
}

}  // namespace
}  // namespace kestrova::raw_operations::root_ops
