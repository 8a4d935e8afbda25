/*
 * Checks how numbers and texts are read from the environment and how defaults are derived from
 * them. A strict decimal parser is at the bottom, the env_ functions turn its refusals into an
 * absent value, and the worker, permit, cache and memory functions then fall back to their own
 * defaults. The tests change real process variables and remove them again at the end, since later
 * tests in the process would see them. Joining paths to the base directory and UTF-8 handling are
 * covered too.
 */
#include "kestrova_external_utils/functions/environment.hpp"

#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "kestrova_external_utils/functions/functions.hpp"
#include "kestrova_external_utils/functions/utf8.hpp"

namespace kestrova::functions {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Only ASCII digits with one optional leading plus are accepted, up to the given maximum, which is
// itself allowed. Leading zeros are fine; spaces, a minus sign and hex prefixes are not.
TEST(ParseUnsignedDecimal, AcceptsOnlyPlusAndDigitsWithinRange) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"8", kU64Max, 8},
      {"+8", kU64Max, 8},
      {"0", kU64Max, 0},
      {"007", kU64Max, 7},
      {"18446744073709551615", kU64Max, kU64Max},
      {"18446744073709551616", kU64Max, std::nullopt},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"70000", 65535, std::nullopt},
      {"", kU64Max, std::nullopt},
      {"+", kU64Max, std::nullopt},
      {"++8", kU64Max, std::nullopt},
      {"-1", kU64Max, std::nullopt},
      {" 8", kU64Max, std::nullopt},
      {"8 ", kU64Max, std::nullopt},
      {"1.0", kU64Max, std::nullopt},
      {"0x8", kU64Max, std::nullopt},
      {"\xD9\xA3", kU64Max, std::nullopt},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned_decimal(c.text, c.max), c.expected) << c.text;
}

// The reason decides the log text of a refused command number; it follows the order the characters are
// read in, so a value that grows too large before a stray character is "too large".
TEST(ReadUnsignedDecimal, NamesWhyATextIsRefused) {
  struct Case {
    const char* text;
    NumberParseError error;
  };
  // The long number passes the 64-bit limit at its last digit, so an x after it is never reached,
  // while an x in front is met first. A lone sign is an invalid digit, not an empty text.
  const Case cases[] = {
      {"", NumberParseError::Empty},
      {"+", NumberParseError::InvalidDigit},
      {"-", NumberParseError::InvalidDigit},
      {"-5", NumberParseError::InvalidDigit},
      {"abc", NumberParseError::InvalidDigit},
      {"30s", NumberParseError::InvalidDigit},
      {"18446744073709551616", NumberParseError::TooLarge},
      {"18446744073709551616x", NumberParseError::TooLarge},
      {"x18446744073709551616", NumberParseError::InvalidDigit},
  };
  for (const auto& c : cases) EXPECT_EQ(read_unsigned_decimal(c.text, kU64Max), std::unexpected(c.error)) << c.text;
  EXPECT_EQ(describe(NumberParseError::Empty), "cannot parse integer from empty string");
  EXPECT_EQ(describe(NumberParseError::InvalidDigit), "invalid digit found in string");
  EXPECT_EQ(describe(NumberParseError::TooLarge), "number too large to fit in target type");
}

// A refused value looks the same as an unset variable to the caller, so no error has to be
// handled.
TEST(EnvironmentNumbers, UnsetInvalidUtf8AndOutOfRangeCountAsAbsent) {
  ::unsetenv("KESTROVA_TEST_NUMBER");
  EXPECT_EQ(env_u64("KESTROVA_TEST_NUMBER"), std::nullopt);
  ::setenv("KESTROVA_TEST_NUMBER", "\xFF", 1);
  EXPECT_EQ(env_text("KESTROVA_TEST_NUMBER"), std::nullopt);
  ::setenv("KESTROVA_TEST_NUMBER", "+8080", 1);
  EXPECT_EQ(env_u16("KESTROVA_TEST_NUMBER"), 8080);
  ::setenv("KESTROVA_TEST_NUMBER", "70000", 1);
  // The same text is out of range for 16 bits but fine for 64, so the requested width decides.
  EXPECT_EQ(env_u16("KESTROVA_TEST_NUMBER"), std::nullopt);
  EXPECT_EQ(env_u64("KESTROVA_TEST_NUMBER"), 70000u);
  ::setenv("KESTROVA_TEST_NUMBER", "", 1);
  // A variable set to empty text is present as text but absent as a number.
  EXPECT_EQ(env_text("KESTROVA_TEST_NUMBER"), std::string());
  EXPECT_EQ(env_u64("KESTROVA_TEST_NUMBER"), std::nullopt);
  ::unsetenv("KESTROVA_TEST_NUMBER");
}

TEST(MachineDerived, WorkerAndPermitRulesWithZeroTreatedAsAbsent) {
  ::unsetenv("KESTROVA_WORKERS");
  ::unsetenv("KESTROVA_PERMITS");
  // Taken with both variables unset, this is the machine's own default, which the refused values
  // below must give again.
  const std::uint64_t fallback = get_number_of_workers();
  EXPECT_GE(fallback, 2u);
  EXPECT_EQ(fallback % 2, 0u);
  // Zero parses as a number but is treated like the malformed texts, because no workers at all is
  // not a usable setting.
  for (const char* bad : {" 8", "8 ", "-8", "8.0", "0x8", "", "0"}) {
    ::setenv("KESTROVA_WORKERS", bad, 1);
    EXPECT_EQ(get_number_of_workers(), fallback) << '"' << bad << '"';
  }
  ::setenv("KESTROVA_WORKERS", "+8", 1);
  EXPECT_EQ(get_number_of_workers(), 8u);
  // The default is 200 permits for each worker: 8 workers give 1600.
  EXPECT_EQ(define_default_permits(), 1600u);
  ::setenv("KESTROVA_PERMITS", "0", 1);
  EXPECT_EQ(define_default_permits(), 1600u);
  ::setenv("KESTROVA_PERMITS", "10", 1);
  // A non-zero permit override wins over the worker-based default, even when it is far smaller.
  EXPECT_EQ(define_default_permits(), 10u);
  ::unsetenv("KESTROVA_WORKERS");
  ::unsetenv("KESTROVA_PERMITS");
}

TEST(MachineDerived, CacheAndMemoryOverrides) {
  ::setenv("KESTROVA_VASK_CACHE_MB", "0", 1);
  // Unlike workers and permits, zero is a real value here and gives a capacity of zero.
  EXPECT_EQ(get_vask_cache_capacity(), 0u);
  ::setenv("KESTROVA_VASK_CACHE_MB", "abc", 1);
  // Text that is not a number gives the default of 8 MiB, the same as an unset variable.
  EXPECT_EQ(get_vask_cache_capacity(), 8388608u);
  ::setenv("KESTROVA_VASK_CACHE_MB", "3", 1);
  // The setting counts MiB and the result bytes, so 3 becomes 3145728.
  EXPECT_EQ(get_vask_cache_capacity(), 3u << 20);
  ::unsetenv("KESTROVA_VASK_CACHE_MB");
  EXPECT_EQ(get_vask_cache_capacity(), 8388608u);

  ::setenv("KESTROVA_MEMORY_MB", "1024", 1);
  // The override is in MiB as well: 1024 * 1048576 bytes.
  EXPECT_EQ(get_ram(), 1073741824.0);
  ::unsetenv("KESTROVA_MEMORY_MB");
  EXPECT_GT(get_ram(), 0.0);  // MemFree of the test machine
}

// The base has no trailing slash in the joined path; an absolute path ignores the base.
TEST(GetPath, RelativeJoinsTheBaseAbsoluteComesBack) {
  const std::string& base = base_directory();
  ASSERT_FALSE(base.empty());
  EXPECT_EQ(get_path(".kestrova/settings/config.qzel"), base + "/.kestrova/settings/config.qzel");
  EXPECT_EQ(get_path("/already/absolute"), "/already/absolute");
}

TEST(Utf8, LossyDecodingAndWhiteSpaceTrimming) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  // The literal is split because b is a hex digit and would otherwise become part of the escape.
  EXPECT_EQ(to_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one maximal subpart: one replacement character.
  EXPECT_EQ(to_utf8_lossy("a\xE2\x82"), "a\xEF\xBF\xBD");
  // Besides the ASCII white space, the no-break space and the ideographic space at the end are
  // trimmed, which a byte-wise check would miss.
  EXPECT_EQ(trim_end_unicode_whitespace("{} \t\r\n\v\f\xC2\xA0\xE3\x80\x80"), "{}");
  // Only the end is trimmed here; the leading and inner spaces stay.
  EXPECT_EQ(trim_end_unicode_whitespace(" x y "), " x y");
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0 42 \n"), "42");
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
}

}  // namespace
}  // namespace kestrova::functions
