/*
 * Reads JSON text in place as a pull reader: the caller asks for the value it expects at pos_ and
 * gets it, or an Error with line and column. A container is opened with a begin call, walked key
 * by key or element by element with each value read or skipped, and closed with the matching end
 * call; finish then checks that nothing but whitespace is left. After a key, pending_colon_ stays
 * set until the next value call takes the colon through prepare_value. depth_ counts open
 * containers and indexes first_, which tells whether a comma is due. Strings come back as views of
 * text_ or, once an escape was decoded, of scratch_, which a later string may overwrite.
 */
#include "kestrova_external_utils/json/text_cursor.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include "kestrova_external_utils/json/string_scan.hpp"

namespace kestrova::json {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

using string_scan::needs_attention;

// The length of the well-formed UTF-8 sequence that starts with a byte above 0x7F; 0 when it is not
// well-formed (overlong forms, surrogates and code points above U+10FFFF included); -1 when the text
// ends inside a sequence that was well-formed so far.
int utf8_length(const unsigned char* p, std::size_t avail) {
  // Needs avail to be at least 1. The lead byte fixes the length and, for four lead values, a
  // narrower range for the second byte; that range is what keeps out overlong forms, surrogates
  // and values that are too large.
  const unsigned c = p[0];
  int len;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only encode code points below 0x80, which have a
  // one-byte form.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c == 0xE0) {
    // After 0xE0 a second byte below 0xA0 would encode a code point under U+0800, which fits in
    // two bytes.
    len = 3, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    len = 3;
  } else if (c == 0xED) {
    // 0xED 0xA0 would be U+D800, the first surrogate, so the second byte stops at 0x9F.
    len = 3, hi = 0x9F;
  } else if (c == 0xF0) {
    // After 0xF0 a second byte below 0x90 would encode a code point under U+10000, which fits in
    // three bytes.
    len = 4, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    len = 4;
  } else if (c == 0xF4) {
    // 0xF4 0x90 would be U+110000, one past the last code point, so the second byte stops at 0x8F.
    len = 4, hi = 0x8F;
  } else {
    return 0;
  }
  // Each byte is checked before the end of text is tested for the one after it, so a wrong second
  // byte gives 0 even when the third is absent; -1 is left for text that merely stops early.
  if (avail < 2) return -1;
  if (p[1] < lo || p[1] > hi) return 0;
  for (int k = 2; k < len; ++k) {
    if (avail <= static_cast<std::size_t>(k)) return -1;
    if ((p[k] & 0xC0) != 0x80) return 0;
  }
  return len;
}

// Gives -1 for a character that is not a hex digit; callers must test the sign before trusting the
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the code point in the shortest UTF-8 form. It does not check for surrogates or the upper
// limit: parse_unicode_escape passes neither. For U+00E9 the two-byte branch gives 0xC0 | 3 = 0xC3
// and 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a decimal literal whose conversion left the double range is too large (rather than too small):
// the decimal exponent of its first significant digit is not negative.
bool magnitude_overflows(std::string_view literal) {
  // The literal must be one that scan_number accepted: it is not empty, and an exponent mark is
  // followed by at least one digit, so the indexing below stays in range.
  std::size_t i = literal.front() == '-' ? 1 : 0;
  long long leading = 0;  // exponent of the first significant digit, before the explicit exponent
  bool found = false;
  long long int_digits = 0;
  for (; i < literal.size() && is_digit(literal[i]); ++i) {
    if (found || literal[i] != '0') {
      found = true;
      ++int_digits;
    }
  }
  if (found) {
    // 250 has three integer digits, so its first digit stands at exponent 2.
    leading = int_digits - 1;
  } else if (i < literal.size() && literal[i] == '.') {
    long long zeros = 0;
    for (++i; i < literal.size() && literal[i] == '0'; ++i) ++zeros;
    // 0.05 has one zero after the point, so its first significant digit stands at exponent -2.
    leading = -(zeros + 1);
  }
  while (i < literal.size() && literal[i] != 'e' && literal[i] != 'E') ++i;
  long long exp = 0;
  if (i < literal.size()) {
    ++i;
    const bool negative = literal[i] == '-';
    if (literal[i] == '+' || literal[i] == '-') ++i;
    for (; i < literal.size(); ++i) {
      // The cap keeps exp from overflowing on an exponent with very many digits; a billion is
      // already far outside the range of a double.
      exp = std::min<long long>(exp * 10 + (literal[i] - '0'), 1'000'000'000LL);
    }
    if (negative) exp = -exp;
  }
  // 1e400 gives 0 + 400 and counts as too large; 0.05e-400 gives -2 - 400 and counts as too small.
  return leading + exp >= 0;
}

}  // namespace

Error TextCursor::error_at(std::size_t consumed, std::string message) const {
  Error err{std::move(message), 1, 0};
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text_[i] == '\n') {
      ++err.line;
      err.column = 0;
    } else {
      ++err.column;
    }
  }
  return err;
}

// For a byte that was looked at but not consumed: the position counts that byte as well, so the
// column points at it. At the end of the text there is no such byte, hence the cap.
Error TextCursor::peek_error(std::string message) const {
  return error_at(std::min(pos_ + 1, text_.size()), std::move(message));
}

// Brings pos_ to the first byte of the next value. The flag is cleared when the colon is handled,
// so a second call in a row does nothing more; peek_kind, read_raw and invalid_type rely on this
// when another value call precedes or follows them.
Status TextCursor::prepare_value() {
  if (pending_colon_) {
    pending_colon_ = false;
    skip_whitespace();
    if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing an object"));
    if (text_[pos_] != ':') return std::unexpected(peek_error("expected `:`"));
    ++pos_;
  }
  skip_whitespace();
  return {};
}

// Callers run this before they step over the bracket, so the limit error points at the bracket
// itself. depth_ never passes kMaxDepth, which bounds both the index into first_ and the frames of
// walk_value.
Status TextCursor::open_level() {
  if (depth_ >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
  ++depth_;
  return {};
}

// Matches the remainder of null, true or false; the caller has already consumed the first letter.
// What follows the word is not looked at here but by whichever call comes next.
Status TextCursor::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    // The byte is consumed even when it differs, so the error position includes it.
    if (text_[pos_++] != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

// Checks the JSON number grammar without converting anything. pos_ must be at a minus sign or a
// digit. On success `begin` is the start, pos_ is just past the last byte, and `integral` is true
// when there is neither a fraction nor an exponent; -0 and 10 are integral, 1.0 and 1e2 are not.
Status TextCursor::scan_number(std::size_t& begin, bool& integral) {
  const char* const base = text_.data();
  const std::size_t n = text_.size();
  std::size_t i = pos_;
  begin = i;
  integral = true;
  // pos_ is moved before error() is called, since that call is given no position of its own.
  auto fail_at = [&](std::size_t consumed, const char* message) {
    pos_ = consumed;
    return std::unexpected(error(message));
  };
  if (base[i] == '-') {
    ++i;
    if (i >= n) return fail_at(n, "EOF while parsing a value");
    if (!is_digit(base[i])) return fail_at(i + 1, "invalid number");
  }
  if (base[i] == '0') {
    ++i;
    // JSON allows no leading zeros: 012 fails at the 1, while 0 and 0.5 go on.
    if (i < n && is_digit(base[i])) return fail_at(i + 1, "invalid number");
  } else {
    while (i < n && is_digit(base[i])) ++i;
  }
  if (i < n && base[i] == '.') {
    integral = false;
    ++i;
    if (i >= n) return fail_at(n, "EOF while parsing a value");
    if (!is_digit(base[i])) return fail_at(i + 1, "invalid number");
    while (i < n && is_digit(base[i])) ++i;
  }
  if (i < n && (base[i] == 'e' || base[i] == 'E')) {
    integral = false;
    ++i;
    if (i < n && (base[i] == '+' || base[i] == '-')) ++i;
    if (i >= n) return fail_at(n, "EOF while parsing a value");
    if (!is_digit(base[i])) return fail_at(i + 1, "invalid number");
    while (i < n && is_digit(base[i])) ++i;
  }
  pos_ = i;
  return {};
}

// Keeps integers exact where 64 bits allow: non-negative ones as Unsigned, negative ones down to
// -2^63 as Signed. Everything else becomes a double, including integers that do not fit, so
// 18446744073709551616 (2^64) comes out as Float.
Result<TextCursor::Number> TextCursor::parse_number() {
  std::size_t begin = 0;
  bool integral = false;
  if (auto status = scan_number(begin, integral); !status) return std::unexpected(std::move(status.error()));
  const char* first = text_.data() + begin;
  const char* last = text_.data() + pos_;
  const bool negative = *first == '-';
  Number number{};
  if (integral) {
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (const char* p = first + (negative ? 1 : 0); p != last; ++p) {
      // The builtins report whether the exact result fits in 64 bits; on overflow the partial
      // magnitude is dropped and the literal is converted again as a double.
      if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
          __builtin_add_overflow(magnitude, static_cast<unsigned>(*p - '0'), &magnitude)) {
        overflow = true;
        break;
      }
    }
    if (!overflow && !negative) {
      number.type = Number::Type::Unsigned;
      number.u = magnitude;
      return number;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    // "-0" has no integer form with a sign; it reads as the double negative zero.
    if (!overflow && magnitude != 0 && magnitude <= kMinMagnitude) {
      number.type = Number::Type::Signed;
      // 2^63 has no positive int64 form, so the lowest value cannot be made by negating and is
      // returned directly.
      number.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(magnitude);
      return number;
    }
  }
  number.type = Number::Type::Float;
  const auto [ptr, ec] = std::from_chars(first, last, number.f);
  // from_chars uses the same error for results that are too large and too small and leaves
  // number.f unset in both cases. Too large is an error; too small becomes a zero that keeps its
  // sign, so -1e-400 reads as -0.0.
  if (ec == std::errc::result_out_of_range) {
    if (magnitude_overflows(std::string_view(first, last - first))) {
      return std::unexpected(error("number out of range"));
    }
    number.f = negative ? -0.0 : 0.0;
  }
  return number;
}

// On entry `i` is just past the `u`; on success it is past the last hex digit of the escape, or of
// the second escape of a surrogate pair, and the code point has been appended to scratch_. On
// failure pos_ is set to where the error is reported.
Status TextCursor::parse_unicode_escape(std::size_t& i) {
  const char* const base = text_.data();
  const std::size_t n = text_.size();
  auto hex4 = [&](std::uint32_t& unit) -> Status {
    if (i + 4 > n) {
      pos_ = n;
      return std::unexpected(error("EOF while parsing a string"));
    }
    unit = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const int v = hex_value(base[i + k]);
      // All four digits are taken before a bad one is reported, so the error lies after the group.
      // The mask turns a -1 into harmless bits, as `unit` is not used once `ok` is false.
      ok = ok && v >= 0;
      unit = unit << 4 | static_cast<std::uint32_t>(v & 0xF);
    }
    i += 4;
    if (!ok) {
      pos_ = i;
      return std::unexpected(error("invalid escape"));
    }
    return {};
  };
  auto fail_at = [&](std::size_t consumed, const char* message) -> Status {
    pos_ = consumed;
    return std::unexpected(error(message));
  };
  std::uint32_t lead = 0;
  if (auto status = hex4(lead); !status) return status;
  if (lead >= 0xDC00 && lead <= 0xDFFF) return fail_at(i, "lone leading surrogate in hex escape");
  if (lead < 0xD800 || lead > 0xDBFF) {
    append_utf8(scratch_, lead);
    return {};
  }
  // A leading surrogate must be followed at once by an escaped trailing one.
  if (i >= n) return fail_at(n, "EOF while parsing a string");
  if (base[i] != '\\') return fail_at(i + 1, "unexpected end of hex escape");
  ++i;
  if (i >= n) return fail_at(n, "EOF while parsing a string");
  if (base[i] != 'u') return fail_at(i + 1, "unexpected end of hex escape");
  ++i;
  std::uint32_t trail = 0;
  if (auto status = hex4(trail); !status) return status;
  if (trail < 0xDC00 || trail > 0xDFFF) return fail_at(i, "lone leading surrogate in hex escape");
  // Each half carries ten bits. For D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  append_utf8(scratch_, 0x10000 + ((lead - 0xD800) << 10) + (trail - 0xDC00));
  return {};
}

// pos_ must be just past the opening quote; on success it is just past the closing one. A string
// without escapes is returned as a view of text_ with no copy. At the first escape it switches to
// scratch_: the plain bytes before each escape are appended as one run, then the decoded
// character. For a\nb the appended pieces are a, a newline and b.
Result<std::string_view> TextCursor::parse_string() {
  const char* const base = text_.data();
  const std::size_t n = text_.size();
  std::size_t i = pos_;
  std::size_t run = i;  // start of the bytes not yet copied to scratch_
  bool copying = false;
  auto fail_at = [&](std::size_t consumed, const char* message) {
    pos_ = consumed;
    return std::unexpected(error(message));
  };
  for (;;) {
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, base + i, 8);
      // The byte order of the word does not matter here, as this only asks whether some byte needs
      // a closer look; the byte loop below finds which one, and also covers the last few bytes of
      // the text.
      if (needs_attention(word)) break;
      i += 8;
    }
    while (i < n) {
      const auto c = static_cast<unsigned char>(base[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i;
    }
    if (i >= n) return fail_at(n, "EOF while parsing a string");
    const auto c = static_cast<unsigned char>(base[i]);
    if (c == '"') {
      pos_ = i + 1;
      if (!copying) return std::string_view(base + run, i - run);
      scratch_.append(base + run, i - run);
      return std::string_view(scratch_);
    }
    if (c >= 0x80) {
      const int len = utf8_length(reinterpret_cast<const unsigned char*>(base + i), n - i);
      if (len < 0) return fail_at(n, "EOF while parsing a string");
      if (len == 0) return fail_at(i + 1, "invalid unicode code point");
      // A valid multi-byte sequence stays part of the current run; only escapes break a run.
      i += static_cast<std::size_t>(len);
      continue;
    }
    if (c < 0x20) return fail_at(i + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    // A backslash: from here on the string is decoded into scratch_.
    if (!copying) {
      // Clearing here ends the life of an earlier view into scratch_, so callers must use or copy
      // such a view before they read another string.
      scratch_.clear();
      copying = true;
    }
    scratch_.append(base + run, i - run);
    if (i + 1 >= n) return fail_at(n, "EOF while parsing a string");
    const char escape = base[i + 1];
    i += 2;
    switch (escape) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u':
        if (auto status = parse_unicode_escape(i); !status) return std::unexpected(std::move(status.error()));
        break;
      default:
        return fail_at(i, "invalid escape");
    }
    // `i` is now past the whole escape, including the digits parse_unicode_escape took through its
    // reference, so the next run starts with unread text.
    run = i;
  }
}

// Judges by the first byte and does not consume it, though a pending colon and whitespace are
// taken. A misspelt word such as nul still gives Kind::Null; the error comes when the value is
// read.
Result<Kind> TextCursor::peek_kind() {
  if (auto status = prepare_value(); !status) return std::unexpected(std::move(status.error()));
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
  switch (text_[pos_]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    case '-':
    case '0' ... '9': return Kind::Number;
    default: return std::unexpected(peek_error("expected value"));
  }
}

// Builds the error for a value of the wrong kind. Scalars are parsed in full, so the message can
// describe them and a syntax error inside one is reported in place of the type mismatch. Arrays
// and objects are described from the opening bracket alone, which is not consumed.
Error TextCursor::invalid_type(std::string_view expected) {
  if (auto status = prepare_value(); !status) return std::move(status.error());
  if (pos_ >= text_.size()) return peek_error("EOF while parsing a value");
  std::string found;
  switch (text_[pos_]) {
    case 'n':
      ++pos_;
      if (auto status = parse_ident("ull"); !status) return std::move(status.error());
      found = describe_null();
      break;
    case 't':
    case 'f': {
      const bool value = text_[pos_++] == 't';
      if (auto status = parse_ident(value ? "rue" : "alse"); !status) return std::move(status.error());
      found = describe_bool(value);
      break;
    }
    case '"': {
      ++pos_;
      auto text = parse_string();
      if (!text) return std::move(text.error());
      found = describe_string(*text);
      break;
    }
    case '-':
    case '0' ... '9': {
      auto number = parse_number();
      if (!number) return std::move(number.error());
      switch (number->type) {
        case Number::Type::Unsigned: found = describe_unsigned(number->u); break;
        case Number::Type::Signed: found = describe_signed(number->i); break;
        case Number::Type::Float: found = describe_float(number->f); break;
      }
      break;
    }
    case '[': found = describe_sequence(); break;
    case '{': found = describe_map(); break;
    default: return peek_error("expected value");
  }
  return error(invalid_type_message(found, expected));
}

Result<bool> TextCursor::read_bool_in_full(std::string_view expected) {
  if (auto status = prepare_value(); !status) return std::unexpected(std::move(status.error()));
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
  const char c = text_[pos_];
  if (c != 't' && c != 'f') return std::unexpected(invalid_type(expected));
  ++pos_;
  if (auto status = parse_ident(c == 't' ? "rue" : "alse"); !status) return std::unexpected(std::move(status.error()));
  return c == 't';
}

// The view may point into scratch_, so it holds only until a later string with an escape is read;
// read_string makes a copy for longer use.
Result<std::string_view> TextCursor::read_string_view_in_full(std::string_view expected) {
  if (auto status = prepare_value(); !status) return std::unexpected(std::move(status.error()));
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
  if (text_[pos_] != '"') return std::unexpected(invalid_type(expected));
  ++pos_;
  return parse_string();
}

Result<std::string> TextCursor::read_string(std::string_view expected) {
  auto text = read_string_view(expected);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

// Shared first step of the numeric reads: it settles that the value is a number, and the callers
// then check range and kind.
Result<TextCursor::Number> TextCursor::read_number_value(std::string_view expected) {
  if (auto status = prepare_value(); !status) return std::unexpected(std::move(status.error()));
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
  const char c = text_[pos_];
  if (c != '-' && !is_digit(c)) return std::unexpected(invalid_type(expected));
  return parse_number();
}

Result<std::uint64_t> TextCursor::read_u64(std::string_view expected) { return read_unsigned<std::uint64_t>(expected); }
Result<std::uint32_t> TextCursor::read_u32(std::string_view expected) { return read_unsigned<std::uint32_t>(expected); }
Result<std::uint16_t> TextCursor::read_u16(std::string_view expected) { return read_unsigned<std::uint16_t>(expected); }
Result<std::uint8_t> TextCursor::read_u8(std::string_view expected) { return read_unsigned<std::uint8_t>(expected); }

// A number of the right form but outside T is an invalid value; one held as a double is an invalid
// type. For read_u8, 300 and -1 give the former and 1.0 the latter. Integers from 2^64 up also
// give the latter, because parse_number holds them as Float.
template <typename T>
Result<T> TextCursor::read_unsigned(std::string_view expected) {
  auto number = read_number_value(expected);
  if (!number) return std::unexpected(std::move(number.error()));
  switch (number->type) {
    case Number::Type::Unsigned:
      if (number->u > std::numeric_limits<T>::max()) {
        return std::unexpected(error(invalid_value_message(describe_unsigned(number->u), expected)));
      }
      return static_cast<T>(number->u);
    case Number::Type::Signed:
      return std::unexpected(error(invalid_value_message(describe_signed(number->i), expected)));
    case Number::Type::Float:
      break;
  }
  return std::unexpected(error(invalid_type_message(describe_float(number->f), expected)));
}

// 9223372036854775808 is still Unsigned and so an invalid value, while -9223372036854775809 has
// already become a Float and is reported as an invalid type.
Result<std::int64_t> TextCursor::read_i64(std::string_view expected) {
  auto number = read_number_value(expected);
  if (!number) return std::unexpected(std::move(number.error()));
  switch (number->type) {
    case Number::Type::Unsigned:
      if (number->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(error(invalid_value_message(describe_unsigned(number->u), expected)));
      }
      return static_cast<std::int64_t>(number->u);
    case Number::Type::Signed:
      return number->i;
    case Number::Type::Float:
      break;
  }
  return std::unexpected(error(invalid_type_message(describe_float(number->f), expected)));
}

// Accepts every kind of number. Integers beyond 2^53 in magnitude may be rounded by the
// conversion.
Result<double> TextCursor::read_f64(std::string_view expected) {
  auto number = read_number_value(expected);
  if (!number) return std::unexpected(std::move(number.error()));
  switch (number->type) {
    case Number::Type::Unsigned: return static_cast<double>(number->u);
    case Number::Type::Signed: return static_cast<double>(number->i);
    case Number::Type::Float: break;
  }
  return number->f;
}

// False means the value is still unread and the caller must go on to read it; the colon before it
// is already taken. At the end of the text it also returns false, leaving that error to the next
// read. A value that starts with n but is not null is an error, not false.
Result<bool> TextCursor::read_null_if_present_in_full() {
  if (auto status = prepare_value(); !status) return std::unexpected(std::move(status.error()));
  if (pos_ >= text_.size() || text_[pos_] != 'n') return false;
  ++pos_;
  if (auto status = parse_ident("ull"); !status) return std::unexpected(std::move(status.error()));
  return true;
}

Status TextCursor::begin_object(std::string_view expected) {
  if (auto status = prepare_value(); !status) return status;
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
  if (text_[pos_] != '{') return std::unexpected(invalid_type(expected));
  if (auto status = open_level(); !status) return status;
  ++pos_;
  // Set after open_level has raised depth_, so the mark belongs to the new level and the enclosing
  // level keeps its own.
  first_[depth_] = true;
  return {};
}

// Gives nullopt at the closing brace without consuming it; end_object does that. After a key its
// value must be read or skipped before the next call, because the pending colon is taken only by a
// value call. The key may be a view of scratch_, so use it before reading a value that could
// overwrite it.
Result<std::optional<std::string_view>> TextCursor::next_key_in_full() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing an object"));
  char c = text_[pos_];
  if (c == '}') return std::nullopt;
  // The first key takes no comma before it. A leading comma lands in the key check below and fails
  // there.
  if (first_[depth_]) {
    first_[depth_] = false;
  } else if (c == ',') {
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
    c = text_[pos_];
    if (c == '}') return std::unexpected(peek_error("trailing comma"));
  } else {
    return std::unexpected(peek_error("expected `,` or `}`"));
  }
  if (c != '"') return std::unexpected(peek_error("key must be a string"));
  ++pos_;
  auto key = parse_string();
  if (!key) return std::unexpected(std::move(key.error()));
  pending_colon_ = true;
  return std::optional<std::string_view>(*key);
}

// Succeeds only at the closing brace, so members left unread are an error. Lowering depth_ makes
// the enclosing level's entry in first_ current again.
Status TextCursor::end_object() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing an object"));
  switch (text_[pos_]) {
    case '}':
      ++pos_;
      --depth_;
      return {};
    case ',':
      return std::unexpected(peek_error("trailing comma"));
    default:
      return std::unexpected(peek_error("trailing characters"));
  }
}

Status TextCursor::begin_array(std::string_view expected) {
  if (auto status = prepare_value(); !status) return status;
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
  if (text_[pos_] != '[') return std::unexpected(invalid_type(expected));
  if (auto status = open_level(); !status) return status;
  ++pos_;
  first_[depth_] = true;
  return {};
}

// True leaves pos_ at the start of an element, which the caller must then read or skip; false
// leaves the closing bracket for end_array.
Result<bool> TextCursor::next_element() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a list"));
  const char c = text_[pos_];
  if (c == ']') return false;
  // The first element is not examined here: for a list that starts with a comma this returns true,
  // and the read of the value then fails.
  if (first_[depth_]) {
    first_[depth_] = false;
    return true;
  }
  if (c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
  ++pos_;
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
  if (text_[pos_] == ']') return std::unexpected(peek_error("trailing comma"));
  return true;
}

Status TextCursor::end_array() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a list"));
  switch (text_[pos_]) {
    case ']':
      ++pos_;
      --depth_;
      return {};
    case ',':
      ++pos_;
      // Looks past the comma to choose the message: a closing bracket means a trailing comma,
      // while anything else means elements the caller left unread.
      skip_whitespace();
      if (pos_ < text_.size() && text_[pos_] == ']') return std::unexpected(peek_error("trailing comma"));
      return std::unexpected(peek_error("trailing characters"));
    default:
      return std::unexpected(peek_error("trailing characters"));
  }
}

// Lets the caller choose by the text: the returned kind tells whether the object calls or the
// array calls must follow.
Result<Kind> TextCursor::begin_object_or_array(std::string_view expected) {
  if (auto status = prepare_value(); !status) return std::unexpected(std::move(status.error()));
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
  const char c = text_[pos_];
  if (c != '{' && c != '[') return std::unexpected(invalid_type(expected));
  if (auto status = open_level(); !status) return std::unexpected(std::move(status.error()));
  ++pos_;
  first_[depth_] = true;
  return c == '{' ? Kind::Object : Kind::Array;
}

Status TextCursor::finish() {
  skip_whitespace();
  if (pos_ < text_.size()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// Reads (Build) or skips one whole value with an explicit stack of open levels, so hostile nesting never
// deepens the C++ call stack; the shared depth_ bounds the stack at kMaxDepth.
template <bool Build>
Status TextCursor::walk_value(nlohmann::json* slot) {
  // Takes the colon when the value follows a key from next_key_in_full; keys inside the value have
  // theirs taken by start_member, without pending_colon_.
  if (auto status = prepare_value(); !status) return status;
  // `container` is used only when building. It stays valid while its level is open: map nodes do
  // not move, and an array grows only between elements, when no container inside it is still open.
  struct Frame {
    nlohmann::json* container;
    bool object;
  };
  std::array<Frame, kMaxDepth + 1> frames;
  std::size_t top = 0;
  const char* const base = text_.data();
  const std::size_t n = text_.size();
  auto fail = [&](Error err) -> Status { return std::unexpected(std::move(err)); };

  // pos_ is at the opening quote of a key; reads the key and its colon and points slot at its value.
  auto start_member = [&]() -> Status {
    // The frame of the object must already be pushed, since the member is added to the container
    // of the top frame.
    ++pos_;
    auto key = parse_string();
    if (!key) return std::unexpected(std::move(key.error()));
    skip_whitespace();
    if constexpr (Build) {
      auto& members = frames[top - 1].container->template get_ref<nlohmann::json::object_t&>();
      // lower_bound serves twice: it finds a duplicate, or gives the place where the new member
      // goes as a hint. The key is copied into the map before another string can overwrite
      // scratch_.
      auto it = members.lower_bound(*key);
      if (it != members.end() && it->first == *key) {
        if (duplicates_ == DuplicateKeys::Fail) return fail(error(duplicate_field_message(*key)));
        // When duplicates are allowed the last one wins: {"a":1,"a":2} ends with a as 2. Skipping
        // does not look for duplicates at all.
        it->second = nullptr;
        slot = &it->second;
      } else {
        slot = &members.emplace_hint(it, std::string(*key), nullptr)->second;
      }
    }
    if (pos_ >= n) return fail(peek_error("EOF while parsing an object"));
    if (base[pos_] != ':') return fail(peek_error("expected `:`"));
    ++pos_;
    skip_whitespace();
    return {};
  };

  for (;;) {
    // One value starts at pos_.
    if (pos_ >= n) return fail(peek_error("EOF while parsing a value"));
    switch (base[pos_]) {
      case '{': {
        if (auto status = open_level(); !status) return status;
        ++pos_;
        if constexpr (Build) *slot = nlohmann::json::object_t{};
        skip_whitespace();
        if (pos_ >= n) return fail(peek_error("EOF while parsing an object"));
        // An empty object is complete at once, so no frame is pushed and control goes to the
        // closing loop, as it does after a scalar.
        if (base[pos_] == '}') {
          ++pos_;
          --depth_;
          break;
        }
        if (base[pos_] != '"') return fail(peek_error("key must be a string"));
        frames[top++] = {slot, true};
        if (auto status = start_member(); !status) return status;
        // Starts the outer loop again with pos_ and slot at the first member's value, in place of
        // a recursive call.
        continue;
      }
      case '[': {
        if (auto status = open_level(); !status) return status;
        ++pos_;
        if constexpr (Build) *slot = nlohmann::json::array_t{};
        skip_whitespace();
        if (pos_ >= n) return fail(peek_error("EOF while parsing a list"));
        if (base[pos_] == ']') {
          ++pos_;
          --depth_;
          break;
        }
        frames[top++] = {slot, false};
        // The new element starts as null and is filled on the next pass of the outer loop.
        if constexpr (Build) slot = &slot->template get_ref<nlohmann::json::array_t&>().emplace_back();
        continue;
      }
      case '"': {
        ++pos_;
        auto text = parse_string();
        if (!text) return std::unexpected(std::move(text.error()));
        if constexpr (Build) *slot = std::string(*text);
        break;
      }
      case 't':
        ++pos_;
        if (auto status = parse_ident("rue"); !status) return status;
        if constexpr (Build) *slot = true;
        break;
      case 'f':
        ++pos_;
        if (auto status = parse_ident("alse"); !status) return status;
        if constexpr (Build) *slot = false;
        break;
      case 'n':
        ++pos_;
        if (auto status = parse_ident("ull"); !status) return status;
        if constexpr (Build) *slot = nullptr;
        break;
      case '-':
      case '0' ... '9':
        // Skipping checks only the grammar and saves the conversion, so 1e400 can be skipped but
        // gives a range error when built.
        if constexpr (Build) {
          auto number = parse_number();
          if (!number) return std::unexpected(std::move(number.error()));
          switch (number->type) {
            case Number::Type::Unsigned: *slot = number->u; break;
            case Number::Type::Signed: *slot = number->i; break;
            case Number::Type::Float: *slot = number->f; break;
          }
        } else {
          std::size_t begin = 0;
          bool integral = false;
          if (auto status = scan_number(begin, integral); !status) return status;
        }
        break;
      default:
        return fail(peek_error("expected value"));
    }

    // A value is complete: close finished levels until one has a next element or member.
    for (;;) {
      // No open frame is left, so the value that was asked for is complete; the text after it is
      // not touched.
      if (top == 0) return {};
      const Frame& frame = frames[top - 1];
      skip_whitespace();
      if (pos_ >= n) return fail(peek_error(frame.object ? "EOF while parsing an object" : "EOF while parsing a list"));
      const char c = base[pos_];
      if (c == (frame.object ? '}' : ']')) {
        ++pos_;
        --depth_;
        --top;
        // The closed container is itself a complete value, so the loop checks the level around it
        // next. In [[1]] the two brackets are closed by two passes.
        continue;
      }
      if (c != ',') return fail(peek_error(frame.object ? "expected `,` or `}`" : "expected `,` or `]`"));
      ++pos_;
      skip_whitespace();
      if (pos_ >= n) return fail(peek_error("EOF while parsing a value"));
      if (frame.object) {
        if (base[pos_] == '}') return fail(peek_error("trailing comma"));
        if (base[pos_] != '"') return fail(peek_error("key must be a string"));
        if (auto status = start_member(); !status) return status;
      } else {
        if (base[pos_] == ']') return fail(peek_error("trailing comma"));
        // Growing the array may move its earlier elements, but those are complete and no frame or
        // slot points into them any more.
        if constexpr (Build) slot = &frame.container->template get_ref<nlohmann::json::array_t&>().emplace_back();
      }
      break;
    }
  }
}

// The null slot is never read, as every use of it is compiled out when not building.
Status TextCursor::skip_value() { return walk_value<false>(nullptr); }

Result<std::string_view> TextCursor::read_raw() {
  if (auto status = prepare_value(); !status) return std::unexpected(std::move(status.error()));
  // prepare_value runs first so that `begin` is the first byte of the value and not a colon or
  // space; the call inside walk_value then has nothing left to take. The result is a view of text_
  // with escapes left undecoded, so it does not depend on scratch_.
  const std::size_t begin = pos_;
  if (auto status = walk_value<false>(nullptr); !status) return std::unexpected(std::move(status.error()));
  return text_.substr(begin, pos_ - begin);
}

Result<nlohmann::json> TextCursor::read_value() {
  // Built in a local value, so a failure part way through drops what was built and the caller
  // receives only the error.
  nlohmann::json value;
  if (auto status = walk_value<true>(&value); !status) return std::unexpected(std::move(status.error()));
  return value;
}

}  // namespace kestrova::json
