// The policy commands over the real server: caller checks and argument failures, single-rule changes and
// their previews, the views, manifests exported and submitted again in both formats, recovery of an
// unusable governance file with "policy-apply", and an apply that cannot be saved.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/governance/structure.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {
namespace {

namespace fs = std::filesystem;
using Tokens = std::vector<std::string>;

// Credentials as the name and password pair that SetUp registers for alice; tests pass them where
// a request must come from an ordinary owner instead of the default kRoot.
const Tokens kAliceTokens = {"alice", "apw"};
const std::string kSuperownerOnly =
    "Governance permission denied: superowner authority is required for policy administration";

// GoogleTest builds a new fixture for each test, so every test starts from the same two owners and
// two keyspaces, with no grants and no denials. Indexes such as ["grants"][0] in the tests rely on
// that empty start.
class PolicyCommands : public ::testing::Test {
 protected:
  // Owners alice and bob; alice owns shop/orders (in memory) and shop/ledger (persistent), recorded in
  // governance as creating them would have.
  void SetUp() override {
    // The superowner has to be in place before the first start, because the create-owner requests
    // below are sent with kRoot.
    set_superowner(server_, kRoot);
    start_ready(server_);
    {
      LineClient client(server_.port());
      ASSERT_EQ(round_trip(client, raw_line({"create-owner", "username", "alice", "password", "apw"}, kRoot)),
                success("Owner created"));
      ASSERT_EQ(round_trip(client, raw_line({"create-owner", "username", "bob", "password", "bpw"}, kRoot)),
                success("Owner created"));
    }
    // The governance file is edited between two runs, so the second start loads the added
    // resources. The inner scope above has already destroyed the client by now.
    stop();
    auto document = traits::read_from_file<governance::GovernanceDocument>(policy_path());
    ASSERT_TRUE(document) << document.error().message;
    // Principals are looked up by username, but a resource refers to its owner by the principal's
    // id, which the server generated during the first run.
    const std::string alice = document->principals.at("alice").id;
    // The order matters to the tests: policy-view lists owned keyspaces as recorded here, so
    // orders is owned_keyspaces[0] and ledger is [1]. Writing the resources directly also leaves
    // no entries in the audit history, which the history counts depend on.
    document->resources = {
        governance::KeyspaceGovernance{"shop", "orders", governance::KeyspaceType::Inmemory, alice, alice, 1, {}},
        governance::KeyspaceGovernance{"shop", "ledger", governance::KeyspaceType::Persistent, alice, alice, 2, {}}};
    ASSERT_TRUE(traits::save_to_file(*document, policy_path(), 4096));
    start_ready(server_);
  }

  std::string policy_path() const { return (server_.settings_dir() / "governance.qzel").string(); }

  void stop() {
    // A fatal failure here returns only from this helper; the calling test is marked as failed but
    // goes on to its next statement.
    ASSERT_TRUE(stops_cleanly(server_));
  }

  // One request on a fresh connection; the tokens may hold any text. "raw" comes first: that is how the
  // server tells an administrative line.
  std::string send(const Tokens& raw, const Tokens& credentials = kRoot) {
    LineClient client(server_.port());
    // The line is joined by hand because an nlohmann::json object sorts its keys and would put
    // "credentials" before "raw". dump() escapes quotes and newlines inside the tokens, so a
    // multi-line YAML document still travels as one line, ended by the single newline added here.
    return round_trip(client, R"({"raw":)" + nlohmann::json(raw).dump() + R"(,"credentials":)" +
                                  nlohmann::json(credentials).dump() + "}\n");
  }

  // The payload of a success reply.
  nlohmann::json payload(const Tokens& raw, const Tokens& credentials = kRoot) {
    const std::string reply = send(raw, credentials);
    // With exceptions turned off, a malformed reply gives a discarded value instead of throwing.
    // is_object() is then false, the failure prints the raw reply, and the caller receives a null
    // value.
    const auto parsed = nlohmann::json::parse(reply, nullptr, false);
    // EXPECT is used because ASSERT can only return from a void function.
    EXPECT_TRUE(parsed.is_object() && parsed["status"] == true) << reply;
    return parsed.is_object() ? parsed["payload"] : nlohmann::json();
  }

  // The same object is stopped and started again within a test; its settings directory carries the
  // governance file from one run to the next.
  ServerProcess server_;
};

// Every command is sent without arguments, so a reply about credentials or authority proves that
// these checks run before argument parsing. Bare policy-grant, for example, answers "missing
// owner" to the superowner in the next test, but a permission failure to alice here.
TEST_F(PolicyCommands, CallerChecksComeFirst) {
  const Tokens words = {"policy-view",          "policy-explain",       "policy-history",        "policy-validate",
                        "policy-plan",          "policy-apply",         "policy-export",         "policy-grant",
                        "policy-revoke",        "policy-deny",          "policy-remove-denial",  "policy-preview-grant",
                        "policy-preview-revoke"};
  for (const auto& word : words) {
    SCOPED_TRACE(word);
    // One credential token instead of two is a malformed request, reported differently from a
    // wrong name or password.
    EXPECT_EQ(send({word}, {"root"}), failure("Invalid request"));
    EXPECT_EQ(send({word}, {"alice", "wrong"}), failure("Invalid credentials"));
    // Account names are case-sensitive: "Root" does not stand for root.
    EXPECT_EQ(send({word}, {"Root", "root-pw"}), failure("Invalid credentials"));
    // These three commands also answer owners, so no permission failure is expected for them;
    // ViewsAndExplanations sends them as alice.
    const bool open_to_owners = word == "policy-view" || word == "policy-explain" || word == "policy-history";
    if (!open_to_owners) {
      EXPECT_EQ(send({word}, kAliceTokens), failure(kSuperownerOnly));
    }
  }
}

TEST_F(PolicyCommands, ArgumentFailures) {
  // Several cases fix the order of checks by holding more than one error. A manifest is parsed
  // first, then its version, rule scopes and owners are checked: version 2 with capability "x"
  // reports the variant, version 2 with a wrongly scoped rule reports the version, version 1 with
  // that rule reports the scope, and only a correctly scoped one reports the unregistered owner.
  // In the JSON errors the column is that of the offending token's last character: in
  // {"version":1,"extra":0} the key "extra" fills columns 14 to 20.
  const struct {
    Tokens raw;
    std::string message;
  } cases[] = {
      {{"policy-grant"}, "missing owner"},
      {{"policy-grant", "owner"}, "missing owner"},
      {{"policy-revoke", "owner", "alice", "store", "shop"}, "missing or invalid capability"},
      {{"policy-deny", "owner", "alice", "capability", "Manage-Schema", "store", "shop"},
       "missing or invalid capability"},
      {{"policy-grant", "owner", "alice", "action", "manage-schema", "store", "shop"}, "missing or invalid capability"},
      {{"policy-remove-denial", "owner", "alice", "capability", "manage-schema"}, "missing store"},
      {{"policy-preview-grant", "owner", "alice", "capability", "manage-schema", "store", "shop", "types", "persistent",
        "InMemory"},
       "unknown keyspace type: InMemory"},
      {{"policy-grant", "owner", "carol", "capability", "manage-schema", "store", "shop"}, "owner carol is not registered"},
      {{"policy-preview-revoke", "owner", "Alice", "capability", "manage-schema", "store", "shop"},
       "owner Alice is not registered"},
      {{"policy-explain", "store", "shop"}, "missing or invalid capability"},
      {{"policy-explain", "capability", "manage-schema"}, "missing store"},
      {{"policy-validate"}, "missing policy document"},
      {{"policy-plan", "format", "yaml", "document"}, "missing policy document"},
      {{"policy-apply", "document", R"({"version":1})", "format", "YAML"}, "unsupported policy format: YAML"},
      {{"policy-validate", "document", R"({"version":1,"extra":0})"},
       "invalid JSON policy document: unknown field `extra`, expected one of `version`, `grants`, `denials` at line 1 "
       "column 20"},
      {{"policy-validate", "document", "version: 1\n---\n", "format", "yml"},
       "invalid YAML policy document: deserializing from YAML containing more than one document is not supported"},
      {{"policy-apply", "document", R"({"version":2,"grants":[{"subject":"nobody","capability":"x"}]})"},
       "invalid JSON policy document: unknown variant `x`, expected one of `provision-keyspace`, `remove-keyspace`, "
       "`manage-snapshots`, `manage-semantic`, `manage-schema`, `manage-access` at line 1 column 59"},
      {{"policy-apply", "document", R"({"version":2,"grants":[["nobody","provision-keyspace",{"store":"s","keyspace":"k"}]]})"},
       "unsupported manifest version 2"},
      {{"policy-plan", "document", R"({"version":1,"denials":[["nobody","provision-keyspace",{"store":"s","keyspace":"k"}]]})"},
       "provision-keyspace must use store scope (owner nobody, store s)"},
      {{"policy-apply", "document", R"({"version":1,"denials":[["nobody","provision-keyspace",{"store":"s"}]]})"},
       "owner nobody is not registered"},
  };
  // All cases are sent as the superowner, so none stops at the authority check. The token count is
  // printed because several cases share the same command word.
  for (const auto& c : cases) EXPECT_EQ(send(c.raw), failure(c.message)) << c.raw[0] << " " << c.raw.size();
  // A type list holding "all" takes every type and looks at no other word.
  EXPECT_EQ(send({"policy-grant", "owner", "alice", "capability", "manage-access", "store", "shop", "types", "bogus",
                  "all"}),
            success_json(R"({"action":"policy-grant","changed":true,"creator_authority":false})"));
  // "all" is stored as the three types written out, whereas a grant without a type list has empty
  // constraints. Index 0 is this grant because none of the failed requests above stored a rule.
  EXPECT_EQ(payload({"policy-view", "owner", "alice"})["grants"][0]["constraints"],
            nlohmann::json::parse(R"({"keyspace_types":["inmemory","persistent","distributed"]})"));
}

// Every change is previewed first: the preview's "would_change" is the change's "changed".
TEST_F(PolicyCommands, PreviewsAgreeWithTheChanges) {
  // The steps build on each other and must stay in this order. Alice created shop/orders, so
  // granting manage-schema there changes nothing; the first revoke takes that creator authority
  // away, the second finds nothing left, and the next grant restores it. For ledger a separate
  // rule is stored, and a revoke without "types" still removes it.
  const struct {
    // The tokens that follow "owner alice", shared by the preview and the change.
    Tokens target;
    bool grant;
    std::string reply;
  } steps[] = {
      {{"capability", "manage-schema", "store", "shop", "keyspace", "orders"}, true,
       R"({"action":"policy-grant","changed":false,"creator_authority":true})"},
      {{"capability", "manage-schema", "store", "shop", "keyspace", "orders"}, false,
       R"({"action":"policy-revoke","changed":true,"creator_authority":true})"},
      {{"capability", "manage-schema", "store", "shop", "keyspace", "orders"}, false,
       R"({"action":"policy-revoke","changed":false,"creator_authority":true})"},
      {{"capability", "manage-schema", "store", "shop", "keyspace", "orders"}, true,
       R"({"action":"policy-grant","changed":true,"creator_authority":true})"},
      {{"capability", "manage-snapshots", "store", "shop", "keyspace", "ledger", "types", "persistent"}, true,
       R"({"action":"policy-grant","changed":true,"creator_authority":false})"},
      {{"capability", "manage-snapshots", "store", "shop", "keyspace", "ledger"}, false,
       R"({"action":"policy-revoke","changed":true,"creator_authority":false})"},
      {{"capability", "provision-keyspace", "store", "shop", "keyspace", "orders", "models", "m1", "m2"}, true,
       R"({"action":"policy-grant","changed":true,"creator_authority":false})"},
      {{"capability", "provision-keyspace", "store", "shop"}, false,
       R"({"action":"policy-revoke","changed":true,"creator_authority":false})"},
      {{"capability", "manage-access", "store", "shop"}, false,
       R"({"action":"policy-revoke","changed":false,"creator_authority":false})"},
  };
  for (const auto& step : steps) {
    Tokens preview = {step.grant ? "policy-preview-grant" : "policy-preview-revoke", "owner", "alice"};
    preview.insert(preview.end(), step.target.begin(), step.target.end());
    Tokens change = preview;
    change[0] = step.grant ? "policy-grant" : "policy-revoke";
    SCOPED_TRACE(nlohmann::json(change).dump());
    // The preview must be sent before the change, as both have to see the same state. If a preview
    // altered anything, the change after it would report a different "changed": a revoke already
    // carried out would answer false.
    const auto previewed = payload(preview);
    const std::string reply = send(change);
    EXPECT_EQ(reply, success_json(step.reply));
    EXPECT_EQ(previewed["would_change"], nlohmann::json::parse(step.reply)["changed"]);
  }

  // The provisioning grant was stored for the whole store, and audited so.
  const auto history = payload({"policy-history", "owner", "alice", "store", "shop"});
  // Nine steps give nine entries although eighteen requests were sent: changes that altered
  // nothing are audited, previews are not. The store filter leaves out alice's registration.
  ASSERT_EQ(history.size(), std::size(steps));
  // History runs from oldest to newest, so index 6 is the seventh step, whose request named
  // keyspace orders; the stored scope has dropped it. That is why the eighth step could revoke the
  // grant by store alone.
  EXPECT_EQ(history[6]["scope"], nlohmann::json::parse(R"({"store":"shop"})"));
  EXPECT_EQ(history[6]["action"], "policy-grant");
  EXPECT_EQ(history[6]["reason"], "policy changed");
  // The last step had nothing to revoke, and its entry says why.
  EXPECT_EQ(history[8]["reason"], "no matching policy or creator authority");

  // A preview of a revoke names the rule a grant has just stored.
  ASSERT_EQ(send({"policy-grant", "owner", "bob", "capability", "manage-schema", "store", "shop"}),
            success_json(R"({"action":"policy-grant","changed":true,"creator_authority":false})"));
  // The id is generated by the server, so it is read back from the view and spliced into the
  // expected text below.
  const std::string id = payload({"policy-view", "owner", "bob"})["grants"][0]["id"];
  EXPECT_EQ(send({"policy-preview-revoke", "owner", "bob", "capability", "manage-schema", "store", "shop"}),
            success_json(R"({"capability":"manage-schema","constraints":{},"creator_authority":false,)"
               R"("creator_authority_revoked":null,"existing_policy_id":")" + id +
               R"(","operation":"remove","preview":true,"rule_kind":"grant","scope":{"store":"shop"},)"
               R"("subject":"bob","would_change":true})"));
  // The denial is a change of its own although bob still holds a grant for the same capability and
  // scope; the preview above removed nothing.
  ASSERT_EQ(send({"policy-deny", "owner", "bob", "capability", "manage-schema", "store", "shop"}),
            success_json(R"({"action":"policy-deny","changed":true,"creator_authority":false})"));
  // The stored denial covers the whole store, and naming keyspace k does not match it, so nothing
  // is removed and the request still succeeds.
  EXPECT_EQ(send({"policy-remove-denial", "owner", "bob", "capability", "manage-schema", "store", "shop", "keyspace",
                  "k"}),
            success_json(R"({"action":"policy-remove-denial","changed":false,"creator_authority":false})"));
}

TEST_F(PolicyCommands, ViewsAndExplanations) {
  // This one denial feeds the rest of the test: alice's view, the explicit-denial explanation and
  // the history counts.
  ASSERT_EQ(send({"policy-deny", "owner", "alice", "capability", "manage-schema", "store", "shop", "keyspace",
                  "ledger"}),
            success_json(R"({"action":"policy-deny","changed":true,"creator_authority":false})"));

  // The store filter narrows rules and resources but not principals: nothing is recorded for barn,
  // yet alice and bob are both listed. The superowner is not among the principals.
  const auto full = payload({"policy-view", "store", "barn"});
  EXPECT_EQ(full["healthy"], true);
  EXPECT_EQ(full["version"], 1);
  EXPECT_EQ(full["principals"].size(), 2u);
  EXPECT_EQ(full["denials"], nlohmann::json::array());
  EXPECT_EQ(full["resources"], nlohmann::json::array());
  // A trailing "owner" without a value acts as no filter here, while policy-grant reports the same
  // form as a missing owner.
  EXPECT_EQ(payload({"policy-view", "owner"})["resources"].size(), 2u);

  // An owner sees only its own account, whatever it names.
  const auto own = payload({"policy-view", "owner", "bob"}, kAliceTokens);
  EXPECT_EQ(own["subject"], "alice");
  EXPECT_EQ(own["denials"].size(), 1u);
  // The text is compared, so key order counts too. The creator id differs from run to run and is
  // copied from the reply itself, so only its being a string matters.
  EXPECT_EQ(own["owned_keyspaces"][0].dump(),
            R"({"effective_creator_capabilities":["remove-keyspace","manage-snapshots","manage-semantic",)"
            R"("manage-schema"],"keyspace":"orders","keyspace_type":"inmemory","original_creator_principal_id":")" +
                own["owned_keyspaces"][0]["original_creator_principal_id"].get<std::string>() +
                R"(","revoked_creator_capabilities":[],"store":"shop"})");
  // Two capabilities that orders has are absent for ledger: manage-schema because of the denial
  // above, and manage-snapshots, which the creator of this persistent keyspace does not hold.
  EXPECT_EQ(own["owned_keyspaces"][1]["effective_creator_capabilities"],
            nlohmann::json::parse(R"(["remove-keyspace","manage-semantic"])"));
  // The superowner may view a name that is not registered, although rule changes refuse one.
  EXPECT_EQ(payload({"policy-view", "owner", "zed"})["subject"], "zed");

  const std::string denial_id = own["denials"][0]["id"];
  // Without "owner" the superowner's question is about itself; with it, about the named owner. An
  // owner's question is always about itself, so alice naming root still gets her own denial, which
  // outranks her creator authority over ledger. policy-explain also takes "action" for
  // "capability" and does not reject the unknown type "bogus", both unlike policy-grant.
  const struct {
    Tokens raw;
    Tokens credentials;
    std::string decision;
  } explanations[] = {
      {{"policy-explain", "capability", "manage-access", "store", "shop"}, kRoot,
       R"({"allowed":true,"reason":"superowner authority","source":"superowner","policy_id":null,"constraints":{}})"},
      {{"policy-explain", "capability", "manage-access", "store", "shop", "owner", "alice"}, kRoot,
       R"({"allowed":false,"reason":"no applicable governance grant","source":"default-deny","policy_id":null,)"
       R"("constraints":{}})"},
      {{"policy-explain", "action", "manage-schema", "store", "shop", "keyspace", "ledger", "owner", "root"}, kAliceTokens,
       R"({"allowed":false,"reason":"explicit superowner denial","source":"explicit-denial","policy_id":")" +
           denial_id + R"(","constraints":{}})"},
      {{"policy-explain", "capability", "manage-semantic", "store", "shop", "keyspace", "orders", "type", "bogus"},
       kAliceTokens,
       R"({"allowed":true,"reason":"automatic keyspace creator authority","source":"ownership","policy_id":null,)"
       R"("constraints":{}})"},
      {{"policy-explain", "capability", "manage-semantic", "store", "shop", "keyspace", "orders", "model", "m"}, kAliceTokens,
       R"({"allowed":false,"reason":"semantic model is not allowed by the provisioning policy",)"
       R"("source":"ownership-constraint","policy_id":null,"constraints":{}})"},
      {{"policy-explain", "capability", "manage-schema", "store", "shop"}, {"bob", "bpw"},
       R"({"allowed":false,"reason":"no applicable governance grant","source":"default-deny","policy_id":null,)"
       R"("constraints":{}})"},
  };
  // A decision of "allowed": false is still a success reply, because the question itself was
  // answered.
  for (const auto& e : explanations) EXPECT_EQ(send(e.raw, e.credentials), success_json(e.decision)) << e.raw[1];

  // alice acted in nothing; the denial names her as its subject.
  const auto history = payload({"policy-history"}, kAliceTokens);
  ASSERT_EQ(history.size(), 2u);  // her registration and the denial
  EXPECT_EQ(history[0]["action"], "principal-register");
  EXPECT_EQ(history[1]["action"], "policy-deny");
  EXPECT_EQ(payload({"policy-history", "keyspace", "ledger"}).size(), 1u);
  // Bob's own history would hold one entry, his registration; two entries show that alice got hers
  // again.
  EXPECT_EQ(payload({"policy-history", "owner", "bob"}, kAliceTokens).size(), 2u);
}

// An exported manifest submitted again plans to nothing, in either format; applying a manifest replaces
// every rule.
TEST_F(PolicyCommands, ManifestsRoundTripAndApply) {
  // The values are chosen to strain the YAML export: a colon, a space, and the strings "null" and
  // "123", which YAML would read as other types if left unquoted. "in-memory" is accepted as a
  // spelling of inmemory.
  for (const Tokens& change :
       {Tokens{"policy-grant", "owner", "alice", "capability", "manage-schema", "store", "s:t", "keyspace", "null",
               "types", "in-memory", "distributed", "models", "m 1", "123"},
        Tokens{"policy-grant", "owner", "bob", "capability", "provision-keyspace", "store", "shop"},
        Tokens{"policy-deny", "owner", "bob", "capability", "remove-keyspace", "store", "shop", "keyspace", "orders"}}) {
    ASSERT_EQ(nlohmann::json::parse(send(change))["status"], true);
  }
  // Four empty lists mean that the submitted manifest equals the stored rules; both formats are
  // held to this same text.
  const std::string empty_plan =
      R"({"plan":{"denials_to_add":[],"denials_to_remove":[],"grants_to_add":[],"grants_to_remove":[],"valid":true},)"
      R"("valid":true})";

  const auto json_export = payload({"policy-export"});
  EXPECT_EQ(json_export["format"], "json");
  EXPECT_EQ(json_export["document"]["version"], 1);
  // Only the two stored grants are exported. Alice's creator authority over her keyspaces is not a
  // rule and does not appear in the manifest.
  EXPECT_EQ(json_export["document"]["grants"].size(), 2u);
  EXPECT_EQ(send({"policy-validate", "document", json_export["document"].dump()}), success_json(empty_plan));
  // An unrecognised format falls back to JSON on export, whereas policy-apply refuses "YAML" as
  // unsupported.
  EXPECT_EQ(payload({"policy-export", "format", "YAML"})["format"], "json");

  const auto yaml_export = payload({"policy-export", "format", "yml"});
  EXPECT_EQ(yaml_export["format"], "yaml");
  const std::string yaml = yaml_export["document"];
  // Unquoted, null would be YAML's null value instead of a keyspace with that name.
  EXPECT_NE(yaml.find("keyspace: \"null\""), std::string::npos) << yaml;
  EXPECT_EQ(send({"policy-plan", "format", "yaml", "document", yaml}), success_json(empty_plan));

  // Dropping bob's denial and adding one for alice.
  auto document = json_export["document"];
  // The whole list is replaced, so bob's denial goes simply by being absent; a manifest needs no
  // removal entries.
  document["denials"] = nlohmann::json::parse(
      R"([{"subject":"alice","capability":"manage-snapshots","scope":{"store":"shop","keyspace":"orders"}}])");
  EXPECT_EQ(send({"policy-plan", "document", document.dump()}),
            success_json(R"({"plan":{"denials_to_add":[{"capability":"manage-snapshots","constraints":{},"scope":)"
               R"({"keyspace":"orders","store":"shop"},"subject":"alice"}],"denials_to_remove":[{"capability":)"
               R"("remove-keyspace","constraints":{},"scope":{"keyspace":"orders","store":"shop"},"subject":"bob"}],)"
               R"("grants_to_add":[],"grants_to_remove":[],"valid":true},"valid":true})"));
  // The counts are the rules now in force, not the number of changes: one denial was added and one
  // removed, yet "denials" is 1.
  EXPECT_EQ(send({"policy-apply", "document", document.dump()}), success_json(R"({"applied":true,"denials":1,"grants":2})"));
  const auto denials = payload({"policy-view"})["denials"];
  ASSERT_EQ(denials.size(), 1u);
  EXPECT_EQ(denials[0]["subject"], "alice");
  // The manifest does not say who created a rule, so the new denial is credited to the caller who
  // applied it.
  EXPECT_EQ(denials[0]["created_by"], "root");
  const auto applied = payload({"policy-history"});
  EXPECT_EQ(applied.back()["action"], "manifest-apply");
  EXPECT_EQ(applied.back()["reason"], "governance manifest replaced grants and denials");
  // One entry stands for the whole manifest, so it names no owner as its subject.
  EXPECT_FALSE(applied.back().contains("subject"));

  // Absent lists count as empty, so this short document deletes all three remaining rules.
  EXPECT_EQ(send({"policy-apply", "document", R"({"version":1})"}), success_json(R"({"applied":true,"denials":0,"grants":0})"));
  EXPECT_EQ(send({"policy-export"}), success_json(R"({"document":{"denials":[],"grants":[],"version":1},"format":"json"})"));
  stop();
  // The export above came from the running server; reading the file after the stop checks that the
  // empty rule lists were saved as well.
  auto stored = traits::read_from_file<governance::GovernanceDocument>(policy_path());
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_TRUE(stored->grants.empty() && stored->denials.empty());
}

// An unusable governance file leaves governance unhealthy: rule changes are refused, while the views,
// previews and manifest commands still answer; "policy-apply" recovers it.
TEST_F(PolicyCommands, ApplyRecoversAnUnhealthyGovernance) {
  // The file is damaged while no server is running, so the next start is what reads it.
  stop();
  std::string bytes = read_file(policy_path());
  // Flipping a bit changes the byte whatever it held, which writing a fixed value would not
  // guarantee. The file must be at least 71 bytes long.
  bytes[70] = static_cast<char>(bytes[70] ^ 0x01);
  {
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the server starts; binary mode writes them unchanged.
    std::ofstream(policy_path(), std::ios::binary | std::ios::trunc) << bytes;
  }
  start_ready(server_);
  const Tokens grant = {"policy-grant", "owner", "alice", "capability", "manage-access", "store", "shop"};
  EXPECT_EQ(send(grant), failure("governance state is unhealthy; recover it with policy-apply"));
  EXPECT_EQ(payload({"policy-view"})["healthy"], false);
  // The unusable file gave an empty document: the owners' principals came from the accounts again.
  EXPECT_EQ(payload({"policy-preview-grant", "owner", "alice", "capability", "manage-access", "store", "shop"})
                ["would_change"],
            true);
  EXPECT_EQ(send({"policy-validate", "document", R"({"version":1})"}),
            success_json(R"({"plan":{"denials_to_add":[],"denials_to_remove":[],"grants_to_add":[],"grants_to_remove":[],)"
               R"("valid":true},"valid":true})"));
  // Neither the start, the refused grant, the preview nor the validation has rewritten the damaged
  // file; it stays as it was until a manifest is applied.
  EXPECT_EQ(read_file(policy_path()), bytes);

  EXPECT_EQ(send({"policy-apply", "document", "version: 1\ngrants: []\n", "format", "yaml"}),
            success_json(R"({"applied":true,"denials":0,"grants":0})"));
  // The request refused above now succeeds, and the restart that follows shows that both the
  // recovery and this grant were saved.
  EXPECT_EQ(send(grant), success_json(R"({"action":"policy-grant","changed":true,"creator_authority":false})"));
  stop();
  start_ready(server_);
  EXPECT_EQ(payload({"policy-view"})["healthy"], true);
  EXPECT_EQ(payload({"policy-view", "owner", "alice"})["grants"].size(), 1u);
  // The log still holds the failure from the damaged start, so the search begins at the last
  // "Starting up" and covers the latest run only.
  EXPECT_EQ(server_.log_text().find("governance integrity/read failure", server_.log_text().rfind("Starting up")),
            std::string::npos);
}

TEST_F(PolicyCommands, AnApplyThatCannotBeSavedChangesNothing) {
  // Without a stored grant the empty manifest below would have nothing to remove, and an unchanged
  // export would prove nothing.
  ASSERT_EQ(nlohmann::json::parse(send({"policy-grant", "owner", "alice", "capability", "manage-access", "store",
                                        "shop"}))["status"],
            true);
  const std::string policy_before = read_file(policy_path());
  // The export shows the rules the running server holds and the bytes above show those on disk; a
  // failed apply must leave both alone.
  const auto export_before = send({"policy-export"});
  // The audit file's temporary sibling is blocked, so only the policy file could be written.
  fs::create_directories(server_.settings_dir() / "governance_audit.qzel.tmp" / "blocker");

  const auto reply = nlohmann::json::parse(send({"policy-apply", "document", R"({"version":1})"}));
  EXPECT_EQ(reply["status"], false);
  // Only the presence of a message is checked, not its wording.
  EXPECT_FALSE(reply["error"].get<std::string>().empty());
  EXPECT_EQ(send({"policy-export"}), export_before);
  EXPECT_EQ(read_file(policy_path()), policy_before);

  // The blocking directory is not empty, so it takes remove_all to clear it; it has to go before
  // the restart so that saving can work again.
  fs::remove_all(server_.settings_dir() / "governance_audit.qzel.tmp");
  stop();
  start_ready(server_);
  // After a restart the rules come from disk, so this confirms that the file left behind still
  // loads and holds the original grant.
  EXPECT_EQ(send({"policy-export"}), export_before);
}

}  // namespace
}  // namespace kestrova::e2e
