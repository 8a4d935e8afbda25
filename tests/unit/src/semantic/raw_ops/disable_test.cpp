/*
 * Runs the disable-semantic-search command against a state with two enrolled keyspaces, one of
 * whose vector trees refuses to be cleared, and checks the reply, the state, the saved
 * configuration file and the error log. The fixture enrols the keyspaces and hands the command a
 * set of handles that point at that state, at credentials and at the failing trees. The one test
 * issues the command at keyspace, store and global scope in turn on the same fixture, so a call
 * works on what the calls before it left.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/credentials/shared.hpp"
#include "src/semantic/raw_ops/functions.hpp"
#include "src/semantic/raw_ops/vector_trees.hpp"
#include "src/semantic/state/structure.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::semantic::raw_ops {
namespace {

// Two persistent keyspaces of store "s" with vectors trees; emptying "s/b" fails as a broken disk would.
class BrokenVectorTrees final : public VectorTrees {
 public:
  std::vector<std::pair<std::string, std::string>> keyspaces_with_tree(
      const std::optional<std::string>& store) const override {
    // Without a store the question is about all stores, so both pairs are returned; a store other
    // than "s" has none.
    if (store && *store != "s") return {};
    return {{"s", "a"}, {"s", "b"}};
  }
  std::expected<bool, std::string> clear(const std::string& store, const std::string& keyspace) override {
    // Recorded before the failure below, so the refused attempts on "b" are counted too.
    cleared.push_back(store + "/" + keyspace);
    if (keyspace == "b") return std::unexpected(std::string("io error: disk gone"));
    return true;
  }
  std::vector<std::string> cleared;
};

class DisableCommandTest : public kestrova::testing::RuntimeFixture {
 protected:
  DisableCommandTest() : RuntimeFixture("kestrova_semantic_disable_") {}

  void SetUp() override {
    RuntimeFixture::SetUp();
    state_ = state::SemanticState::initialize(dir_ / "wal");
    for (const char* keyspace : {"a", "b"}) {
      vector_index::SemanticConfig config;
      config.model_key = std::make_shared<const std::string>("minilm");
      config.model_id = 1;
      config.dim = 384;
      config.persistent = true;
      state_->vector_index.set_config("s", keyspace, config);
    }
    credentials::Credentials accounts;
    accounts.superowner = {"root", "rpw"};
    trees_ = std::make_shared<BrokenVectorTrees>();
    // A plain pointer taken from state_, which must therefore stay set for as long as handles_ is
    // used.
    handles_.state = state_.get();
    handles_.credentials = std::make_shared<credentials::SharedCredentials>(accounts, nullptr);
    handles_.vector_trees = trees_;
    handles_.configs_file = dir_ / "semantic_configs.qzel";
  }

  std::string disable(std::vector<std::string> words) {
    // Callers pass only the arguments; the command name goes in front, and the account sent with
    // it is the superowner made in SetUp.
    words.insert(words.begin(), "disable-semantic-search");
    return run(disable_semantic_search_raw_processing({words, {"root", "rpw"}}, handles_));
  }

  std::shared_ptr<state::SemanticState> state_;
  std::shared_ptr<BrokenVectorTrees> trees_;
  SemanticCommandHandles handles_;
};

TEST_F(DisableCommandTest, ADropThatLeavesVectorsBehindAnswersWhichInsteadOfSuccess) {
  const std::string not_dropped =
      R"x({"status":false,"payload":null,"error":"Generic error. Some(\"failed to drop vectors for s/b — see server logs; the rest took effect\")"})x";
  // Every scope goes on past the failed tree, saves, and names it.
  EXPECT_EQ(disable({"store", "s", "keyspace", "a", "drop-vectors"}),
            R"({"status":true,"payload":"semantic search disabled for 's/a'; config removed: true; vectors dropped","error":null})");
  EXPECT_EQ(disable({"store", "s", "keyspace", "b", "drop-vectors"}), not_dropped);
  // "s/a" is cleared again here although its config went with the first call: the wider scopes
  // take their trees from keyspaces_with_tree, not from what is still enrolled.
  EXPECT_EQ(disable({"store", "s", "drop-vectors"}), not_dropped);
  EXPECT_EQ(disable({"drop-vectors"}), not_dropped);
  // One clear from each keyspace call, then two from each wider call: 1 + 1 + 2 + 2 = 6.
  EXPECT_EQ(trees_->cleared, (std::vector<std::string>{"s/a", "s/b", "s/a", "s/b", "s/a", "s/b"}));
  EXPECT_TRUE(state_->vector_index.enrolled().empty());
  EXPECT_FALSE(state_->vector_index.semantic_enabled());
  EXPECT_NE(read_file(handles_.configs_file.string()).find(R"("configs":[])"), std::string::npos);
  const auto logged = errors();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.front(), "semantic drop s/b: tree clear: io error: disk gone");
}

}  // namespace
}  // namespace kestrova::semantic::raw_ops
