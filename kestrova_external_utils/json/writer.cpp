#include "kestrova_external_utils/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "kestrova_external_utils/json/string_scan.hpp"

namespace kestrova::json {
namespace {

// 0: written unchanged; 'u': "\u00xx"; any other: the character after the backslash.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

void append_f64_layout(std::string& out, double value) {
  if (value == 0.0) {
    // The sign of zero survives the round trip: "-0.0" reads back as negative zero.
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]xx".
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int n = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp10 = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exp10);
  // The value is 0.d times 10 to the power point.
  const int point = exp10 + 1;
  if (point >= n && point <= 16) {
    out.append(digits, n);
    out.append(point - n, '0');
    out += ".0";
  } else if (point >= 1 && point < n) {
    out.append(digits, point);
    out.push_back('.');
    out.append(digits + point, n - point);
  } else if (point >= -4 && point <= 0) {
    out += "0.";
    out.append(-point, '0');
    out.append(digits, n);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    char buf[8];
    const auto e = std::to_chars(buf, buf + sizeof buf, point - 1);
    out.append(buf, e.ptr);
  }
}

}  // namespace

void write_null(std::string& out) { out += "null"; }

void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void write_u64(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void write_i64(std::string& out, std::int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

Status write_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    return std::unexpected(Error{"a NaN or infinite number cannot be written as JSON"});
  }
  append_f64_layout(out, value);
  return {};
}

std::string format_f64(double value) {
  std::string out;
  append_f64_layout(out, value);
  return out;
}

namespace {

struct Escaped {
  std::size_t taken;  // bytes of the text escaped
  char* end;          // the end of what was written
};

// The escape of byte `c` written at `to`; the end of what was written.
char* write_escape(char c, char* to) {
  const char escape = kEscapes[static_cast<unsigned char>(c)];
  if (escape == 'u') {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(c);
    const char code[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
    std::memcpy(to, code, 6);
    return to + 6;
  }
  to[0] = '\\';
  to[1] = escape;
  return to + 2;
}

// Writes the escaped form of `text` from `to` on while the room up to `limit` holds the worst case of
// what comes next, so that an escape costs no call and no check of the string's capacity. Eight bytes
// are copied at a time; a word that holds a byte to escape is copied up to that byte.
Escaped escape_into(std::string_view text, char* to, char* const limit) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  // A word and then an escape of six bytes right after its last plain byte.
  constexpr std::ptrdiff_t kWordRoom = 8 + 6;
  while (size - i >= 8 && limit - to >= kWordRoom) {
    std::memcpy(to, data + i, 8);
    const std::uint64_t marks = string_scan::escape_marks(string_scan::load_word(data + i));
    if (marks == 0) {
      to += 8;
      i += 8;
      continue;
    }
    const unsigned plain = string_scan::first_marked(marks);
    to = write_escape(data[i + plain], to + plain);
    i += plain + 1;
  }
  for (; i < size; ++i) {
    if (limit - to < 6) return {i, to};
    if (kEscapes[static_cast<unsigned char>(data[i])] == 0) {
      *to++ = data[i];
    } else {
      to = write_escape(data[i], to);
    }
  }
  return {i, to};
}

}  // namespace

void write_string(std::string& out, std::string_view value) {
  out.push_back('"');
  while (!value.empty()) {
    // Room for the text and a quarter more for escapes, written in place; a text with more escapes than
    // that goes on in another round.
    const std::size_t at = out.size();
    std::size_t taken = 0;
    out.resize_and_overwrite(at + value.size() + value.size() / 4 + 16, [&](char* text, std::size_t room) {
      const Escaped escaped = escape_into(value, text + at, text + room);
      taken = escaped.taken;
      return static_cast<std::size_t>(escaped.end - text);
    });
    value.remove_prefix(taken);
  }
  out.push_back('"');
}

Status write_value(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      write_null(out);
      return {};
    case Type::boolean:
      write_bool(out, value.get_ref<const nlohmann::json::boolean_t&>());
      return {};
    case Type::number_unsigned:
      write_u64(out, value.get_ref<const nlohmann::json::number_unsigned_t&>());
      return {};
    case Type::number_integer:
      write_i64(out, value.get_ref<const nlohmann::json::number_integer_t&>());
      return {};
    case Type::number_float:
      return write_f64(out, value.get_ref<const nlohmann::json::number_float_t&>());
    case Type::string:
      write_string(out, value.get_ref<const nlohmann::json::string_t&>());
      return {};
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto status = write_value(out, element); !status) return status;
      }
      out.push_back(']');
      return {};
    }
    case Type::object: {
      // nlohmann's object is a std::map ordered by std::less on std::string, which compares bytes as
      // unsigned: exactly ascending byte order.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        if (auto status = write_value(out, member); !status) return status;
      }
      out.push_back('}');
      return {};
    }
    case Type::binary:
    case Type::discarded:
      break;
  }
  return std::unexpected(Error{"a binary or discarded value cannot be written as JSON"});
}

Result<std::string> to_text(const nlohmann::json& value) {
  std::string out;
  if (auto status = write_value(out, value); !status) return std::unexpected(std::move(status.error()));
  return out;
}

}  // namespace kestrova::json
