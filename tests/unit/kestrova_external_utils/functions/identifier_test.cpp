/*
 * Checks the rules for names and for 128-bit keys. Names go through validate_identifier, which
 * reports the first rule they break. Keys are tested as lists, for duplicates and intersections,
 * and as decimal text in both directions. There are two readers: key_from_string gives just a
 * value or nothing, while parse_decimal_key also accepts a leading plus and says why a text is
 * refused.
 */
#include "kestrova_external_utils/functions/identifier.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova_external_utils/keys/key.hpp"
#include "kestrova_external_utils/traits/generic.hpp"

namespace kestrova {
namespace {

TEST(ValidateIdentifier, FirstFailingTestDecidesTheReason) {
  struct Case {
    std::string name;
    std::size_t max;
    std::string reason;  // empty: passes
  };
  // The order is empty, length, dots, separators, control characters. 256 control bytes are thus
  // reported as too long, and an empty name fails as empty even with a limit of 0. Length counts
  // bytes: 128 two-byte letters make 256. The dot rule looks at the whole name, so a/.. fails on
  // its separator and three dots pass.
  const Case cases[] = {
      {"", 0, "must not be empty"},
      {std::string(256, '\x01'), 255, "256 bytes exceeds the 255 byte limit"},
      {std::string(255, 'a'), 255, ""},
      {std::string(256, 'a'), 255, "256 bytes exceeds the 255 byte limit"},
      {[] { std::string s; for (int i = 0; i < 128; ++i) s += "\xC3\xA9"; return s; }(), 255,
       "256 bytes exceeds the 255 byte limit"},
      {".", 255, "dot path components are not allowed"},
      {"..", 255, "dot path components are not allowed"},
      {"a/..", 255, "path separators are not allowed"},
      {"a\\b", 255, "path separators are not allowed"},
      {"a\tb", 255, "control characters are not allowed"},
      {"a\nb", 255, "control characters are not allowed"},
      {"a\x7F", 255, "control characters are not allowed"},
      {"a\xC2\x85", 255, "control characters are not allowed"},
      {"a b", 255, ""},
      {"caf\xC3\xA9", 255, ""},
      {"a.b", 255, ""},
      {"...", 255, ""},
  };
  for (const auto& c : cases) {
    const auto result = functions::validate_identifier(c.name, "store", c.max);
    if (c.reason.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      // The second argument of validate_identifier supplies the word store in this text.
      EXPECT_EQ(result.error().to_string(), "Invalid store identifier: " + c.reason);
    }
  }
}

TEST(KeyLists, FindDuplicatesAndIntersectSorted) {
  EXPECT_TRUE(traits::find_duplicates({}).empty());
  EXPECT_TRUE(traits::find_duplicates({1, 2, 3}).empty());
  // Each repeated key is reported once, however often it occurs: three 5s give one 5.
  auto dups = traits::find_duplicates({5, 5, 5, 7, 7, 9});
  // Sorted first so that the test does not depend on the order in which duplicates are returned.
  std::sort(dups.begin(), dups.end());
  EXPECT_EQ(dups, (std::vector<Key>{5, 7}));

  // Both lists must be in ascending order.
  EXPECT_EQ(traits::intersect_sorted({1, 3, 5}, {3, 4, 5, 6}), (std::vector<Key>{3, 5}));
  // Equal keys are matched in pairs, so a key appears as often as in the list that has fewer of
  // it: 1 and 2 once here, but 1 twice in the next case.
  EXPECT_EQ(traits::intersect_sorted({1, 1, 2}, {1, 2, 2}), (std::vector<Key>{1, 2}));
  EXPECT_EQ(traits::intersect_sorted({1, 1}, {1, 1}), (std::vector<Key>{1, 1}));
  EXPECT_TRUE(traits::intersect_sorted({1, 2}, {}).empty());
  // The largest key would be lost or matched wrongly if keys were cut to 64 bits.
  const Key big = ~Key{0};
  EXPECT_EQ(traits::intersect_sorted({1, big}, {big}), (std::vector<Key>{big}));
}

TEST(KeyText, RoundTripsAndRejects) {
  const Key max = ~Key{0};
  EXPECT_EQ(key_to_string(0), "0");
  EXPECT_EQ(key_to_string(max), "340282366920938463463374607431768211455");
  // Keys around the 19-digit parts the text is made of: inner zeros are kept.
  const Key part = 10'000'000'000'000'000'000ULL;
  EXPECT_EQ(key_to_string(part - 1), "9999999999999999999");
  EXPECT_EQ(key_to_string(part), "10000000000000000000");
  EXPECT_EQ(key_to_string(part * part), "1" + std::string(38, '0'));
  EXPECT_EQ(key_to_string(part * part + 7), "1" + std::string(37, '0') + "7");
  EXPECT_EQ(key_to_string(Key{1} << 64), "18446744073709551616");
  EXPECT_EQ(key_from_string("340282366920938463463374607431768211455"), max);
  // One above the largest key must be refused instead of wrapping to 0.
  EXPECT_EQ(key_from_string("340282366920938463463374607431768211456"), std::nullopt);
  EXPECT_EQ(key_from_string("42"), Key{42});
  // The plus sign is refused here, although parse_decimal_key accepts it.
  for (const char* bad : {"", "-1", " 1", "1a", "0x1", "+1"}) EXPECT_EQ(key_from_string(bad), std::nullopt) << bad;
}

// These texts and reasons match those of read_unsigned_decimal, but for 128 bits: a lone sign is
// an invalid digit and only the empty text counts as empty.
TEST(KeyText, ClientTextsParseAsTheStandardParserReadsThem) {
  constexpr std::string_view kEmpty = "cannot parse integer from empty string";
  constexpr std::string_view kDigit = "invalid digit found in string";
  constexpr std::string_view kLarge = "number too large to fit in target type";
  struct Case {
    std::string_view text;
    std::expected<Key, std::string_view> key;
  };
  const Key max = ~Key{0};
  for (const Case& c : std::vector<Case>{
           {"42", Key{42}},
           {"+42", Key{42}},
           {"007", Key{7}},
           {"340282366920938463463374607431768211455", max},
           {"340282366920938463463374607431768211456", std::unexpected(kLarge)},
           {"3402823669209384634633746074317682114550x", std::unexpected(kLarge)},  // stops where it overflows
           {"", std::unexpected(kEmpty)},
           {"+", std::unexpected(kDigit)},
           {"-", std::unexpected(kDigit)},
           {"-42", std::unexpected(kDigit)},
           {" 42", std::unexpected(kDigit)},
           {"42 ", std::unexpected(kDigit)},
           {"++42", std::unexpected(kDigit)},
           {"17x", std::unexpected(kDigit)},
       }) {
    EXPECT_EQ(parse_decimal_key(c.text), c.key) << c.text;
  }
  // The 32-bit reader follows the same rules, with 4294967295 as the last accepted value.
  EXPECT_EQ(parse_decimal_u32("+4294967295"), 4294967295u);
  EXPECT_EQ(parse_decimal_u32("4294967296"), std::unexpected(kLarge));
  // The volume sits above the low 32 bits: neither the 7 below it nor the bit at position 64 may
  // show up in the result.
  EXPECT_EQ(key_volume((Key{1} << 64) | (Key{0xABCD} << 32) | 7), 0xABCDu);
}

}  // namespace
}  // namespace kestrova
