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

TEST(DecimalKeys, VolumeNumbersStopAtThirtyTwoBits) {
  EXPECT_EQ(parse_decimal_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_decimal_u32("4294967296"), std::unexpected(kTooLarge));
  EXPECT_EQ(parse_decimal_u32("4294967300"), std::unexpected(kTooLarge));
  EXPECT_EQ(parse_decimal_u32("42949672950"), std::unexpected(kTooLarge));
  EXPECT_EQ(parse_decimal_u32("+7"), 7u);
}

}  // namespace
}  // namespace kestrova
