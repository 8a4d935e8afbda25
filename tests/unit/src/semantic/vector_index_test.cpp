// The registry of enrolments and settings and its configurations file: exact bytes, the reading rules,
// the registry's bookkeeping, and what happens to a file that cannot be used.
#include <gtest/gtest.h>

#include <filesystem>

#include "src/semantic/vector_index/configs_file.hpp"
#include "src/semantic/vector_index/structure.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::semantic::vector_index {
namespace {

// The model id and dimensions are the same whatever model name is passed, and the source keeps its
// default, which the tests below see written as "onboard".
SemanticConfig config(const char* model = "minilm", std::optional<std::string> field = std::nullopt) {
  SemanticConfig c;
  c.model_key = std::make_shared<const std::string>(model);
  c.model_id = 1;
  c.dim = 384;
  c.field = std::move(field);
  return c;
}

// Pins the file format byte for byte, including the order of the members, and then reads the same
// text back. An unset field is written as null, while an unset embedding_space is left out
// altogether, as the first of the two entries shows.
TEST(SemanticConfigsFile, WritesTheExactBytes) {
  SemanticConfig external = config("profile", "title");
  external.source = SemanticSource::External;
  external.embedding_space = "clip";
  external.persistent = true;
  external.backfill_pending = true;
  const SemanticConfigsFile file{GlobalSemanticSettings{}, {{"s", "k", config()}, {"s", "x", external}}};
  EXPECT_EQ(write_configs_file(file),
            R"({"settings":{"enabled":true,"default_model_key":"bge-small","default_field":null},"configs":[)"
            R"(["s","k",{"model_key":"minilm","model_id":1,"dim":384,"source":"onboard","field":null,"persistent":false,"backfill_pending":false}],)"
            R"(["s","x",{"model_key":"profile","model_id":1,"dim":384,"source":"external","embedding_space":"clip","field":"title","persistent":true,"backfill_pending":true}]]})");
  auto read = read_configs_file(write_configs_file(file));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->settings, file.settings);
  ASSERT_EQ(read->configs.size(), 2u);
  // The second entry is the one compared because it has each optional part set, so a member lost
  // on the way through the file would show here.
  EXPECT_EQ(read->configs[1].config, external);
}

// Unknown members such as "extra" are ignored and optional ones fall back to defaults, but a
// required member that is missing, or one given twice, refuses the whole file.
TEST(SemanticConfigsFile, ReadsLeniencesAndRefusesWhatIsMissingOrDoubled) {
  auto minimal = read_configs_file(
      R"({"settings":{"enabled":false,"default_model_key":"minilm","extra":1},"configs":[["s","k",{"model_key":"m","model_id":2,"dim":8,"persistent":true}]]})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->settings.enabled);
  EXPECT_EQ(minimal->settings.default_field, std::nullopt);
  const SemanticConfig& c = minimal->configs.at(0).config;
  EXPECT_EQ(c.source, SemanticSource::Onboard);
  EXPECT_FALSE(c.backfill_pending);
  EXPECT_EQ(c.embedding_space, std::nullopt);
  // An object may be the array of its values.
  EXPECT_TRUE(read_configs_file(R"({"settings":[true,"minilm",null],"configs":[]})"));

  // Each text has one thing wrong with it; the model_id of 70000, for instance, is above 65535,
  // the largest value 16 bits can hold.
  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {R"({"settings":{"default_model_key":"m"},"configs":[]})", "missing field `enabled`"},
      {R"({"settings":{"enabled":true,"enabled":true,"default_model_key":"m"},"configs":[]})", "duplicate field `enabled`"},
      {R"({"settings":{"enabled":true,"default_model_key":"m"}})", "missing field `configs`"},
      {R"({"settings":{"enabled":true,"default_model_key":"m"},"configs":[["s","k",{"model_key":"m","model_id":70000,"dim":8,"persistent":true}]]})",
       "expected u16"},
      {R"({"settings":{"enabled":true,"default_model_key":"m"},"configs":[["s","k",{"model_key":"m","model_id":1,"dim":8,"persistent":true,"source":"cloud"}]]})",
       "unknown variant `cloud`"},
      {R"({"settings":{"enabled":true,"default_model_key":"m"},"configs":[["s","k"]]})", "expected a tuple of size 3"},
      {R"({"settings":3,"configs":[]})", "expected struct GlobalSemanticSettings"},
      {R"([)", "EOF"},
  };
  for (const auto& c : refused) {
    auto read = read_configs_file(c.text);
    ASSERT_FALSE(read) << c.text;
    // Only part of the message is compared, so text around the reason may change without breaking
    // the test.
    EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
  }
}

TEST(VectorIndex, KeepsTheEnrolmentFlagsAndReportsOnce) {
  VectorIndex index;
  EXPECT_TRUE(index.semantic_enabled());
  EXPECT_FALSE(index.has_configs());
  EXPECT_EQ(index.settings(), GlobalSemanticSettings{});
  index.set_config("s", "k", config());
  EXPECT_TRUE(index.has_configs());
  EXPECT_TRUE(index.is_enrolled("s", "k"));
  // The result tells whether there was an enrolment to mark: true for "k", false for "other",
  // which was never enrolled.
  EXPECT_TRUE(index.set_backfill_pending("s", "k", true));
  EXPECT_TRUE(index.config("s", "k")->backfill_pending);
  EXPECT_FALSE(index.set_backfill_pending("s", "other", true));
  EXPECT_TRUE(index.remove_config("s", "k"));
  EXPECT_FALSE(index.has_configs());

  // The first call for a keyspace answers true and later ones false, so a caller can warn once.
  // Enrolling the keyspace and removing it again resets this, and the next call answers true once
  // more.
  EXPECT_TRUE(index.first_missing_config_warning("s", "k"));
  EXPECT_FALSE(index.first_missing_config_warning("s", "k"));
  index.set_config("s", "k", config());
  index.remove_config("s", "k");
  EXPECT_TRUE(index.first_missing_config_warning("s", "k"));

  // remove_store returns how many enrolments it dropped, here 3, and must leave those of other
  // stores alone.
  for (const char* keyspace : {"a", "b", "c"}) index.set_config("gone", keyspace, config());
  index.set_config("kept", "a", config());
  EXPECT_EQ(index.remove_store("gone"), 3u);
  EXPECT_TRUE(index.is_enrolled("kept", "a"));
  EXPECT_TRUE(index.has_configs());

  // Marks for precomputed vectors do not depend on an enrolment, since s/k was removed above. They
  // are told apart by keyspace as well as key: key 5 in "k2" stays unmarked.
  index.mark_precomputed("s", "k", 5);
  EXPECT_TRUE(index.is_precomputed("s", "k", 5));
  EXPECT_FALSE(index.is_precomputed("s", "k2", 5));
  index.clear_precomputed("s", "k", 5);
  EXPECT_FALSE(index.is_precomputed("s", "k", 5));

  index.set_settings(GlobalSemanticSettings{false, "minilm", "title"});
  EXPECT_FALSE(index.semantic_enabled());
}

class ConfigsFileTest : public kestrova::testing::RuntimeFixture {
 protected:
  ConfigsFileTest() : RuntimeFixture("kestrova_semantic_configs_") {}
  std::filesystem::path path() const { return dir_ / "settings" / "semantic_configs.qzel"; }
};

TEST_F(ConfigsFileTest, SavesAndLoadsCrashSafe) {
  VectorIndex saved;
  EXPECT_EQ(saved.load_configs(path()), 0u);  // no file: the defaults, no line
  EXPECT_TRUE(logs().empty());
  saved.set_config("s", "k", config("minilm", "title"));
  saved.set_settings(GlobalSemanticSettings{true, "minilm", std::nullopt});
  ASSERT_TRUE(saved.save_configs(path()));
  // The temporary file beside the target must be gone once a save has succeeded.
  EXPECT_FALSE(std::filesystem::exists(path().string() + ".tmp"));
  VectorIndex loaded;
  EXPECT_EQ(loaded.load_configs(path()), 1u);
  // The whole enrolment is compared, so its field must survive as well as its model; the count of
  // 1 above rules out two empty results being equal.
  EXPECT_EQ(loaded.config("s", "k"), saved.config("s", "k"));
  EXPECT_EQ(loaded.settings().default_model_key, "minilm");

  // A plain file stands where the parent directory would have to be, so creating that directory
  // fails, and the error names the directory rather than the configurations file.
  write_file((dir_ / "blocked").string(), "a file where a directory should be");
  auto refused = saved.save_configs(dir_ / "blocked" / "semantic_configs.qzel");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("vector index error: create " + (dir_ / "blocked").string()))
      << refused.error().to_string();
}

TEST_F(ConfigsFileTest, AnUnreadableFileIsMovedAsideAndSemanticSearchStaysOff) {
  // This is well-formed JSON that lacks only the required "enabled", so it is refused for its
  // content and not for its syntax.
  const std::string broken = R"({"settings":{"default_model_key":"m"},"configs":[]})";
  write_file(path().string(), broken);
  VectorIndex index;
  // A missing file gives 0 as well; what sets this case apart is that semantic search is now off
  // and an error has been logged.
  EXPECT_EQ(index.load_configs(path()), 0u);
  EXPECT_FALSE(index.semantic_enabled());
  ASSERT_FALSE(errors().empty());
  EXPECT_NE(errors()[0].find("semantic configs parse " + path().string() + ": missing field `enabled`"), std::string::npos);
  // The end of the new name is not fixed, so the directory is searched by prefix. Exactly one
  // match is expected, holding the original bytes unchanged, so the enrolments in it are not lost.
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(path().parent_path())) {
    if (entry.path().filename().string().starts_with("semantic_configs.qzel.unreadable-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), broken);
  // The next start reads the file left in its place and stays off as well.
  VectorIndex next;
  next.load_configs(path());
  EXPECT_FALSE(next.semantic_enabled());
}

}  // namespace
}  // namespace kestrova::semantic::vector_index
