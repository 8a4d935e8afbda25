/*
 * Pins the byte format of an archived RootItem and checks that readers rebuild what was written
 * and refuse damaged input. The golden tests spell out little-endian bytes with the 76-byte root
 * at the end; longer strings and hash tables lie before it and are reached through signed offsets.
 * Other tests serialize with archive_of, then read the bytes back or overwrite chosen ones and
 * pass them to expect_refused. The direct-read tests give such bytes to functions that answer for
 * one field, with the full record as reference.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/root_item/archive_format.hpp"
#include "src/root_item/functions.hpp"
#include "src/root_item/structure.hpp"

namespace kestrova::root_item {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A failure is recorded without ending the test, as ASSERT macros cannot be used in a function
// that returns a value; the caller goes on with an empty vector.
Bytes archive_of(const RootItem& item) {
  auto bytes = item.convert_to_bytes();
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

// Copies in host byte order without a bounds check: `at` + 4 must lie within the buffer, and the
// little-endian goldens need a little-endian host.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put_i32(Bytes& b, std::size_t at, std::int32_t v) { std::memcpy(b.data() + at, &v, 4); }
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

RootItem with_value(std::string value) {
  RootItem item;
  item.value = std::move(value);
  return item;
}

// Absent fields stay zero, so only the string field at 20..28 differs from zero here. Text of up
// to eight bytes sits in the field itself, padded with 0xFF, a byte that cannot occur in UTF-8.
TEST(RootItemArchive, ValueOnlyRecordsMatchTheirGoldenBytes) {
  Bytes seven(76, 0);
  std::memcpy(seven.data() + 20, "1234567\xFF", 8);
  EXPECT_EQ(archive_of(with_value("1234567")), seven);

  Bytes eight(76, 0);
  std::memcpy(eight.data() + 20, "12345678", 8);
  EXPECT_EQ(archive_of(with_value("12345678")), eight);

  Bytes empty(76, 0);
  std::memset(empty.data() + 20, 0xFF, 8);
  EXPECT_EQ(archive_of(with_value("")), empty);

  // Nine bytes go out of line: text at 0, three zero bytes, root at 12, offset -32 from the field.
  Bytes nine(88, 0);
  // The root is aligned to 4, so nine bytes of text put it at 12. 0x89 is the marker 0x80 plus the
  // length, and the offset counts from the start of the string field, not from its own position.
  std::memcpy(nine.data(), "123456789", 9);
  const std::uint8_t field[] = {0x89, 0, 0, 0, 0xE0, 0xFF, 0xFF, 0xFF};
  std::memcpy(nine.data() + 12 + 20, field, 8);
  EXPECT_EQ(archive_of(with_value("123456789")), nine);
}

TEST(RootItemArchive, LengthCodes) {
  // The low six bits of the length stay in the first byte under the marker 0x80; the rest start at
  // bit 8. 100 is 1 * 64 + 36, giving 0x100 + 0x80 + 0x24 = 0x1A4. The first byte thus stays in
  // 0x80..0xBF, which valid UTF-8 cannot start with, so it is not mistaken for inline text.
  const std::pair<std::size_t, std::uint32_t> cases[] = {{9, 0x89}, {63, 0xBF}, {64, 0x180}, {100, 0x1A4},
                                                         {4096, 0x4080}};
  for (const auto& [length, code] : cases) {
    const Bytes bytes = archive_of(with_value(std::string(length, 'x')));
    EXPECT_EQ(u32_at(bytes, bytes.size() - 76 + 20), code) << length;
    const auto back = RootItem::convert_from_bytes(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->value.size(), length);
  }
}

TEST(RootItemArchive, PresentEmptyAndAbsentMapsDiffer) {
  RootItem absent = with_value("{}");
  RootItem empty = absent;
  empty.timestamps.emplace();
  const Bytes a = archive_of(absent);
  const Bytes e = archive_of(empty);
  ASSERT_EQ(a.size(), 76u);
  ASSERT_EQ(e.size(), 76u);
  EXPECT_EQ(a[60], 0);
  EXPECT_EQ(Bytes(a.begin() + 64, a.end()), Bytes(12, 0));
  EXPECT_EQ(e[60], 1);
  // An empty table is only a header: offset 1, count 0, capacity 0.
  const Bytes header = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(e.begin() + 64, e.end()), header);
  EXPECT_EQ(RootItem::convert_from_bytes(a), absent);
  EXPECT_EQ(RootItem::convert_from_bytes(e), empty);
}

// Two 16-byte slots (string, then integer) take 0..32, 31 control bytes take 32..63, and one byte
// of padding puts the root at 64.
TEST(RootItemArchive, OneTimestampTableGolden) {
  RootItem item = with_value("{}");
  item.timestamps = TimestampMap{{"a", 5}};
  Bytes expected(140, 0);
  // hash("a") = 0xAA44C3C5B8E22AFF: slot 1 (hash mod 2), control byte 0x55.
  std::memcpy(expected.data(), "a\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);
  // Slots run backwards from the control bytes: slot i begins at 32 - 16 * (i + 1), so slot 1 is
  // at 0 and its value at 8.
  expected[8] = 5;
  // 0xFF marks an empty position. The control byte is the top seven bits of the hash, 0xAA >> 1 =
  // 0x55, written at the slot number and again one capacity further on: 1 and 1 + 2 = 3.
  std::memset(expected.data() + 32, 0xFF, 31);
  expected[33] = 0x55;
  expected[35] = 0x55;
  std::memcpy(expected.data() + 64 + 20, "{}\xFF\xFF\xFF\xFF\xFF\xFF", 8);
  expected[64 + 60] = 1;
  // A table's offset leads to its first control byte, not its slots, and counts from the header:
  // 32 - 128 = -96. Entry count and capacity follow.
  put_i32(expected, 128, 32 - 128);
  put_u32(expected, 132, 1);
  put_u32(expected, 136, 2);
  EXPECT_EQ(archive_of(item), expected);
}

// The inner set is written before the table that refers to it. An outer slot is 20 bytes, an
// 8-byte name and a 12-byte set header, so two of them take 64..104.
TEST(RootItemArchive, NestedKeySetGolden) {
  RootItem item = with_value("{}");
  item.depending_keys = DependingKeysMap{{"ks", {7}}};
  Bytes expected(212, 0);
  // Key set of {7}: hash 0x4F3239715569ABF3, slot 1, control 0x27; slots at 0, controls at 32.
  expected[0] = 7;
  std::memset(expected.data() + 32, 0xFF, 31);
  expected[33] = 0x27;
  expected[35] = 0x27;
  // Entry "ks": hash 0x516E9351B34CB04C, slot 0, control 0x28; slots at 64, controls at 104.
  std::memcpy(expected.data() + 84, "ks\xFF\xFF\xFF\xFF\xFF\xFF", 8);
  // Slot 0 lies next to the control bytes, at 104 - 20 = 84, which puts its set header at 92.
  put_i32(expected, 92, 32 - 92);
  put_u32(expected, 96, 1);
  put_u32(expected, 100, 2);
  std::memset(expected.data() + 104, 0xFF, 31);
  expected[104] = 0x28;
  expected[106] = 0x28;
  // Root at 136.
  std::memcpy(expected.data() + 136 + 20, "{}\xFF\xFF\xFF\xFF\xFF\xFF", 8);
  expected[136 + 44] = 1;
  put_i32(expected, 184, 104 - 184);
  put_u32(expected, 188, 1);
  put_u32(expected, 192, 2);
  EXPECT_EQ(archive_of(item), expected);
}

TEST(RootItemArchive, TableCapacities) {
  struct Case {
    std::uint64_t entries, capacity, probe, controls;
  };
  // Capacity is entries * 8 / 7 rounded down, but at least entries + 1, so a slot stays free: 1
  // gives 2, 100 gives 114. In these rows the probe capacity is that rounded up to a multiple of
  // 16, and there are 15 more control bytes.
  const Case cases[] = {{1, 2, 16, 31}, {7, 8, 16, 31}, {8, 9, 16, 31}, {14, 16, 16, 31}, {15, 17, 32, 47},
                        {100, 114, 128, 143}};
  for (const Case& c : cases) {
    const auto g = archive_format::geometry_for(archive_format::capacity_for(c.entries));
    EXPECT_EQ(g.capacity, c.capacity) << c.entries;
    EXPECT_EQ(g.probe_capacity, c.probe) << c.entries;
    EXPECT_EQ(g.control_count, c.controls) << c.entries;

    RootItem item = with_value("1");
    item.timestamps.emplace();
    for (std::uint64_t i = 0; i < c.entries; ++i) item.timestamps->emplace("field_" + std::to_string(i), i);
    const Bytes bytes = archive_of(item);
    EXPECT_EQ(u32_at(bytes, bytes.size() - 76 + 68), c.entries);
    EXPECT_EQ(u32_at(bytes, bytes.size() - 76 + 72), c.capacity);
    EXPECT_EQ(RootItem::convert_from_bytes(bytes), item);
  }
}

// Mixes inline and out-of-line strings, tables of several sizes, an empty key set, keys wider than
// 64 bits and a negative timestamp.
RootItem rich_record() {
  RootItem item;
  item.expiration_time = 1'900'000'000;
  item.schema = "a schema name longer than eight bytes";
  item.value = R"({"name":"caf\u00e9","n":1,"when":"2024-03-05"})";
  item.pointers.emplace();
  for (int i = 0; i < 20; ++i) {
    item.pointers->emplace("pointer_field_" + std::to_string(i),
                           std::pair{i % 2 ? "ks" : "a long keyspace name", (static_cast<Key>(1) << 100) + static_cast<Key>(i)});
  }
  item.depending_keys.emplace();
  for (int k = 0; k < 40; ++k) {
    auto& keys = (*item.depending_keys)["keyspace_" + std::to_string(k)];
    for (int i = 0; i <= k % 5; ++i) keys.insert((static_cast<Key>(k) << 64) | static_cast<Key>(i * 977));
  }
  (*item.depending_keys)["empty set"];
  item.timestamps = TimestampMap{{"when", 1'709'596'800'000'000'000}, {"a very long timestamp field", -1}};
  return item;
}

TEST(RootItemArchive, RichRecordRoundTrips) {
  const RootItem item = rich_record();
  const auto aligned = item.convert_to_bytes_zero_copy();
  ASSERT_TRUE(aligned.has_value());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned->data()) % 16, 0u);
  EXPECT_EQ(RootItem::convert_from_bytes_zero_copy(*aligned), item);
  // The byte-vector form is the same archive, and reads back from an unaligned copy.
  const Bytes bytes = archive_of(item);
  EXPECT_EQ(bytes, Bytes(aligned->data(), aligned->data() + aligned->size()));
  // The extra leading byte shifts the archive off its alignment, which the byte reader must not
  // depend on.
  Bytes shifted(bytes.size() + 1);
  std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
  EXPECT_EQ(RootItem::convert_from_bytes(std::span(shifted).subspan(1)), item);
}

// On failure ASSERT_FALSE leaves only this helper, before error() is called on a result that holds
// a record; the calling test continues.
void expect_refused(const Bytes& bytes, const char* why) {
  const auto result = RootItem::convert_from_bytes(bytes);
  ASSERT_FALSE(result.has_value()) << why;
  EXPECT_EQ(result.error().kind(), ErrorKind::ValueParsingError) << why;
}

TEST(RootItemArchive, RefusedArchives) {
  expect_refused(Bytes(75, 0), "shorter than the root");
  expect_refused(Bytes{}, "empty");
  // Two bytes in front put the root at 78 - 76 = 2.
  Bytes misaligned = archive_of(with_value("x"));
  misaligned.insert(misaligned.begin(), 0);
  misaligned.insert(misaligned.begin(), 0);
  expect_refused(misaligned, "root not at a multiple of 4");

  for (std::size_t presence : {0, 8, 28, 44, 60}) {
    Bytes bad = archive_of(with_value("x"));
    bad[presence] = 2;
    expect_refused(bad, "presence byte 2");
  }

  Bytes short_code = archive_of(with_value("x"));
  // 0x85 is the code for length 5, but text that short belongs inline, so a second encoding of it
  // is refused.
  const std::uint8_t field[] = {0x85, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(short_code.data() + 20, field, 8);
  expect_refused(short_code, "out-of-line length below 9");

  Bytes beyond = archive_of(with_value("123456789"));
  // The value field starts at 12 + 20 = 32, so -40 leads to -8, and 60 leads to 92 in an archive
  // of 88 bytes.
  put_i32(beyond, 12 + 24, -40);
  expect_refused(beyond, "text before the archive");
  put_i32(beyond, 12 + 24, 60);
  expect_refused(beyond, "text after the archive");

  Bytes not_utf8 = archive_of(with_value("12345678\xC3"));
  expect_refused(not_utf8, "not UTF-8");  // the writer does not check; the reader does
  Bytes inline_not_utf8 = archive_of(with_value("ab\xC3"));
  expect_refused(inline_not_utf8, "inline not UTF-8");

  RootItem one = with_value("1");
  one.timestamps = TimestampMap{{"a", 5}};
  Bytes full = archive_of(one);
  // The cases share one buffer, so the count is put back to 1 before the capacity changes;
  // otherwise the count could cause the last refusal.
  put_u32(full, full.size() - 76 + 68, 2);  // n = c
  expect_refused(full, "n >= c");
  put_u32(full, full.size() - 76 + 68, 0);  // n = 0 but a slot is occupied
  expect_refused(full, "count mismatch");
  put_u32(full, full.size() - 76 + 68, 1);
  put_u32(full, full.size() - 76 + 72, 0xFFFFFFFF);  // capacity far beyond the archive
  expect_refused(full, "huge capacity");

  Bytes mirror = archive_of(one);
  mirror[35] = 0x11;  // control byte 3 must repeat byte 1
  expect_refused(mirror, "broken mirror");
}

// Text is checked eight ASCII bytes at a time; a sequence that starts, breaks or ends next to such a run
// must be judged as a byte-by-byte check would.
TEST(RootItemArchive, TextIsCheckedAsUtf8AcrossRunsOfAscii) {
  // Exactly eight bytes, so whatever follows starts on a word boundary; the seven-letter literals
  // put the next byte last in its word.
  const std::string ascii = "abcdefgh";
  const std::vector<std::string> valid = {
      ascii + "\xC3\xA9" + ascii,         // two bytes between two runs
      "abcdefg\xE2\x82\xAC" + ascii,      // three bytes across a word boundary
      ascii + ascii + "\xF0\x9F\x98\x80",  // four bytes at the very end
  };
  for (const auto& text : valid) EXPECT_EQ(RootItem::convert_from_bytes(archive_of(with_value(text))), with_value(text));
  const std::vector<std::pair<std::string, const char*>> refused = {
      {ascii + "ab\xFF" + ascii, "a byte no sequence starts with"},
      {"abcdefg\xE2\x82" + ascii, "a sequence cut by ASCII"},
      {ascii + ascii + "\xED\xA0\x80", "a surrogate after two runs"},
      {ascii + "abcdefg\x80", "a lone continuation byte at the end of a word"},
  };
  for (const auto& [text, why] : refused) expect_refused(archive_of(with_value(text)), why);
}

TEST(RootItemArchive, MisorderedOrOverlappingPiecesAreRefused) {
  RootItem item = with_value("the value text");  // 14 bytes
  item.schema = "schema-text";                   // 11 bytes: schema at 0..11, value at 11..25, root at 28
  Bytes bytes = archive_of(item);
  // Texts are packed without gaps, 11 + 14 = 25, and only the root is aligned, to 28; the offsets
  // below rely on these positions.
  ASSERT_EQ(bytes.size(), 104u);
  ASSERT_EQ(RootItem::convert_from_bytes(bytes), item);

  Bytes overlap = bytes;
  put_i32(overlap, 28 + 24, 0 - (28 + 20));  // value text starts inside the schema text
  expect_refused(overlap, "overlap");

  Bytes swapped = bytes;  // the texts stay in place, but the value now claims bytes before the schema
  // Each string still reads correctly and they do not overlap: value at 0..14, schema at 14..25.
  // Order alone causes the refusal.
  std::memcpy(swapped.data(), "the value text", 14);
  std::memcpy(swapped.data() + 14, "schema-text", 11);
  put_i32(swapped, 28 + 16, 14 - (28 + 12));
  put_i32(swapped, 28 + 24, 0 - (28 + 20));
  expect_refused(swapped, "out of order");

  Bytes root_overlap = bytes;
  put_i32(root_overlap, 28 + 24, 30 - (28 + 20));  // value text inside the root
  expect_refused(root_overlap, "inside the root");
}

TEST(RootItemDirectReads, DependingKeysFromTheBytes) {
  const RootItem item = rich_record();
  const Bytes bytes = archive_of(item);
  for (const auto& [keyspace, keys] : *item.depending_keys) {
    // The vectors are compared in order, so keys must come back in the set's iteration order.
    const auto found = functions::find_depending_keys(bytes, keyspace);
    ASSERT_TRUE(found.has_value()) << keyspace;
    EXPECT_EQ(*found, std::vector<Key>(keys.begin(), keys.end())) << keyspace;
  }
  // An unknown keyspace gives an empty list, not an error, even if a stored name (keyspace_4) is
  // its prefix.
  EXPECT_EQ(functions::find_depending_keys(bytes, "missing"), std::vector<Key>{});
  EXPECT_EQ(functions::find_depending_keys(bytes, "keyspace_4x"), std::vector<Key>{});

  RootItem none = with_value("{}");
  EXPECT_EQ(functions::find_depending_keys(archive_of(none), "ks"), std::vector<Key>{});
  none.depending_keys.emplace();
  EXPECT_EQ(functions::find_depending_keys(archive_of(none), "ks"), std::vector<Key>{});
  EXPECT_FALSE(functions::find_depending_keys(Bytes(40, 0), "ks").has_value());
}

TEST(RootItemDirectReads, ExpiryReadAndChangedInPlace) {
  RootItem item = rich_record();
  Bytes bytes = archive_of(item);
  // The outer result says whether the read worked, the inner optional whether an expiry is set.
  EXPECT_EQ(functions::read_expiration_time(bytes).value(), std::optional<std::uint32_t>{1'900'000'000});

  ASSERT_TRUE(functions::set_expiration_time(bytes, 42).has_value());
  item.expiration_time = 42;
  EXPECT_EQ(RootItem::convert_from_bytes(bytes), item);

  // Clearing must also zero the stored number: a leftover 42 would differ from the zeros the
  // writer leaves for an absent field.
  ASSERT_TRUE(functions::set_expiration_time(bytes, std::nullopt).has_value());
  item.expiration_time.reset();
  EXPECT_EQ(functions::read_expiration_time(bytes).value(), std::optional<std::uint32_t>{});
  EXPECT_EQ(RootItem::convert_from_bytes(bytes), item);
  EXPECT_EQ(bytes, archive_of(item));  // exactly what the writer gives for the changed record

  Bytes tiny(10, 0);
  EXPECT_FALSE(functions::read_expiration_time(tiny).has_value());
  EXPECT_FALSE(functions::set_expiration_time(tiny, 1).has_value());
  Bytes bad = archive_of(with_value("x"));
  bad[0] = 7;
  EXPECT_FALSE(functions::set_expiration_time(bad, 1).has_value());
  EXPECT_EQ(bad[0], 7);
}

// Truncated and mutated archives are refused or rebuilt, never read out of bounds (checked by the
// sanitizers) or looped on.
TEST(RootItemArchive, DamagedArchivesNeverCrashTheReaders) {
  logging::set_sink([](logging::Level, std::string_view, std::string) {});  // thousands of refusals
  const Bytes original = archive_of(rich_record());
  auto exercise = [](const Bytes& bytes) {
    (void)RootItem::convert_from_bytes(bytes);
    (void)functions::find_depending_keys(bytes, "keyspace_7");
    (void)functions::read_expiration_time(bytes);
  };
  // The root is found from the end, so the first cut moves it onto other data, while the second
  // keeps it but removes what its offsets lead to.
  for (std::size_t cut = 0; cut < original.size(); cut += 3) {
    exercise(Bytes(original.begin(), original.begin() + cut));
    exercise(Bytes(original.begin() + cut, original.end()));
  }
  // The fixed seed repeats the same damage with the same standard library; each round changes a
  // fresh copy in up to four places.
  std::mt19937 random(1234);
  std::uniform_int_distribution<std::size_t> position(0, original.size() - 1);
  std::uniform_int_distribution<int> value(0, 255);
  for (int round = 0; round < 3000; ++round) {
    Bytes bytes = original;
    for (int flips = 1 + round % 4; flips > 0; --flips) bytes[position(random)] = static_cast<std::uint8_t>(value(random));
    exercise(bytes);
  }
  logging::set_sink(nullptr);
}

TEST(RootItemDirectReads, TextPairsOfDependingKeyRecords) {
  // Both texts inline: the 16-byte root alone.
  Bytes short_pair(16, 0xFF);
  std::memcpy(short_pair.data(), "users", 5);
  std::memcpy(short_pair.data() + 8, "author", 6);
  EXPECT_EQ(functions::archive_text_pair("users", "author"), short_pair);

  // Both out of line at 0 and 10, two zero bytes, the root at 24: offsets -24 and -22 from the strings.
  Bytes long_pair(40, 0);
  // 10 + 12 = 22 bytes of text, padded to 24. The second field is at 32, so its -22 leads to 10.
  std::memcpy(long_pair.data(), "keyspace_1a_long_field", 22);
  const std::uint8_t root[] = {0x8A, 0, 0, 0, 0xE8, 0xFF, 0xFF, 0xFF, 0x8C, 0, 0, 0, 0xEA, 0xFF, 0xFF, 0xFF};
  std::memcpy(long_pair.data() + 24, root, sizeof root);
  EXPECT_EQ(functions::archive_text_pair("keyspace_1", "a_long_field"), long_pair);

  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(functions::read_text_pair(short_pair), (Pair{"users", "author"}));
  EXPECT_EQ(functions::read_text_pair(long_pair), (Pair{"keyspace_1", "a_long_field"}));
  EXPECT_EQ(functions::read_text_pair(functions::archive_text_pair("", std::string(300, 'f')).value()),
            (Pair{"", std::string(300, 'f')}));
  // Only the low byte of the first offset changes: -24 becomes -240, which leads from 24 to -216,
  // outside the buffer.
  Bytes outside = long_pair;
  outside[28] = 0x10;  // the first text would start past the end
  // Sixteen 0xFF bytes would be two empty texts, so 15 and 18 fail by size alone: too short for
  // the root, and a root at 2.
  for (const Bytes& bad : {Bytes(15, 0xFF), Bytes(18, 0xFF), outside}) EXPECT_FALSE(functions::read_text_pair(bad));
}

}  // namespace
}  // namespace kestrova::root_item
