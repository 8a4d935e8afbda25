#include "kestrova_external_utils/keys/key.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrova {
namespace {

constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";

// The edges of the 128-bit range: the largest key parses, one more is too large, whatever its last digit.
TEST(DecimalKeys, ParseUpToTheLargestKey) {
  constexpr Key kLargest = ~Key{0};
  const std::string largest = "340282366920938463463374607431768211455";
  EXPECT_EQ(parse_decimal_key(largest), kLargest);
  EXPECT_EQ(key_to_string(kLargest), largest);
  EXPECT_EQ(parse_decimal_key("+" + largest), kLargest);
  EXPECT_EQ(parse_decimal_key("0340282366920938463463374607431768211455"), kLargest);
  EXPECT_EQ(parse_decimal_key("340282366920938463463374607431768211450"), kLargest - 5);
  for (const char* text : {"340282366920938463463374607431768211456", "340282366920938463463374607431768211460",
                           "340282366920938463463374607431768211500", "3402823669209384634633746074317682114550"}) {
    EXPECT_EQ(parse_decimal_key(text), std::unexpected(kTooLarge)) << text;
  }
  // A bad digit after the overflow point is not reached: the overflow ends the parse.
  EXPECT_EQ(parse_decimal_key("3402823669209384634633746074317682114560x"), std::unexpected(kTooLarge));
  EXPECT_EQ(parse_decimal_key("34028236692093846346337460743176821145x"), std::unexpected(kInvalidDigit));
  EXPECT_EQ(parse_decimal_key(""), std::unexpected("cannot parse integer from empty string"));
  EXPECT_EQ(parse_decimal_key("+"), std::unexpected(kInvalidDigit));
  EXPECT_EQ(parse_decimal_key("-1"), std::unexpected(kInvalidDigit));
  EXPECT_EQ(key_from_string("+1"), std::nullopt);
  EXPECT_EQ(key_from_string("0"), Key{0});
}

// Texts of every length up to a key's 39 digits read as digit-by-digit accumulation reads them, and a
// byte that is no digit is refused wherever it stands (keys of up to 38 digits are read eight at a time,
// longer ones digit by digit).
TEST(DecimalKeys, EveryLengthAndEveryBadPlace) {
  const std::string digits = "9876543210123456789098765432101234567890";
  for (std::size_t length = 1; length <= 39; ++length) {
    const std::string text = digits.substr(0, length);
    Key expected = 0;
    for (const char c : text) expected = expected * 10 + static_cast<unsigned>(c - '0');
    if (length < 39) {
      EXPECT_EQ(parse_decimal_key(text), expected) << text;
    } else {
      EXPECT_EQ(parse_decimal_key(text), std::unexpected(kTooLarge));  // 9.8 * 10^38 is past the range
    }
    for (std::size_t bad = 0; bad < length; ++bad) {
      for (const char c : {'/', ':', 'a', ' ', '\xb0'}) {
        std::string broken = text;
        broken[bad] = c;
        EXPECT_EQ(parse_decimal_key(broken), std::unexpected(kInvalidDigit)) << broken;
      }
    }
  }
}

TEST(DecimalKeys, VolumeNumbersStopAtThirtyTwoBits) {
  EXPECT_EQ(parse_decimal_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_decimal_u32("4294967296"), std::unexpected(kTooLarge));
  EXPECT_EQ(parse_decimal_u32("4294967300"), std::unexpected(kTooLarge));
  EXPECT_EQ(parse_decimal_u32("42949672950"), std::unexpected(kTooLarge));
  EXPECT_EQ(parse_decimal_u32("+7"), 7u);
}

}  // namespace
}  // namespace kestrova
