/*
 * Pins the byte formats of varints, optional integers, IVec and Meta against literal encodings,
 * and checks the value semantics of IVec and Arc. Most encoding tests write a value through an
 * Output over a buffer sized beforehand, compare the bytes, then decode them through an Input that
 * moves forward as it is read. Varints come first because the optional, IVec and Meta cases build
 * on them for their lengths and numbers. Decoding failures are expected as error results, so
 * truncated or damaged bytes must neither crash nor read past the end. The tests share no state,
 * and the random one uses a fixed seed, so a failure repeats.
 */
#include "vask/serialization.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_set>

#include "tests/unit/vask/support/support.hpp"
#include "vask/arc.hpp"
#include "vask/meta.hpp"

namespace vask::serialization {
namespace {

using testing::bytes_of;

// A value paired with its only acceptable written form; the reader also takes longer forms.
struct VarintCase {
  std::uint64_t value;
  std::vector<std::uint8_t> bytes;
};

TEST(Varint, ShortestFormGoldenBytes) {
  // The cases sit on both sides of the points where the encoding grows. Up to 240 the byte is the
  // value itself. From 241 to 2287 the excess over 240 is split over two bytes: 2287 - 240 = 2047
  // = 0x07ff, giving 0xf1 + 7 = 0xf8, then 0xff. From 2288 to 67823, 0xf9 is followed by the
  // excess over 2288, high byte first. From 67824 on, the first byte gives the width (0xfa means
  // three bytes, 0xff eight) and the plain value follows, low byte first.
  const std::vector<VarintCase> cases = {
      {0, bytes_of({0x00})},
      {240, bytes_of({0xf0})},
      {241, bytes_of({0xf1, 0x01})},
      {2287, bytes_of({0xf8, 0xff})},
      {2288, bytes_of({0xf9, 0x00, 0x00})},
      {67823, bytes_of({0xf9, 0xff, 0xff})},
      {67824, bytes_of({0xfa, 0xf0, 0x08, 0x01})},
      {(1ULL << 24) - 1, bytes_of({0xfa, 0xff, 0xff, 0xff})},
      {1ULL << 24, bytes_of({0xfb, 0x00, 0x00, 0x00, 0x01})},
      {1ULL << 32, bytes_of({0xfc, 0x00, 0x00, 0x00, 0x00, 0x01})},
      {(1ULL << 56) - 1, bytes_of({0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {1ULL << 56, bytes_of({0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01})},
      {~0ULL, bytes_of({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(varint_size(c.value), c.bytes.size());
    EXPECT_EQ(serialize(c.value), c.bytes);
    Input in(c.bytes);
    EXPECT_EQ(read_varint(in).value(), c.value);
    // The reader must consume exactly its own bytes, since the next field of a record starts right
    // behind them.
    EXPECT_TRUE(in.empty());
    // Every strict prefix is short input: an error, never a read past the end.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      Input cut(c.bytes.data(), n);
      EXPECT_FALSE(read_varint(cut).has_value());
    }
  }
}

TEST(Varint, LongerFormsAreAccepted) {
  // The reader goes by the first byte alone: 0xfa with 5 in three bytes still yields 5, and 0xf1
  // 0x00 yields 240 + 0.
  const std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>> cases = {
      {bytes_of({0xfa, 0x05, 0x00, 0x00}), 5},
      {bytes_of({0xf1, 0x00}), 240},
      {bytes_of({0xf9, 0x00, 0x05}), 2293},
      {bytes_of({0xff, 0x07, 0, 0, 0, 0, 0, 0, 0}), 7},
  };
  for (const auto& [bytes, value] : cases) {
    Input in(bytes);
    EXPECT_EQ(read_varint(in).value(), value);
  }
}

TEST(Varint, EmptyInputIsCorruptionWithoutPosition) {
  Input in;
  const auto result = read_varint(in);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Read corrupted data at file offset None backtrace ()");
}

TEST(Optionals, GoldenBytes) {
  std::vector<std::uint8_t> buffer(2);
  // Nothing is stored as 0 and a value v as the varint of v + 1, so 239 still fits in one byte
  // (0xf0) while 240 becomes 241 and takes two.
  const auto opt_u64 = [&](std::optional<std::uint64_t> v) {
    buffer.assign(opt_u64_size(v), 0);
    Output out(buffer);
    write_opt_u64(v, out);
    Input in(buffer);
    EXPECT_EQ(read_opt_u64(in).value(), v);
    return buffer;
  };
  EXPECT_EQ(opt_u64(std::nullopt), bytes_of({0x00}));
  EXPECT_EQ(opt_u64(0), bytes_of({0x01}));
  EXPECT_EQ(opt_u64(239), bytes_of({0xf0}));
  EXPECT_EQ(opt_u64(240), bytes_of({0xf1, 0x01}));

  // The signed form has a fixed width of eight bytes, low byte first. Zero means nothing, so the
  // value 0 is stored as 1, while -1 keeps its two's complement bits.
  const auto opt_i64 = [&](std::optional<std::int64_t> v) {
    buffer.assign(kOptI64Size, 0);
    Output out(buffer);
    write_opt_i64(v, out);
    Input in(buffer);
    EXPECT_EQ(read_opt_i64(in).value(), v);
    return buffer;
  };
  EXPECT_EQ(opt_i64(std::nullopt), bytes_of({0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(opt_i64(0), bytes_of({1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(opt_i64(-1), bytes_of({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  // The buffer still holds the eight bytes of -1 from the last call; one byte less must be
  // refused.
  Input short_input(buffer.data(), 7);
  EXPECT_FALSE(read_opt_i64(short_input).has_value());
}

TEST(IVecEncoding, InlineUpTo22BytesSharedBeyond) {
  const std::vector<std::uint8_t> bytes22(22, 7);
  const std::vector<std::uint8_t> bytes23(23, 7);
  EXPECT_TRUE(IVec(bytes22).is_inline());
  EXPECT_FALSE(IVec(bytes23).is_inline());

  const auto encoded = serialize(IVec(bytes23));
  // One length byte plus 23 bytes of content.
  ASSERT_EQ(encoded.size(), 24u);
  EXPECT_EQ(encoded[0], 23);
  Input in(encoded);
  const IVec decoded = read_ivec(in).value();
  EXPECT_FALSE(decoded.is_inline());
  EXPECT_EQ(decoded, IVec(bytes23));
  EXPECT_EQ(serialize(IVec()), bytes_of({0x00}));
}

TEST(IVecEncoding, EveryShortLengthRoundTripsInAnExactBuffer) {
  // Short strings take a fixed-size copy path; it must neither drop nor spill a byte at any length.
  for (std::size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    // One guard byte lies beyond the range given to the Output. The content runs from 0xA0 to at
    // most 0xC7, so a spilled content byte cannot pass for 0xEE.
    std::vector<std::uint8_t> buffer(bytes_size(n) + 1, 0xEE);
    Output out(buffer.data(), bytes_size(n));
    write_bytes(bytes, out);
    // An Output is empty once its room is used up, so this shows that bytes_size matches what was
    // written.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(buffer[0], n);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 1, buffer.end() - 1), bytes);
    EXPECT_EQ(buffer.back(), 0xEE);
    Input in(buffer.data(), bytes_size(n));
    EXPECT_EQ(read_ivec(in).value(), IVec(bytes));
  }
}

TEST(IVecValue, OrderMatchesByteWiseComparisonAcrossWordBoundaries) {
  // Keys are compared eight bytes at a time: a difference at any position, high bytes and proper
  // prefixes must order as a byte-by-byte comparison does.
  const auto reference = [](const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end())) return std::strong_ordering::less;
    if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end())) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
  };
  // Lengths up to 20 cover no full word, one, and two with a tail of four bytes.
  for (std::size_t n = 0; n <= 20; ++n) {
    std::vector<std::uint8_t> base(n);
    for (std::size_t i = 0; i < n; ++i) base[i] = static_cast<std::uint8_t>(i * 37);
    // Besides an equal copy, the half-length prefix and the base with a zero appended test that
    // length decides when the common bytes agree, even if the extra byte is zero.
    std::vector<std::vector<std::uint8_t>> others = {base, std::vector<std::uint8_t>(base.begin(), base.begin() + n / 2)};
    others.push_back(base);
    others.back().push_back(0);
    for (std::size_t at = 0; at < n; ++at) {
      // Adding 0x80 flips the top bit, which a signed byte comparison would order the wrong way
      // round.
      for (const std::uint8_t delta : {1, 0x80}) {
        others.push_back(base);
        others.back()[at] = static_cast<std::uint8_t>(others.back()[at] + delta);
      }
    }
    for (const auto& other : others) {
      SCOPED_TRACE(::testing::PrintToString(base) + " vs " + ::testing::PrintToString(other));
      EXPECT_EQ(compare_bytes(base, other), reference(base, other));
      EXPECT_EQ(compare_bytes(other, base), reference(other, base));
    }
  }
}

TEST(IVecEncoding, StatedLengthBeyondInputIsRefused) {
  // A length of 2^32 with only two bytes behind it must not allocate or read.
  const auto bytes = bytes_of({0xfc, 0x00, 0x00, 0x00, 0x00, 0x01, 0xaa, 0xbb});
  Input in(bytes);
  EXPECT_FALSE(read_ivec(in).has_value());
  const auto encoded = serialize(IVec(std::string_view("hello")));
  // "hello" encodes to six bytes. The cut at 0 lacks the length, and the cuts at 1 to 5 have a
  // length of 5 with too few bytes behind it.
  for (std::size_t n = 0; n < encoded.size(); ++n) {
    Input cut(encoded.data(), n);
    EXPECT_FALSE(read_ivec(cut).has_value()) << n;
  }
}

TEST(IVecValue, FormsAreEqualHashAlikeAndOrderByBytes) {
  const std::string long_text = "0123456789abcdefghijklmnopqrstuvwxyz";
  const IVec shared{std::string_view(long_text)};
  // Bytes 10 to 14 of the text are "abcde". The window stays a view into the shared block although
  // five bytes would fit inline, so equality and hashing must depend on content, not on form.
  const IVec window = shared.subslice(10, 5);
  const IVec inline_form{std::string_view("abcde")};
  const IVec shared_form{std::string_view("abcde")};
  EXPECT_TRUE(window.is_subslice());
  EXPECT_EQ(window, inline_form);
  EXPECT_EQ(std::hash<IVec>{}(window), std::hash<IVec>{}(inline_form));
  EXPECT_EQ(window <=> inline_form, std::strong_ordering::equal);
  EXPECT_EQ(shared_form, inline_form);

  const IVec ab{std::string_view("ab")};
  EXPECT_LT(ab, IVec(std::string_view("abc")));
  EXPECT_GT(ab, IVec(std::string_view("aa")));
  // Bytes compare as unsigned; as signed chars, 0xff would be -1 and come first.
  EXPECT_LT(IVec(std::string_view("\x01")), IVec(std::string_view("\xff")));
  EXPECT_EQ(IVec(bytes_of({1, 2, 3})).debug(), "[1, 2, 3]");

  // A map keyed by IVec is searched with a plain byte view.
  std::unordered_set<IVec, IVecHash, IVecEqual> names{shared};
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(long_text.data()), long_text.size());
  // This finds the entry only if IVecHash and IVecEqual treat the view exactly as they treat the
  // stored IVec.
  EXPECT_TRUE(names.find(view) != names.end());
}

TEST(IVecValue, CopiesShareTheBlockAndOutliveTheOriginal) {
  // A hundred bytes are over the inline limit, so the copy and the window depend on the block
  // staying alive after the reset below.
  std::optional<IVec> original{IVec(std::vector<std::uint8_t>(100, 9))};
  const IVec copy = *original;
  const IVec window = original->subslice(90, 10);
  original.reset();
  EXPECT_EQ(copy.size(), 100u);
  EXPECT_EQ(window, IVec(std::vector<std::uint8_t>(10, 9)));
}

TEST(ArcPointer, MakeMutCopiesOnlyWhenShared) {
  auto first = Arc<std::vector<int>>::make(3, 1);
  EXPECT_NE(first.get_mut(), nullptr);
  auto second = first;
  EXPECT_EQ(first.use_count(), 2u);
  EXPECT_EQ(first.get_mut(), nullptr);
  // With two owners, make_mut gives `second` a vector of its own before the push. `first` keeps
  // its three elements and is the sole owner again.
  second.make_mut().push_back(5);
  EXPECT_FALSE(first.ptr_eq(second));
  EXPECT_EQ(first->size(), 3u);
  EXPECT_EQ(second->size(), 4u);
  EXPECT_EQ(first.use_count(), 1u);
}

TEST(MetaRecord, GoldenBytesAndRoundTrip) {
  Meta meta;
  // Inserted as b, then a, but the encoding must come out in key order. Each entry is a
  // length-prefixed key followed by a varint: 300 - 240 = 60 gives 0xf1 0x3c.
  meta.inner[IVec(std::string_view("b"))] = 300;
  meta.inner[IVec(std::string_view("a"))] = 2;
  const auto bytes = serialize(meta);
  EXPECT_EQ(bytes, bytes_of({0x01, 'a', 0x02, 0x01, 'b', 0xf1, 0x3c}));
  EXPECT_EQ(meta.serialized_size(), bytes.size());
  Input in(bytes);
  EXPECT_EQ(Meta::deserialize(in).value(), meta);
  EXPECT_EQ(meta.debug(), "Meta { inner: {[97]: 2, [98]: 300} }");

  // No bytes at all are a valid empty Meta, unlike for a varint, where they are an error.
  Input empty;
  EXPECT_TRUE(Meta::deserialize(empty).value().inner.empty());
  EXPECT_TRUE(serialize(Meta{}).empty());
  // Cut inside an entry.
  for (const std::size_t n : {1, 2, 4, 5, 6}) {
    // Length 3 is left out of the list because those bytes are the complete encoding of a Meta
    // holding only "a".
    Input cut(bytes.data(), n);
    EXPECT_FALSE(Meta::deserialize(cut).has_value()) << n;
  }
}

TEST(ConsumeSequenceReader, StopsAfterTheFirstError) {
  const auto bytes = bytes_of({0x01, 0x02, 0xfa, 0x01});
  ConsumeSequence<std::uint64_t> sequence{Input(bytes)};
  EXPECT_EQ(sequence.next()->value(), 1u);
  EXPECT_EQ(sequence.next()->value(), 2u);
  // 0xfa announces three more bytes but only one is left. The error is handed out once as an
  // element, and after it the sequence reports its end instead of trying again.
  const auto failure = sequence.next();
  ASSERT_TRUE(failure.has_value());
  EXPECT_FALSE(failure->has_value());
  EXPECT_FALSE(sequence.next().has_value());
}

TEST(DecoderFuzz, RandomMutationsNeverCrash) {
  Meta meta;
  // Key lengths from 0 to 57 cover inline and shared IVecs, and the values range from a one-byte
  // varint to one with four bytes after the first.
  for (int i = 0; i < 20; ++i) meta.inner[IVec(std::vector<std::uint8_t>(i * 3, static_cast<std::uint8_t>(i)))] = i * 1000003ULL;
  const auto valid = serialize(meta);
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    auto bytes = valid;
    const int flips = 1 + static_cast<int>(random() % 4);
    // Up to four bytes are overwritten, then the result is cut to a random length from zero to
    // full, so damaged lengths and short input occur together.
    for (int f = 0; f < flips; ++f) bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
    bytes.resize(random() % (bytes.size() + 1));
    Input in(bytes);
    (void)Meta::deserialize(in);
    // Each decoder needs its own Input, as the one before has already moved through the bytes. The
    // results are discarded: damaged bytes may still decode, so only returning normally counts.
    Input in2(bytes);
    (void)read_ivec(in2);
    Input in3(bytes);
    (void)read_opt_u64(in3);
  }
}

}  // namespace
}  // namespace vask::serialization
