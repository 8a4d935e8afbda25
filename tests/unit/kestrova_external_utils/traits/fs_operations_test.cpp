/*
 * Checks a file layout that puts a 64-character SHA3-256 digest in front of JSON text, with or
 * without space padding after it. The digest covers the text without its padding, so decoding
 * trims first, then verifies, and only then is the text parsed into a record. Failures keep
 * separate kinds: input too short for a digest, a digest that does not fit, and text of the wrong
 * encoding or shape. The tests of digest, layout and decoding work in memory, while those on the
 * fixture go through a real file.
 */
#include "kestrova_external_utils/traits/fs_operations.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/support/test_files.hpp"

namespace kestrova::traits {
namespace {

// A record whose JSON is any text starting with '{'; enough to tell digest failures from parse failures.
struct Probe {
  std::string text;
  std::expected<std::string, std::string> to_json_text() const { return text; }
  static std::expected<Probe, std::string> from_json_text(std::string_view text) {
    // The tests expect this exact message to come back from read_from_file, which shows that the
    // parser's own text is passed on.
    if (text.empty() || text.front() != '{') return std::unexpected(std::string("invalid type: sequence, expected struct Probe"));
    return Probe{std::string(text)};
  }
};

class SettingsFileTest : public testing::TestDirectoryFixture {
 protected:
  SettingsFileTest() : TestDirectoryFixture("kestrova_fs_ops_") {}

  void SetUp() override {
    TestDirectoryFixture::SetUp();
    path_ = (dir_ / "settings" / "flags.qzel").string();
  }
  void write(const std::string& bytes) { testing::write_file(path_, bytes); }
  std::string read() const { return testing::read_file(path_); }

  std::string path_;
};

TEST(Digest, Sha3LowercaseHexOverTheTextAlone) {
  EXPECT_EQ(hash_data(""), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(hash_data("abc"), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_TRUE(verify_data_integrity("abc", hash_data("abc")));
  // The same digest in upper case is refused: the comparison is exact.
  EXPECT_FALSE(verify_data_integrity("abc", "3A985DA74FE225B2045C172D6BD390BD855F086E3E9D525B46BFE24511431532"));
  EXPECT_FALSE(verify_data_integrity("abc", hash_data("abc").substr(0, 63)));
}

TEST(Layout, PaddingFillsWholeBlocks) {
  struct Case {
    std::size_t json_length;
    std::size_t file_length;
  };
  // The length is 64 plus the JSON rounded up to whole blocks of 4096: 133 gives 64 + 4096, and
  // 4097 gives 64 + 8192. An exact multiple gets no extra block, and empty text gets none at all.
  for (const auto c : {Case{133, 4160}, Case{4096, 4160}, Case{4097, 8256}, Case{0, 64}}) {
    const std::string json(c.json_length, 'x');
    const std::string file = encode_padded(json, 4096);
    EXPECT_EQ(file.size(), c.file_length) << c.json_length;
    EXPECT_EQ(file.substr(0, 64), hash_data(json));
    // Only where padding was added can the two digests differ; for lengths 4096 and 0 the padded
    // text is the JSON itself.
    if (c.file_length - 64 != c.json_length) {
      EXPECT_NE(file.substr(0, 64), hash_data(file.substr(64)));
    }
    EXPECT_EQ(file.find_first_not_of(' ', 64 + c.json_length), std::string::npos);
  }
  EXPECT_EQ(encode_unpadded("{}"), hash_data("{}") + "{}");
}

TEST(Decode, PaddedTrimsAnyTrailingWhiteSpaceButNothingElse) {
  const std::string json = R"({"a":1})";
  const std::string good = encode_padded(json, 4096);
  struct Case {
    std::string bytes;
    std::optional<IoErrorKind> error;
  };
  std::string upper = good;
  for (std::size_t i = 0; i < 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  std::string changed = good;
  // Offset 64 holds the brace and 65 the quote, so this renames the key from a to b. The JSON
  // stays valid, and only the digest can reveal the change.
  changed[66] = 'b';
  const Case cases[] = {
      {good, std::nullopt},
      {hash_data(json) + json + std::string(100, '\n') + "\t\r\f\v", std::nullopt},
      {hash_data(json) + json, std::nullopt},
      {good + "x", IoErrorKind::Other},
      {upper, IoErrorKind::Other},
      {changed, IoErrorKind::Other},
      {hash_data(good.substr(64)) + good.substr(64), IoErrorKind::Other},  // digest over the padded text
      {"", IoErrorKind::UnexpectedEof},
      {std::string(63, 'a'), IoErrorKind::UnexpectedEof},
  };
  for (const auto& c : cases) {
    const auto text = decode_padded(c.bytes);
    if (!c.error) {
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(*text, json);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().kind, *c.error);
      // Too little input is not an integrity failure; only a digest that does not fit counts as
      // one.
      EXPECT_EQ(is_integrity_failure(text.error()), *c.error == IoErrorKind::Other);
      if (*c.error == IoErrorKind::Other) {
        EXPECT_EQ(text.error().message, "Data integrity check failed");
      }
    }
  }
}

TEST(Decode, InvalidUtf8IsReplacedBeforeTheCheck) {
  // The byte FF becomes U+FFFD, which is EF BF BD in UTF-8, before hashing. A digest over the raw
  // bytes therefore fails, while one over the replaced text passes even though the file still
  // holds FF.
  const std::string json = "{\"a\":\"\xFF\"}";
  EXPECT_FALSE(decode_padded(hash_data(json) + json));  // the replacement changes the text
  const std::string replaced = "{\"a\":\"\xEF\xBF\xBD\"}";
  EXPECT_TRUE(decode_padded(hash_data(replaced) + json));
}

TEST(Decode, UnpaddedTrimsNothingAndRequiresUtf8) {
  const std::string json = R"({"s":[]})";
  ASSERT_TRUE(decode_unpadded(encode_unpadded(json)));
  EXPECT_EQ(*decode_unpadded(encode_unpadded(json)), json);
  EXPECT_TRUE(is_integrity_failure(decode_unpadded(encode_unpadded(json) + " ").error()));
  // The digest does not fit this text either, yet the error is InvalidData: bad UTF-8 is reported
  // ahead of a digest mismatch.
  EXPECT_EQ(decode_unpadded(hash_data("x") + "\xFF").error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(decode_unpadded("short").error().kind, IoErrorKind::UnexpectedEof);
}

TEST_F(SettingsFileTest, SaveAndReadRecords) {
  ASSERT_TRUE(save_to_file(Probe{"{" + std::string(5000, 'x') + "}"}, path_, 4096));
  // The text has 5002 characters, so it takes two blocks of 4096 after the digest.
  EXPECT_EQ(read().size(), 64u + 8192u);
  ASSERT_TRUE(save_to_file(Probe{"{}"}, path_, 4096));
  EXPECT_EQ(read(), hash_data("{}") + "{}" + std::string(4094, ' '));  // no trace of the longer file
  const auto loaded = read_from_file<Probe>(path_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->text, "{}");
}

TEST_F(SettingsFileTest, ReadFailuresKeepTheirKinds) {
  const auto missing = read_from_file<Probe>(path_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_FALSE(is_integrity_failure(missing.error()));

  write(encode_padded("[1]", 4096));  // digest fine, wrong shape
  const auto wrong_shape = read_from_file<Probe>(path_);
  ASSERT_FALSE(wrong_shape);
  EXPECT_EQ(wrong_shape.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(wrong_shape.error().message, "invalid type: sequence, expected struct Probe");

  // 40 bytes cannot hold a digest, so reading stops before any check of the content.
  write(std::string(40, ' '));
  EXPECT_EQ(read_from_file<Probe>(path_).error().kind, IoErrorKind::UnexpectedEof);
}

}  // namespace
}  // namespace kestrova::traits
