/*
 * Runs the governance start-up and save paths against real files and compares states, bytes and
 * log lines. load_governance turns the policy and audit files into one state, adds the names from
 * the owner source as principals and saves the result. A policy file it cannot use makes the state
 * unhealthy and stops all writing, while an unreadable audit file is set aside and replaced.
 * persist saves the policy before the audit log, and a failure on the first leaves the second
 * alone. The helpers build file bytes with a correct digest, so a test can spoil one thing at a
 * time.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "src/governance/persist/functions.hpp"
#include "src/governance/state/structure.hpp"
#include "tests/unit/src/governance/support/fixture.hpp"

namespace kestrova::governance::persist {
namespace {

using testing::LogLine;
using Level = logging::Level;

constexpr std::string_view kEmptyDocument =
    R"({"version":1,"principals":{},"grants":[],"denials":[],"resources":[]})";
constexpr std::string_view kEmptyAudit = R"({"events":[]})";

// The names are copied on each call, so one source can be asked again. The body reads them from
// the lambda itself, so the source must live until its result has been awaited.
OwnerNamesSource owners(std::vector<std::string> names) {
  return [names = std::move(names)]() -> asio::awaitable<std::vector<std::string>> { co_return names; };
}

PolicyRule provision(std::string id, std::string principal, std::string store, std::optional<std::string> keyspace,
                     PolicyConstraints constraints) {
  return PolicyRule{std::move(id), std::move(principal), "subject", Capability::ProvisionKeyspace,
                    PolicyScope{std::move(store), std::move(keyspace)}, std::move(constraints), 1, "root"};
}

class GovernanceFilesTest : public testing::GovernanceFixture {
 protected:
  state::GovernanceState load(std::vector<std::string> names = {}) {
    return run(load_governance(files_, owners(std::move(names))));
  }
  std::string settings_file(const std::string& json) { return traits::encode_padded(json, 4096); }
};

TEST_F(GovernanceFilesTest, EmptyFilesAreGoldenBytes) {
  state::GovernanceState empty;
  ASSERT_TRUE(run(empty.persist(files_)));
  const std::string policy = read_file(files_.policy_path);
  const std::string audit = read_file(files_.audit_path);
  ASSERT_EQ(policy.size(), 4160u);
  ASSERT_EQ(audit.size(), 4160u);
  // The digest is written out rather than computed, so a change in hashing, member order or
  // padding shows up here.
  EXPECT_EQ(policy, "da4ab1bf150f6cfb44edbac046c5ca80a110584bde1252e47f87791bcbb457fc" + std::string(kEmptyDocument) +
                        std::string(4096 - kEmptyDocument.size(), ' '));
  // The text {"events":[]} is 13 bytes long, which leaves 4096 - 13 = 4083 blanks.
  EXPECT_EQ(audit, "fbabafddcdd73aff74755bdce3c9d1c8f8961ea92d76c8c581f686763d82abcd" + std::string(kEmptyAudit) +
                       std::string(4083, ' '));
  EXPECT_FALSE(std::filesystem::exists(files_.policy_path + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(files_.audit_path + ".tmp"));
  // Saving the same state again gives the same bytes.
  ASSERT_TRUE(run(empty.persist(files_)));
  EXPECT_EQ(read_file(files_.policy_path), policy);
}

TEST_F(GovernanceFilesTest, PaddingAtTheBlockBoundary) {
  // A principal name sized so that the JSON text is exactly 4096, then 4097 bytes long.
  const std::size_t base = std::string(R"({"version":1,"principals":{"":{"id":"p","username":"","retired":false}},)"
                                       R"("grants":[],"denials":[],"resources":[]})")
                               .size();
  // A text of 4096 bytes fills its block and gets no further one, so the file is 64 + 4096 = 4160
  // bytes. One byte more needs a second block: 64 + 8192 = 8256.
  for (const auto& [json_size, file_size] : {std::pair{4095u, 4160u}, {4096u, 4160u}, {4097u, 8256u}}) {
    const std::string name(json_size - base, 'n');
    GovernanceDocument document;
    document.principals[name] = PrincipalRecord{"p", "", false};
    // Makes sure the intended length is hit before anything is concluded from the file size.
    ASSERT_EQ(document.to_json_text()->size(), json_size);
    ASSERT_TRUE(run(save_atomic(files_.policy_path, document, 4096)));
    EXPECT_EQ(read_file(files_.policy_path).size(), file_size);
    auto back = traits::read_from_file<GovernanceDocument>(files_.policy_path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, document);
  }
}

TEST_F(GovernanceFilesTest, NoFilesGiveAHealthyEmptyStateAndBothFilesAreWritten) {
  const state::GovernanceState loaded = load({"bob", "alice"});
  EXPECT_TRUE(loaded.healthy);
  EXPECT_EQ(loaded.document.version, 1u);
  ASSERT_EQ(loaded.document.principals.size(), 2u);
  EXPECT_TRUE(loaded.document.principals.at("bob").id.starts_with("principal-"));
  EXPECT_TRUE(loaded.audit.events.empty());  // registering owners at start-up records no event
  EXPECT_TRUE(logs().empty());
  auto stored = traits::read_from_file<GovernanceDocument>(files_.policy_path);
  ASSERT_TRUE(stored.has_value());
  // The file already holds the new principals, so the owners are added before the save.
  EXPECT_EQ(*stored, loaded.document);
  EXPECT_EQ(read_file(files_.audit_path).substr(64, kEmptyAudit.size()), kEmptyAudit);
}

TEST_F(GovernanceFilesTest, StoredStateIsKeptAndActivePrincipalsStay) {
  GovernanceDocument document;
  document.principals["bob"] = PrincipalRecord{"principal-bob", "bob", false};
  GovernanceAuditDocument audit;
  audit.events.push_back(GovernanceAuditEvent{"event-1", 5, "superowner", "principal-register", "bob", std::nullopt,
                                              std::nullopt, "success", "owner registered"});
  write_file(files_.policy_path, settings_file(*document.to_json_text()));
  write_file(files_.audit_path, settings_file(*audit.to_json_text()));
  const state::GovernanceState loaded = load({"bob"});
  EXPECT_TRUE(loaded.healthy);
  // The owner bob is already an active principal, so the stored id is kept and no second entry is
  // made.
  EXPECT_EQ(loaded.document, document);
  EXPECT_EQ(loaded.audit, audit);
  EXPECT_TRUE(logs().empty());
}

TEST_F(GovernanceFilesTest, UnhealthyStartsLogTheirLineAndTouchNoFile) {
  const std::string valid = settings_file(std::string(kEmptyDocument));
  std::string tampered = valid;
  tampered[70] = '2';  // {"version":2,... under the digest of version 1
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> prepare;
    std::string line_start;
  };
  // Each row spoils the policy file in a different way, and for each the start must log one line
  // and write nothing. The short file ends within the digest, the unreadable one is a directory,
  // and the last two have a correct digest: one lacks version, the other has a version the code
  // does not support.
  const Case cases[] = {
      {"tampered", [&](const std::string& path) { write_file(path, tampered); },
       "governance integrity/read failure; delegated governance disabled: Data integrity check failed"},
      {"short", [&](const std::string& path) { write_file(path, valid.substr(0, 40)); },
       "governance integrity/read failure; delegated governance disabled: "},
      {"unreadable", [&](const std::string& path) { std::filesystem::create_directories(path); },
       "governance integrity/read failure; delegated governance disabled: "},
      {"not a document", [&](const std::string& path) { write_file(path, settings_file(R"({"grants":[]})")); },
       "governance integrity/read failure; delegated governance disabled: missing field `version` at line 1 column 13"},
      {"version 2",
       [&](const std::string& path) {
         write_file(path, settings_file(R"({"version":2,"principals":{"x":{"id":"p","username":"x"}}})"));
       },
       "unsupported governance version 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row may have left a directory where the next wants a file.
    std::filesystem::remove_all(dir_);
    clear_logs();
    c.prepare(files_.policy_path);
    // For the directory row this stays empty, which also skips the comparison of bytes further
    // down.
    const auto before = std::filesystem::is_directory(files_.policy_path) ? std::string() : read_file(files_.policy_path);
    const state::GovernanceState loaded = load({"bob"});
    EXPECT_FALSE(loaded.healthy);
    ASSERT_EQ(logs().size(), 1u);
    EXPECT_EQ(logs()[0].level, Level::Error);
    EXPECT_TRUE(logs()[0].message.starts_with(c.line_start)) << logs()[0].message;
    if (c.name == "version 2") {
      EXPECT_EQ(logs()[0].message, c.line_start);
      EXPECT_EQ(loaded.document.version, 2u);  // used as read
      EXPECT_TRUE(loaded.document.principals.contains("x"));
    } else {
      EXPECT_EQ(loaded.document.principals.size(), 1u);  // the empty document plus the owner
    }
    // The owner is registered in memory although nothing is saved.
    EXPECT_TRUE(loaded.document.principals.contains("bob"));
    if (!before.empty()) {
      EXPECT_EQ(read_file(files_.policy_path), before);
    }
    EXPECT_FALSE(std::filesystem::exists(files_.audit_path));
    EXPECT_FALSE(std::filesystem::exists(files_.policy_path + ".tmp"));
  }
}

TEST_F(GovernanceFilesTest, UnreadableAuditFileIsMovedAsideAndANewLogBegun) {
  const std::string bad_audit =
      settings_file(R"({"events":[{"id":"e","timestamp":0,"actor":"a","action":"x","outcome":"o"}]})");
  write_file(files_.audit_path, bad_audit);
  const state::GovernanceState loaded = load();
  // A lost audit log does not disable governance, unlike a policy file that cannot be read.
  EXPECT_TRUE(loaded.healthy);
  EXPECT_TRUE(loaded.audit.events.empty());
  const auto lines = logs();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, Level::Warn);
  EXPECT_TRUE(lines[0].message.starts_with(
      "governance audit read failure; starting a new audit document: missing field `reason` at line 1"))
      << lines[0].message;
  EXPECT_EQ(lines[1].level, Level::Warn);
  // The old bytes are kept beside the new, empty log.
  std::vector<std::filesystem::path> kept;
  // The end of the new file name is not known in advance, so the directory is searched by prefix.
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "settings")) {
    if (entry.path().filename().string().starts_with("governance_audit.qzel.unreadable-")) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0].string()), bad_audit);
  EXPECT_NE(lines[1].message.find(kept[0].string()), std::string::npos);
  EXPECT_EQ(read_file(files_.audit_path).substr(64, kEmptyAudit.size()), kEmptyAudit);
}

TEST_F(GovernanceFilesTest, FailedStartUpSaveLeavesTheStateUnhealthy) {
  // No files yet (a healthy start), but a directory blocks the temporary sibling of the policy file.
  std::filesystem::create_directories(files_.policy_path + ".tmp/blocker");
  const state::GovernanceState loaded = load({"bob"});
  // Nothing was wrong with the files read, but a state that could not be stored does not count as
  // healthy.
  EXPECT_FALSE(loaded.healthy);
  const auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Error);
  EXPECT_FALSE(std::filesystem::exists(files_.policy_path));
  EXPECT_TRUE(lines.back().message.starts_with("failed to initialize governance persistence: ")) << lines.back().message;
}

TEST_F(GovernanceFilesTest, PolicySaveFailureLeavesTheAuditFileAlone) {
  state::GovernanceState state;
  ASSERT_TRUE(run(state.persist(files_)));
  const std::string audit_before = read_file(files_.audit_path);
  // Makes the audit text in memory differ from the file, so a save that wrote the audit log anyway
  // would be noticed.
  state.append_event("a", "x", std::nullopt, std::nullopt, std::nullopt, "o", "r");
  GovernanceFiles broken = files_;
  broken.policy_path = (dir_ / "settings" / "governance.qzel" / "nested.qzel").string();
  auto saved = run(state.persist(broken));
  ASSERT_FALSE(saved.has_value());
  // The audit log comes after the policy, and a failure there ends persist before the audit file
  // or its temporary sibling is touched.
  EXPECT_EQ(read_file(files_.audit_path), audit_before);
  EXPECT_FALSE(std::filesystem::exists(files_.audit_path + ".tmp"));
}

TEST_F(GovernanceFilesTest, MigrationNormalizesProvisioningRules) {
  GovernanceDocument document;
  // A and C have the same principal and store but name different keyspaces. Taken to store scope
  // they become one rule, which keeps the id and place of A and holds the types and models of
  // both. B has another capability and is left as it is.
  document.grants = {
      provision("A", "p", "s", "k1", {{KeyspaceType::Inmemory}, {}}),
      PolicyRule{"B", "p", "subject", Capability::ManageSchema, PolicyScope{"s", "k1"}, {}, 1, "root"},
      provision("C", "p", "s", "k2", {{KeyspaceType::Persistent, KeyspaceType::Inmemory}, {"m"}}),
  };
  document.denials = {provision("D", "p", "s", "k3", {}), provision("E", "q", "s", std::nullopt, {}),
                      provision("F", "p", "t", std::nullopt, {}), provision("G", "p", "s", std::nullopt, {{}, {"m", "m"}})};
  write_file(files_.policy_path, settings_file(*document.to_json_text()));
  const state::GovernanceState loaded = load();
  const auto& grants = loaded.document.grants;
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].id, "A");
  EXPECT_EQ(grants[0].scope, (PolicyScope{"s", std::nullopt}));
  EXPECT_EQ(grants[0].constraints,
            (PolicyConstraints{{KeyspaceType::Inmemory, KeyspaceType::Persistent}, {"m"}}));
  EXPECT_EQ(grants[1].id, "B");
  EXPECT_EQ(grants[1].scope.keyspace, "k1");
  const auto& denials = loaded.document.denials;
  ASSERT_EQ(denials.size(), 3u);  // D scoped to its store absorbs G; E (other principal) and F (other store) stay
  EXPECT_EQ(denials[0].id, "D");
  // D had no models of its own and takes m from G, which listed it twice, only once.
  EXPECT_EQ(denials[0].constraints.semantic_models, std::vector<std::string>{"m"});
  EXPECT_EQ(denials[1].id, "E");
  EXPECT_EQ(denials[2].id, "F");
  const auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  // The number is not a count of the rules that are left: 3 come from the grants, as the last
  // check shows, and so 2 from the denials. That fits the scopes cleared (A, C and D) plus the
  // rules absorbed (C and G).
  EXPECT_EQ(lines[0], (LogLine{Level::Warn, "governance migration: normalized 5 provision-keyspace rule(s) to store scope"}));

  // Rules already at store scope, and in different stores, count as 0 changes.
  std::vector<PolicyRule> settled = {provision("X", "p", "s", std::nullopt, {}), provision("Y", "p", "t", std::nullopt, {})};
  EXPECT_EQ(normalize(settled), 0u);
  // normalize changes the list it is given, so it gets a copy. document still holds the rules as
  // first written, because the load worked on the file.
  std::vector<PolicyRule> example = document.grants;
  EXPECT_EQ(normalize(example), 3u);
}

}  // namespace
}  // namespace kestrova::governance::persist
