// The store administration commands over the real server: stores and keyspaces of both storage classes
// created and removed with their structure files, directories and governance records; argument errors
// answered before credential errors; owners held to governance; removals that cannot complete leaving
// everything as it was; the structure listing; cache and compression settings.
#include <filesystem>
#include <fstream>
#include <optional>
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

// "create-keyspace" tokens for store s and keyspace k: persistent "y"/"n", distributed "y"/"n", then more.
std::vector<std::string> create_keyspace(const std::string& store, const std::string& keyspace,
                                         const std::string& persistent, std::vector<std::string> more = {}) {
  // Builds the request in the order the command expects, with distributed fixed to "n"; a test
  // that needs "y" there writes its tokens out. For example ("s", "p", "y") ends in persistent y
  // distributed n cache 64 compression y, and ("s", "m", "n") stops after distributed n. Whatever
  // is in more goes last.
  std::vector<std::string> raw = {"create-keyspace", "store", store, "keyspace", keyspace, "persistent",
                                  persistent, "distributed", "n"};
  // Compared with exactly "y", so a malformed switch such as "Y" or "yes" gets no cache or
  // compression tokens.
  if (persistent == "y") raw.insert(raw.end(), {"cache", "64", "compression", "y"});
  raw.insert(raw.end(), more.begin(), more.end());
  return raw;
}

// Takes the same three leading arguments as create_keyspace, so a test can undo a creation with
// the same values. The class must be named again because removal looks for the keyspace in that
// class alone.
std::vector<std::string> remove_keyspace(const std::string& store, const std::string& keyspace,
                                         const std::string& persistent) {
  return {"remove-keyspace", "store", store, "keyspace", keyspace, "persistent", persistent};
}

// Gives each test its own server, since gtest builds a new fixture object for every TEST_F. Tests
// send commands through raw() and then compare the reply with what the files on disk say. Tests
// that edit a file by hand do so between stop() and start_ready().
class StoreAdministration : public ::testing::Test {
 protected:
  void SetUp() override {
    // The superowner is set before the start, so that kRoot is valid for the first request.
    set_superowner(server_, kRoot);
    start_ready(server_);
  }

  // Opens a new connection for each request and asks for the port each time, so calls keep working
  // after a restart and no connection state passes from one request to the next. Root's
  // credentials are the default; tests of refusals pass others.
  std::string raw(const std::vector<std::string>& tokens, const std::vector<std::string>& credentials = kRoot) {
    LineClient client(server_.port());
    return round_trip(client, raw_line(tokens, credentials));
  }

  void stop() {
    // A failed ASSERT returns from this helper alone, not from the test that called it. Callers
    // that must not go on wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(stops_cleanly(server_));
  }
  void restart() {
    // Without the wrapper a failed stop would still be followed by a start on a server that may be
    // running.
    ASSERT_NO_FATAL_FAILURE(stop());
    start_ready(server_);
  }

  fs::path data_dir() const { return server_.base_dir() / ".kestrova" / "data"; }
  // Whether the data directory holds no store: the server's own directories there (the index log's) are
  // not stores.
  bool no_store_directories() const {
    // A data directory that was not created yet counts as holding no store, and directory_iterator
    // would throw on it.
    if (!fs::exists(data_dir())) return true;
    for (const auto& entry : fs::directory_iterator(data_dir())) {
      const auto name = entry.path().filename();
      if (name != "__index_wal__" && name != "__embed_wal__") return false;  // the two logs are no stores
    }
    return true;
  }
  std::string structure_file(bool persistent) const {
    return (persistent ? server_.persistent_structure_file() : server_.inmemory_structure_file()).string();
  }
  // The JSON text of a structure file (after its digest).
  nlohmann::json structure(bool persistent) const {
    // The first 64 bytes are skipped before parsing. A file no longer than that gives a null
    // value, so a comparison with the expected JSON fails in the test instead of throwing in the
    // parser.
    const std::string bytes = read_file(structure_file(persistent));
    return bytes.size() > 64 ? nlohmann::json::parse(bytes.substr(64)) : nlohmann::json();
  }
  // Indexing a null or incomplete document yields null rather than an error, so an absent section
  // shows up as a mismatch with the expected object.
  nlohmann::json inmemory_stores() const { return structure(false)["root_inmemory"]; }
  nlohmann::json persistent_stores() const { return structure(true)["system_root_persistent_structure"]; }

  // Reads the policy from disk on each call, so it shows what was saved and not what the server
  // holds in memory. A failed read marks the test as failed and returns an empty document, which
  // lets the caller carry on.
  governance::GovernanceDocument policy() const {
    auto document =
        traits::read_from_file<governance::GovernanceDocument>((server_.settings_dir() / "governance.qzel").string());
    EXPECT_TRUE(document) << document.error().message;
    return document ? *document : governance::GovernanceDocument{};
  }
  std::vector<governance::GovernanceAuditEvent> audit() const {
    auto document = traits::read_from_file<governance::GovernanceAuditDocument>(
        (server_.settings_dir() / "governance_audit.qzel").string());
    EXPECT_TRUE(document) << document.error().message;
    return document ? document->events : std::vector<governance::GovernanceAuditEvent>{};
  }
  // Returns a copy of the record, because the document it was found in is gone once this returns.
  // No value means that the saved policy has no owner for the keyspace; check for that before
  // using the arrow operator.
  std::optional<governance::KeyspaceGovernance> ownership(const std::string& store, const std::string& keyspace) {
    for (const auto& record : policy().resources) {
      if (record.store == store && record.keyspace == keyspace) return record;
    }
    return std::nullopt;
  }

  // A file or directory at the temporary sibling a save writes first makes every save of `file` fail.
  void block_saves(const std::string& file) { fs::create_directories(file + ".tmp"); }
  // Must run before the next case or the final removal, since a sibling left in place would keep
  // failing the saves. Nothing happens if it is already gone.
  void unblock_saves(const std::string& file) { fs::remove_all(file + ".tmp"); }

  // The same object is stopped and started again within a test, so its directories and saved files
  // carry over from one run to the next.
  ServerProcess server_;
};

// ---- Stores ----

TEST_F(StoreAdministration, StoreLifecycleInBothClasses) {
  // Alice exists with this very password, so the refusals of her requests below are about what an
  // owner may do, not about an unknown user.
  ASSERT_EQ(raw({"create-owner", "username", kAlice[0], "password", kAlice[1]}), success("Owner created"));
  // The argument is read before the credentials.
  EXPECT_EQ(raw({"create-store", "store"}, {"nobody", "x"}), failure("Invalid request"));
  // The keyword is compared as a whole: "stores" is refused although a name follows it.
  EXPECT_EQ(raw({"remove-store", "stores", "s"}, {"nobody", "x"}), failure("Invalid request"));
  // A user name without a password is a malformed request, not a failed login.
  EXPECT_EQ(raw({"create-store", "store", "s"}, {"root"}), failure("Invalid request"));
  EXPECT_EQ(raw({"create-store", "store", "s"}, kAlice), failure("Invalid credentials"));
  EXPECT_EQ(raw({"remove-store", "store", "s"}, {"root", "ROOT-PW"}), failure("Invalid credentials"));
  // Taken before the store exists, to be compared byte for byte with the files after the removal.
  const std::string persistent_before = read_file(structure_file(true));
  const std::string inmemory_before = read_file(structure_file(false));

  // A surplus token after the name does not make the request invalid.
  EXPECT_EQ(raw({"create-store", "store", "s", "ignored"}), success("Store created"));
  EXPECT_TRUE(fs::is_directory(data_dir() / "s"));
  EXPECT_TRUE(fs::is_empty(data_dir() / "s"));
  // A store belongs to no class of its own: it is entered, still empty, in both structures and in
  // the persistent parameters.
  EXPECT_EQ(persistent_stores(), nlohmann::json::parse(R"({"s":{}})"));
  EXPECT_EQ(inmemory_stores(), nlohmann::json::parse(R"({"s":{}})"));
  EXPECT_EQ(structure(true)["system_root_persistent_params"], nlohmann::json::parse(R"({"s":{}})"));
  const std::string persistent_created = read_file(structure_file(true));
  EXPECT_EQ(raw({"create-store", "store", "s"}), failure("Store already exists"));
  // A refused duplicate must leave the file exactly as the first creation wrote it.
  EXPECT_EQ(read_file(structure_file(true)), persistent_created);

  EXPECT_EQ(raw({"remove-store", "store", "s"}), success("Store removed"));
  EXPECT_FALSE(fs::exists(data_dir() / "s"));
  // Creating and removing a store is a round trip: both files return to their earlier bytes, with
  // no empty entry left for "s".
  EXPECT_EQ(read_file(structure_file(true)), persistent_before);
  EXPECT_EQ(read_file(structure_file(false)), inmemory_before);
  EXPECT_EQ(raw({"remove-store", "store", "s"}), failure("Store s not found"));
  // Nothing is left behind in the data directory, moved-aside copies included.
  EXPECT_TRUE(no_store_directories());
}

TEST_F(StoreAdministration, StoreNamesFollowTheIdentifierRule) {
  // The snapshot lets one comparison after the loop show that none of the refused names reached
  // the structure file.
  const std::string before = read_file(structure_file(true));
  const std::string prefix = "Invalid store identifier: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "must not be empty"},
      {".", "dot path components are not allowed"},
      {"..", "dot path components are not allowed"},
      {"a/b", "path separators are not allowed"},
      {"a\\\\b", "path separators are not allowed"},
      {"a\\u0001b", "control characters are not allowed"},
      {std::string(256, 'x'), "256 bytes exceeds the 255 byte limit"},
      {"__index_wal__", "system directory names are not allowed"},
      {"__embed_wal__", "system directory names are not allowed"},
      {"__keyword_indexes__", "system directory names are not allowed"},
  };
  for (const auto& [name, reason] : cases) {
    EXPECT_EQ(raw({"create-store", "store", name}), failure(prefix + reason)) << name;
  }
  EXPECT_EQ(read_file(structure_file(true)), before);
  EXPECT_TRUE(no_store_directories());

  // The limit is inclusive: 255 bytes pass and become a directory name, while the 256 bytes tried
  // above are refused.
  const std::string longest(255, 'x');
  EXPECT_EQ(raw({"create-store", "store", longest}), success("Store created"));
  EXPECT_TRUE(fs::is_directory(data_dir() / longest));
}

// A removal that cannot save one of the files it changes leaves the store or keyspace wholly in place:
// registries, structure files, directories and ownership records.
TEST_F(StoreAdministration, RemovalsThatCannotCompleteChangeNothing) {
  // One keyspace of each class, so that removing the store has to change both structure files and
  // the policy.
  ASSERT_EQ(raw({"create-store", "store", "s"}), success("Store created"));
  ASSERT_EQ(raw(create_keyspace("s", "p", "y")), success("Keyspace created"));
  ASSERT_EQ(raw(create_keyspace("s", "m", "n")), success("Keyspace created"));
  // Every case below must leave these exact bytes, so a removal that changed a file and undid it
  // imprecisely would be caught.
  const std::string persistent = read_file(structure_file(true));
  const std::string inmemory = read_file(structure_file(false));
  const std::string governance_file = (server_.settings_dir() / "governance.qzel").string();

  // One file whose saves fail, the request sent meanwhile, and how the reply has to begin. Only
  // the beginning is compared, because the governance message goes on with a cause that the test
  // does not pin down.
  struct Case {
    std::string blocked;
    std::vector<std::string> removal;
    std::string reply_start;
  };
  // Stops inside the error string on purpose, so that the two texts below can be appended to form
  // a prefix of the whole reply.
  const std::string refused = R"({"status":false,"payload":null,"error":")";
  const std::string unsaved = failure("Error saving files");
  const std::string store_kept = refused + "store not removed: governance persistence failed: ";
  const std::string keyspace_kept = refused + "keyspace not removed: governance persistence failed: ";
  const std::vector<std::string> remove_store = {"remove-store", "store", "s"};
  // Pairs each removal with the files it has to save. Removing the store involves all three files.
  // Removing a keyspace involves the policy and the structure file of its own class, which makes 3
  // + 2 + 2 = 7 cases.
  const std::vector<Case> cases = {
      {structure_file(true), remove_store, unsaved},
      {structure_file(false), remove_store, unsaved},
      {governance_file, remove_store, store_kept},
      {structure_file(true), remove_keyspace("s", "p", "y"), unsaved},
      {governance_file, remove_keyspace("s", "p", "y"), keyspace_kept},
      {structure_file(false), remove_keyspace("s", "m", "n"), unsaved},
      {governance_file, remove_keyspace("s", "m", "n"), keyspace_kept},
  };
  for (const auto& c : cases) {
    // Picks the name for the trace. A remove-store request has 3 tokens and its store name is at
    // index 2; a remove-keyspace request has 7 and its keyspace name is at index 4.
    SCOPED_TRACE(c.blocked + " " + c.removal.front() + " " + c.removal[c.removal.size() > 4 ? 4 : 2]);
    // The block is in place just for this one request, so setup and the other cases save normally.
    block_saves(c.blocked);
    const std::string reply = raw(c.removal);
    EXPECT_TRUE(reply.starts_with(c.reply_start)) << reply;
    unblock_saves(c.blocked);
    EXPECT_EQ(read_file(structure_file(true)), persistent);
    EXPECT_EQ(read_file(structure_file(false)), inmemory);
    EXPECT_TRUE(fs::is_directory(data_dir() / "s" / "p"));
    EXPECT_TRUE(fs::is_directory(data_dir() / "s" / "p__index__"));
    // The persistent keyspace owns both entries, and the in-memory one has no directory. A third
    // entry would be a leftover of the abandoned removal.
    EXPECT_EQ(std::distance(fs::directory_iterator(data_dir() / "s"), fs::directory_iterator()), 2);
    EXPECT_TRUE(ownership("s", "p") && ownership("s", "m"));
  }

  // The same request now succeeds, so the seven refused attempts left nothing behind that blocks a
  // later one.
  EXPECT_EQ(raw({"remove-store", "store", "s"}), success("Store removed"));
  EXPECT_TRUE(no_store_directories());
  EXPECT_EQ(persistent_stores(), nlohmann::json::object());
  EXPECT_EQ(inmemory_stores(), nlohmann::json::object());
  EXPECT_FALSE(ownership("s", "p") || ownership("s", "m"));
  // One removal event for each keyspace whose ownership the store removal dropped.
  int removals = 0;
  // The whole audit file is counted. The refused attempts must have left no event, so the 2 are
  // the records of "p" and "m" from the final removal.
  for (const auto& event : audit()) removals += event.action == "keyspace-remove" ? 1 : 0;
  EXPECT_EQ(removals, 2);
}

// A store directory deleted behind the server's back is already gone: the removal completes.
TEST_F(StoreAdministration, StoreWhoseDirectoryIsGoneIsStillRemoved) {
  ASSERT_EQ(raw({"create-store", "store", "s"}), success("Store created"));
  // Done while the server runs, so its structures still list the store when the removal arrives.
  fs::remove_all(data_dir() / "s");
  EXPECT_EQ(raw({"remove-store", "store", "s"}), success("Store removed"));
  EXPECT_EQ(inmemory_stores(), nlohmann::json::object());
  // The second attempt shows that the first one really dropped the store, rather than just
  // reporting success.
  EXPECT_EQ(raw({"remove-store", "store", "s"}), failure("Store s not found"));
}

// ---- Keyspaces ----

TEST_F(StoreAdministration, KeyspaceLifecycleInEitherClass) {
  // The arguments are read before the credentials.
  const std::vector<std::vector<std::string>> malformed = {
      create_keyspace("s", "k", "Y"),
      create_keyspace("s", "k", "yes"),
      {"create-keyspace", "store", "s", "keyspace", "k", "persistent", "n", "distributed"},
      {"create-keyspace", "store", "s", "keyspace", "k", "persistent", "n", "distributed", "N"},
      remove_keyspace("s", "k", "Y"),
      {"remove-keyspace", "store", "s", "keyspace", "k", "persistent"},
  };
  // Neither user nor password exists, so an "Invalid request" reply shows that the arguments were
  // judged first.
  for (const auto& tokens : malformed) EXPECT_EQ(raw(tokens, {"nobody", "x"}), failure("Invalid request"));
  // The same unknown user with well-formed arguments gets past the parsing and is stopped by the
  // login.
  EXPECT_EQ(raw(create_keyspace("s", "k", "n"), {"nobody", "x"}), failure("Invalid credentials"));

  // In memory, in a store nobody created: the superowner may, and the store comes into being.
  EXPECT_EQ(raw(create_keyspace("s", "k", "n")), success("Keyspace created"));
  // The last element is false here and true further down, where the keyspace is created with
  // distributed "y".
  EXPECT_EQ(inmemory_stores(), nlohmann::json::parse(R"({"s":{"k":[0,0,{"0":0},false]}})"));
  // Unlike create-store, creating a keyspace enters a missing store only in the structure of its
  // own class.
  EXPECT_EQ(persistent_stores(), nlohmann::json::object());
  const auto k = ownership("s", "k");
  // Stops the test before the record is used, since reading an empty optional is undefined.
  ASSERT_TRUE(k);
  EXPECT_EQ(k->keyspace_type, governance::KeyspaceType::Inmemory);
  EXPECT_EQ(k->owner_principal_id, "superowner");
  EXPECT_EQ(audit().back().action, "keyspace-create");
  EXPECT_EQ(raw(create_keyspace("s", "k", "n")), failure("Keyspace already exists"));

  // Persistent: cache and compression are required; the databases get their directories.
  EXPECT_EQ(raw({"create-keyspace", "store", "s", "keyspace", "p", "persistent", "y", "distributed", "n", "cache", "64"}),
            failure("Invalid request"));
  // The compression switch is as strict as the others: lowercase "y" or "n".
  EXPECT_EQ(raw({"create-keyspace", "store", "s", "keyspace", "p", "persistent", "y", "distributed", "n", "cache",
                 "64", "compression", "Y"}),
            failure("Invalid request"));
  // Written out in full because create_keyspace fixes distributed to "n".
  EXPECT_EQ(raw({"create-keyspace", "store", "s", "keyspace", "p", "persistent", "y", "distributed", "y", "cache",
                 "64", "compression", "y"}),
            success("Keyspace created"));
  // The server chooses the first number, so it is read back and built into the expected value. If
  // it were 5, the record would have to be [5,0,{"0":0,"5":0},true].
  const auto p = persistent_stores()["s"]["p"];
  const std::string volume = std::to_string(p[0].get<std::uint32_t>());
  EXPECT_EQ(p, nlohmann::json::parse(R"([)" + volume + R"(,0,{"0":0,")" + volume + R"(":0},true])"));
  // The cache is given in units of 1048576 bytes and recorded in bytes: 64 * 1048576 = 67108864.
  EXPECT_EQ(structure(true)["system_root_persistent_params"], nlohmann::json::parse(R"({"s":{"p":[67108864,true]}})"));
  EXPECT_TRUE(fs::is_directory(data_dir() / "s" / "p"));
  EXPECT_TRUE(fs::is_directory(data_dir() / "s" / "p__index__"));
  // A persistent keyspace with the distributed switch on is recorded as Distributed in the policy.
  EXPECT_EQ(ownership("s", "p")->keyspace_type, governance::KeyspaceType::Distributed);
  EXPECT_EQ(raw(create_keyspace("s", "p", "y")), failure("Keyspace already exists"));

  // One name per store across the two classes.
  EXPECT_EQ(raw(create_keyspace("s", "p", "n")),
            failure(R"(Generic error. Some(\"keyspace 'p' already exists in store 's' as persistent: keyspace names )"
                    R"(must be unique across storage classes within a store\"))"));
  EXPECT_EQ(raw(create_keyspace("s", "k", "y")),
            failure(R"(Generic error. Some(\"keyspace 'k' already exists in store 's' as in-memory: keyspace names )"
                    R"(must be unique across storage classes within a store\"))"));
  // The name "p" is taken in "s" alone, so another store may use it. This keyspace stays until the
  // end and appears in the last check.
  EXPECT_EQ(raw(create_keyspace("t", "p", "n")), success("Keyspace created"));

  // Names follow the identifier rule in either class, the store's first.
  EXPECT_EQ(raw(create_keyspace("s", "a/b", "n")), failure("Invalid keyspace identifier: path separators are not allowed"));
  // Each persistent keyspace has a second directory with this suffix, so a keyspace called
  // x__index__ would share a path with the one belonging to "x".
  EXPECT_EQ(raw(create_keyspace("s", "x__index__", "y")),
            failure("Invalid keyspace identifier: the __index__ suffix is not allowed"));
  // Both names are invalid here, and the reply speaks of the store.
  EXPECT_EQ(raw(create_keyspace("..", "", "n")), failure("Invalid store identifier: dot path components are not allowed"));

  // Removal names the class; the other class's keyspace of that name is not found.
  EXPECT_EQ(raw(remove_keyspace("s", "p", "n")), failure("Keyspace p not found"));
  EXPECT_EQ(raw(remove_keyspace("s", "k", "y")), failure("Keyspace k not found"));
  EXPECT_EQ(raw(remove_keyspace("u", "k", "n")), failure("Store u not found"));
  EXPECT_EQ(raw(remove_keyspace("s", "p", "y")), success("Keyspace removed"));
  // Both directories of "p" are gone, while the store's own directory stays.
  EXPECT_TRUE(fs::is_empty(data_dir() / "s"));
  EXPECT_EQ(persistent_stores(), nlohmann::json::parse(R"({"s":{}})"));
  EXPECT_FALSE(ownership("s", "p"));
  EXPECT_EQ(audit().back().action, "keyspace-remove");
  EXPECT_EQ(raw(remove_keyspace("s", "p", "y")), failure("Keyspace p not found"));
  EXPECT_EQ(raw(remove_keyspace("s", "k", "n")), success("Keyspace removed"));
  // The store "s" remains as an empty entry after its last keyspace is removed, and the keyspace
  // in "t" is untouched.
  EXPECT_EQ(inmemory_stores(), nlohmann::json::parse(R"({"s":{},"t":{"p":[0,0,{"0":0},false]}})"));
}

TEST_F(StoreAdministration, OwnersAreHeldToGovernance) {
  ASSERT_EQ(raw({"create-owner", "username", kAlice[0], "password", kAlice[1]}), success("Owner created"));
  ASSERT_EQ(raw(create_keyspace("s", "k", "n")), success("Keyspace created"));
  // Without a grant, alice is refused both creating in the store and removing a keyspace that root
  // owns. The text names the capability and the exact target, so clients can see which right is
  // missing.
  EXPECT_EQ(raw(create_keyspace("s", "a", "n"), kAlice),
            failure("Governance permission denied: capability 'provision-keyspace' on store 's' (no applicable "
                    "governance grant)"));
  EXPECT_EQ(raw(remove_keyspace("s", "k", "n"), kAlice),
            failure("Governance permission denied: capability 'remove-keyspace' on store 's', keyspace 'k' (no "
                    "applicable governance grant)"));
  // A wrong password is reported as such and does not reveal the governance decision.
  EXPECT_EQ(raw(create_keyspace("s", "a", "n"), {"alice", "wrong"}), failure("Invalid credentials"));

  // Grant alice in-memory keyspace provisioning in stores s and u.
  ASSERT_NO_FATAL_FAILURE(stop());
  // The policy is edited while the server is down, so that the next start loads it and no running
  // server can overwrite it.
  auto document = policy();
  // Grants refer to the principal by its id, so the id is taken from the saved record rather than
  // assumed to equal the user name.
  const std::string principal = document.principals.at("alice").id;
  // Store "u" does not exist. Its grant is there so that a request for it passes governance and
  // meets the check for the store.
  for (const char* store : {"s", "u"}) {
    // The scope names a store and no keyspace, so the grant covers names yet to be created. The
    // constraint limits it to the Inmemory type.
    document.grants.push_back(governance::PolicyRule{std::string("grant-") + store, principal, "alice",
                                                     governance::Capability::ProvisionKeyspace,
                                                     governance::PolicyScope{store, std::nullopt},
                                                     governance::PolicyConstraints{{governance::KeyspaceType::Inmemory}, {}},
                                                     0, "superowner"});
  }
  // Written with the counterpart of the function that policy() reads with, so the file is in the
  // form the server accepts.
  ASSERT_TRUE(traits::save_to_file(document, (server_.settings_dir() / "governance.qzel").string(), 4096));
  start_ready(server_);

  // An owner creates keyspaces only in stores that exist.
  EXPECT_EQ(raw(create_keyspace("u", "a", "n"), kAlice), failure("Store u not found"));
  // The store is covered by the grant but the type is not, so the answer is the same as with no
  // grant at all.
  EXPECT_EQ(raw(create_keyspace("s", "p", "y"), kAlice),
            failure("Governance permission denied: capability 'provision-keyspace' on store 's' (no applicable "
                    "governance grant)"));
  ASSERT_EQ(raw(create_keyspace("s", "a", "n"), kAlice), success("Keyspace created"));
  ASSERT_TRUE(ownership("s", "a"));
  // Alice created the keyspace, so she is recorded as its owner under her principal id.
  EXPECT_EQ(ownership("s", "a")->owner_principal_id, principal);
  // Ownership lets alice see and remove her keyspace, and nothing else.
  const auto listing = nlohmann::json::parse(raw({"get-structure-available"}, kAlice));
  // Store "s" holds "k" as well. A size of 1 shows that root's keyspace is hidden from her.
  EXPECT_EQ(listing["payload"]["structure"]["s"]["inmemory"].size(), 1u);
  EXPECT_TRUE(listing["payload"]["structure"]["s"]["inmemory"].contains("a"));
  EXPECT_EQ(raw(remove_keyspace("s", "k", "n"), kAlice),
            failure("Governance permission denied: capability 'remove-keyspace' on store 's', keyspace 'k' (no "
                    "applicable governance grant)"));
  // She was granted no removal right; owning the keyspace is enough.
  EXPECT_EQ(raw(remove_keyspace("s", "a", "n"), kAlice), success("Keyspace removed"));
  EXPECT_FALSE(ownership("s", "a"));
}

// The superowner does not depend on governance: with the policy file unusable, keyspaces are still made
// and removed, and the reply says that governance could not record it. Owners are refused.
TEST_F(StoreAdministration, SuperownerActsWhileGovernanceIsUnhealthy) {
  // Alice is made while the policy is still intact, so her later refusal comes from governance and
  // not from the login.
  ASSERT_EQ(raw({"create-owner", "username", kAlice[0], "password", kAlice[1]}), success("Owner created"));
  ASSERT_NO_FATAL_FAILURE(stop());
  const fs::path policy_file = server_.settings_dir() / "governance.qzel";
  std::string bytes = read_file(policy_file);
  // Position 70 lies beyond the 64 bytes that the readers here skip, so the contents change and
  // the front of the file does not. The two letters guarantee that the byte really differs.
  bytes[70] = bytes[70] == 'x' ? 'y' : 'x';
  {
    // The inner block closes the stream, so the complete file is on disk before the server reads
    // it.
    std::ofstream(policy_file, std::ios::binary | std::ios::trunc) << bytes;
  }
  start_ready(server_);

  // The status is a failure although the keyspace exists, as the successful removal below
  // confirms. A caller must read the message before trying again.
  EXPECT_EQ(raw(create_keyspace("s", "k", "n")),
            failure("keyspace created but governance persistence failed: governance state is unhealthy; keyspace "
                    "ownership cannot be recorded"));
  EXPECT_EQ(raw(create_keyspace("s", "a", "n"), kAlice),
            failure("Governance permission denied: capability 'provision-keyspace' on store 's' (delegated "
                    "governance is unavailable because policy state is unhealthy)"));
  EXPECT_EQ(raw(remove_keyspace("s", "k", "n")),
            failure("keyspace removed but governance persistence failed: governance state is unhealthy; keyspace "
                    "removal cannot be recorded"));
  // The removal took effect in spite of the reported failure: the keyspace is gone and its store
  // remains.
  EXPECT_EQ(inmemory_stores(), nlohmann::json::parse(R"({"s":{}})"));
  // The server must not replace the unusable policy with a new one; the damaged bytes stay for
  // someone to inspect.
  EXPECT_EQ(read_file(policy_file), bytes);
}

// ---- Schemas ----

TEST_F(StoreAdministration, SchemasOfEitherClassLastAcrossARestart) {
  ASSERT_EQ(raw({"create-owner", "username", kAlice[0], "password", kAlice[1]}), success("Owner created"));
  ASSERT_EQ(raw(create_keyspace("s", "m", "n")), success("Keyspace created"));
  ASSERT_EQ(raw(create_keyspace("s", "p", "y")), success("Keyspace created"));
  // The token "any" stands where the keyspace commands have "persistent", and the requests still
  // succeed, so that word is not checked. The schema name is fixed, which makes a second call for
  // the same keyspace a duplicate.
  const auto enforce = [&](const std::string& store, const std::string& keyspace, const std::string& persistent,
                           const std::string& content, const std::vector<std::string>& credentials = kRoot) {
    return raw({"enforce-schema", "store", store, "keyspace", keyspace, "any", persistent, "schema_name", "person",
                "schema_content", content},
               credentials);
  };
  const auto remove = [&](const std::string& store, const std::string& keyspace, const std::string& persistent) {
    return raw({"remove-enforced-schema", "store", store, "keyspace", keyspace, "any", persistent, "schema_name",
                "person"});
  };
  // The two files keep their schemas under different keys, so the key has to follow the class.
  const auto schemas = [&](bool persistent) {
    return structure(persistent)[persistent ? "system_root_persistent_schemas" : "root_inmemory_schemas"]["s"];
  };

  // Credentials first, then the store arguments, then the decision, then the schema arguments.
  EXPECT_EQ(raw({"enforce-schema", "store"}, {"nobody", "x"}), failure("Invalid credentials"));
  // Root passes the login, so this refusal comes from the uppercase switch among the store
  // arguments.
  EXPECT_EQ(raw({"enforce-schema", "store", "s", "keyspace", "m", "any", "Y"}), failure("Invalid request"));
  // Alice and root send the same broken content. She gets the permission error and root gets
  // "Invalid request", which shows that the decision comes before the content is read. The
  // apostrophe in "it's" is what breaks the single-quoted form.
  EXPECT_EQ(enforce("s", "m", "n", "{'note':'it's'}", kAlice),
            failure("Governance permission denied: capability 'manage-schema' on store 's', keyspace 'm' (no "
                    "applicable governance grant)"));
  EXPECT_EQ(enforce("s", "m", "n", "{'note':'it's'}"), failure("Invalid request"));
  EXPECT_EQ(raw({"enforce-schema", "store", "s", "keyspace", "m", "any", "n", "schema_name", "person",
                 "schema_content"}),
            failure("Invalid request"));
  // This keyword is checked, and its case matters.
  EXPECT_EQ(raw({"remove-enforced-schema", "store", "s", "keyspace", "m", "any", "n", "Schema_name", "person"}),
            failure("Invalid request"));

  EXPECT_EQ(enforce("s", "m", "n", "{'name':'String','age':'Number'}"), success("Schema enforced"));
  // The single-quoted content is stored as ordinary JSON. The order of the keys does not matter to
  // the comparison.
  EXPECT_EQ(schemas(false)["m"], nlohmann::json::parse(R"({"person":{"age":"Number","name":"String"}})"));
  // The content differs from the first one, so the name alone decides that a schema is already
  // there.
  EXPECT_EQ(enforce("s", "m", "n", "{'name':'String'}"), failure("Schema already enforced"));
  // The content need not be an object; a bare number is accepted and stored as it is.
  EXPECT_EQ(enforce("s", "p", "y", "42"), success("Schema enforced"));
  EXPECT_EQ(schemas(true)["p"], nlohmann::json::parse(R"({"person":42})"));

  // The class named decides where the keyspace is looked for.
  EXPECT_EQ(enforce("s", "m", "y", "1"), failure("Keyspace m not found"));
  EXPECT_EQ(enforce("s", "p", "n", "1"), failure("Keyspace p not found"));
  EXPECT_EQ(enforce("x", "m", "n", "1"), failure("Store x not found"));
  EXPECT_EQ(enforce("x", "p", "y", "1"), failure("Store x not found"));

  EXPECT_EQ(remove("s", "m", "n"), success("Enforced schema removed"));
  // The keyspace keeps an empty entry after its last schema is removed.
  EXPECT_EQ(schemas(false)["m"], nlohmann::json::object());
  EXPECT_EQ(remove("s", "m", "n"), failure("Schema not found: person"));
  // The classes answer differently for an unknown store: in memory the schema is reported missing,
  // in the persistent class the store is. Clients may depend on either text.
  EXPECT_EQ(remove("x", "m", "n"), failure("Schema not found: person"));
  EXPECT_EQ(remove("x", "p", "y"), failure("Store x not found"));

  restart();
  // The duplicate error can only come from the schema saved before the restart, so it shows that
  // the schema was loaded again.
  EXPECT_EQ(enforce("s", "p", "y", "1"), failure("Schema already enforced"));
  EXPECT_EQ(remove("s", "p", "y"), success("Enforced schema removed"));
  EXPECT_EQ(schemas(true)["p"], nlohmann::json::object());
}

// ---- Listing ----

TEST_F(StoreAdministration, ListingShowsWhatTheCallerMayRead) {
  ASSERT_EQ(raw({"create-owner", "username", "bob", "password", "bob-pw"}), success("Owner created"));
  // This store stays empty, to show how a store without keyspaces is listed.
  ASSERT_EQ(raw({"create-store", "store", "t"}), success("Store created"));
  for (const auto& tokens : {create_keyspace("s", "k1", "n"), create_keyspace("s", "k2", "n"),
                             create_keyspace("s", "p", "y")}) {
    ASSERT_EQ(raw(tokens), success("Keyspace created"));
  }
  // Bob may read one of the three keyspaces in "s", so the other two serve as the hidden ones.
  ASSERT_EQ(raw({"grant-to", "owner", "bob", "permission", "read", "store", "s", "keyspaces", "k1"}),
            success("Permission granted"));
  EXPECT_EQ(raw({"get-structure-available"}, {"bob"}), failure("Invalid request"));
  EXPECT_EQ(raw({"get-structure-available"}, {"bob", "wrong"}), failure("Invalid credentials"));

  const auto all = nlohmann::json::parse(raw({"get-structure-available"}));
  ASSERT_EQ(all["status"], true) << all;
  EXPECT_EQ(all["payload"]["snapshot"], nlohmann::json::object());
  const auto& structure = all["payload"]["structure"];
  EXPECT_EQ(structure["t"], nlohmann::json::parse(R"({"inmemory":{},"persistent":{}})"));
  for (const char* keyspace : {"k1", "k2"}) {
    const auto& entry = structure["s"]["inmemory"][keyspace];
    EXPECT_EQ(entry["index_counts"], nlohmann::json::object());
    // Two volumes are listed although the structure file records only "0" for a new in-memory
    // keyspace. The other key is chosen by the server, so the test checks the count and the one
    // known entry.
    ASSERT_EQ(entry["volumes"].size(), 2u) << entry;
    EXPECT_EQ(entry["volumes"]["0"], 0);
  }
  // The persistent volume number is saved, so here the complete entry can be compared.
  const std::string volume = std::to_string(persistent_stores()["s"]["p"][0].get<std::uint32_t>());
  EXPECT_EQ(structure["s"]["persistent"],
            nlohmann::json::parse(R"({"p":{"index_counts":{},"volumes":{"0":0,")" + volume + R"(":0}}})"));

  // An owner sees every store, but only the keyspaces it may read.
  const auto bob = nlohmann::json::parse(raw({"get-structure-available"}, {"bob", "bob-pw"}));
  // The store "t" looks the same to bob as to root, although he has no grant in it.
  EXPECT_EQ(bob["payload"]["structure"]["t"], structure["t"]);
  EXPECT_EQ(bob["payload"]["structure"]["s"]["persistent"], nlohmann::json::object());
  // The whole entry must equal the one root sees, so the filter drops keyspaces without trimming
  // those it keeps.
  EXPECT_EQ(bob["payload"]["structure"]["s"]["inmemory"],
            nlohmann::json({{"k1", structure["s"]["inmemory"]["k1"]}}));

  const auto filtered = nlohmann::json::parse(raw({"get-structure-available", "store", "t"}, {"bob", "bob-pw"}));
  EXPECT_EQ(filtered["payload"], nlohmann::json::parse(R"({"snapshot":{},"structure":{"t":{"inmemory":{},"persistent":{}}}})"));
  // A store that does not exist is a successful reply with an empty structure, not an error. The
  // text is compared whole, which also fixes the order of the fields.
  EXPECT_EQ(raw({"get-structure-available", "store", "none"}),
            R"({"status":true,"payload":{"snapshot":{},"structure":{}},"error":null})");
  // Without a store name after the keyword, or another keyword, nothing is filtered.
  EXPECT_EQ(nlohmann::json::parse(raw({"get-structure-available", "store"}))["payload"]["structure"].size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(raw({"get-structure-available", "stores", "t"}))["payload"]["structure"].size(), 2u);
}

// Snapshotted keyspaces are listed with their changed flag, only where the caller sees them.
TEST_F(StoreAdministration, ListingShowsTheSnapshotStateOfVisibleKeyspaces) {
  ASSERT_EQ(raw(create_keyspace("s", "a", "n")), success("Keyspace created"));
  ASSERT_EQ(raw(create_keyspace("s", "b", "n")), success("Keyspace created"));
  ASSERT_EQ(raw({"create-owner", "username", "bob", "password", "bob-pw"}), success("Owner created"));
  // Bob may read "b" and not "a", so his listing below must lose one of the two snapshot entries.
  ASSERT_EQ(raw({"grant-to", "owner", "bob", "permission", "read", "store", "s", "keyspaces", "b"}),
            success("Permission granted"));
  ASSERT_NO_FATAL_FAILURE(stop());
  // The snapshot state is put into the file by hand while the server is down. The rest of the
  // document stays as saved, so both keyspaces still exist after the start.
  auto saved = structure(false);
  // The entries are out of order, and "gone" names a keyspace that does not exist, so sorting and
  // dropping can both be seen in the listing.
  saved["snapshot"] = nlohmann::json::parse(R"({"s":[["b",false],["a",true],["gone",true]]})");
  {
    // structure() cut off the front of the file, so the changed text is encoded again before it is
    // written. The block closes the file before the start.
    std::ofstream(structure_file(false), std::ios::binary | std::ios::trunc) << traits::encode_unpadded(saved.dump());
  }
  start_ready(server_);

  // The entries come back sorted by name with their flags unchanged, and "gone" is left out.
  EXPECT_EQ(nlohmann::json::parse(raw({"get-structure-available"}))["payload"]["snapshot"],
            nlohmann::json::parse(R"({"s":[["a",true],["b",false]]})"));
  EXPECT_EQ(nlohmann::json::parse(raw({"get-structure-available"}, {"bob", "bob-pw"}))["payload"]["snapshot"],
            nlohmann::json::parse(R"({"s":[["b",false]]})"));
}

// ---- Cache and compression ----

TEST_F(StoreAdministration, CacheAndCompressionSettings) {
  ASSERT_EQ(raw({"create-owner", "username", kAlice[0], "password", kAlice[1]}), success("Owner created"));
  ASSERT_EQ(raw(create_keyspace("s", "p", "y")), success("Keyspace created"));
  ASSERT_EQ(raw(create_keyspace("s", "m", "n")), success("Keyspace created"));
  // Passes the cache and compression values as text, so tests can send forms such as "64MB" or
  // "+128" that a number type could not express.
  const auto update = [&](const std::string& store, const std::string& keyspace, const std::string& cache,
                          const std::string& compression, const std::vector<std::string>& credentials = kRoot) {
    return raw({"update-cache-compression", "store", store, "keyspace", keyspace, "cache", cache, "compression",
                compression},
               credentials);
  };
  // Reads the file anew on each call, so it shows what was saved by the request just before.
  const auto recorded = [&] { return structure(true)["system_root_persistent_params"]["s"]["p"]; };
  const std::string updated = success("Cache/compression settings updated");

  // The credentials come first here.
  EXPECT_EQ(raw({"update-cache-compression", "store"}, kAlice), failure("Invalid credentials"));
  // Alice's password is right and the arguments are complete, yet the reply is the one for a bad
  // login: an owner may not change these settings.
  EXPECT_EQ(update("s", "p", "64", "n", kAlice), failure("Invalid credentials"));
  EXPECT_EQ(raw({"update-cache-compression", "store", "s"}), failure("Invalid request"));
  // The size is a plain number without a unit.
  EXPECT_EQ(update("s", "p", "64MB", "n"), failure("Invalid request"));
  EXPECT_EQ(update("s", "p", "64", "yes"), failure("Invalid request"));
  EXPECT_EQ(update("x", "p", "64", "n"), failure("Store x not found"));
  // The keyspace "m" exists in memory, but these settings apply to persistent keyspaces, so it is
  // not found.
  EXPECT_EQ(update("s", "m", "64", "n"), failure("Keyspace m not found"));
  // create_keyspace made "p" with exactly 64 and "y", so this request would change nothing.
  EXPECT_EQ(update("s", "p", "64", "y"), failure("Cache and compression are already set to the provided values"));

  // The keyspace's databases exist from its creation on, and the engine opens a database only with the
  // compression it was made with: the switch stays, the cache size changes.
  EXPECT_EQ(update("s", "p", "+128", "n"),
            failure("Compression cannot be changed for a keyspace whose databases already exist"));
  // The refused request asked for a new cache size too. The old pair is still recorded, so the
  // size was not applied on its own.
  EXPECT_EQ(recorded(), nlohmann::json::parse("[67108864,true]"));
  EXPECT_EQ(update("s", "p", "+128", "y"), updated);
  // The plus sign is accepted, and 128 * 1048576 = 134217728.
  EXPECT_EQ(recorded(), nlohmann::json::parse("[134217728,true]"));
  EXPECT_EQ(update("s", "p", "4", "y"), updated);  // raised to the engine's default size
  // A request for 4 would be 4194304 bytes; what is recorded is 8 * 1048576 = 8388608, the raised
  // value.
  EXPECT_EQ(recorded(), nlohmann::json::parse("[8388608,true]"));
  restart();
  // The comparison uses the raised size: asking for 4 again matches the recorded 8388608 and
  // counts as no change. After the restart this also shows that the saved settings were loaded.
  EXPECT_EQ(update("s", "p", "4", "y"), failure("Cache and compression are already set to the provided values"));
}

}  // namespace
}  // namespace kestrova::e2e
