/*
 * Finds where a request ends, using up to three scans that share one resumable position, scanned_.
 * next() starts with a loose scan of strings and brackets; a first line this cannot settle is read
 * again from its start by feed(), a JSON state machine that takes one byte at a time and keeps the
 * open brackets in containers_. When feed() refuses a byte, the request either ends just before it
 * or recover() goes on with loose counting. Each end found passes through take(), which clears the
 * state for the next request.
 */
#include "src/main_server/connection/framing.hpp"

namespace kestrova::main_server::connection {
namespace {

// Deeper documents are refused by the request readers long before this; past it the text counts as
// broken, which only decides where it ends.
constexpr std::size_t kMaxDepth = 1024;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool starts_document(char c) { return c == '{' || c == '['; }

}  // namespace

std::size_t RequestSplitter::next(std::string_view pending) {
  if (first_line_) {
    if (const std::size_t length = scan_first_line(pending)) return take(length);
    // Still set means that no line feed has arrived yet. Once cleared, the grammar scan starts at
    // byte 0 within this same call.
    if (first_line_) return 0;
  }
  const char* const bytes = pending.data();
  const std::size_t size = pending.size();
  for (; scanned_ < size; ++scanned_) {
    if (state_ == Expect::String && !recovering_) {
      // The bulk of a request is string contents: skip the ordinary bytes in one go.
      while (scanned_ < size) {
        const auto c = static_cast<unsigned char>(bytes[scanned_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++scanned_;
      }
      if (scanned_ == size) break;
    }
    const char c = bytes[scanned_];
    if (recovering_) {
      if (const std::size_t length = recover(pending, c)) return take(length);
      continue;
    }
    if (!feed(c)) {
      // A line that opens a document where the text before it cannot go on: that text was cut short,
      // and the line is the next request.
      if (scanned_ > 0 && bytes[scanned_ - 1] == '\n' && starts_document(c)) return take(scanned_);
      // Recovery lasts until take(). Its depth starts from the brackets still open, and the
      // refused byte is then counted too: in {"a":[1} the '}' does not match '[', so depth_ starts
      // at 2 and drops to 1.
      recovering_ = true;
      depth_ = static_cast<std::int64_t>(containers_.size());
      in_string_ = state_ == Expect::String || state_ == Expect::Escape || state_ == Expect::Hex;
      escaped_ = false;
      if (const std::size_t length = recover(pending, c)) return take(length);
      continue;
    }
    // A blank line with bytes already behind it does not end here: state_ is still Value, so it
    // joins the request that follows.
    if (c == '\n' && (state_ == Expect::Done || scanned_ + 1 == size)) return take(scanned_ + 1);
  }
  return 0;
}

std::size_t RequestSplitter::scan_first_line(std::string_view pending) {
  const char* const bytes = pending.data();
  const std::size_t size = pending.size();
  while (scanned_ < size) {
    if (in_string_ && !escaped_) {
      while (scanned_ < size && bytes[scanned_] != '"' && bytes[scanned_] != '\\' && bytes[scanned_] != '\n') {
        ++scanned_;
      }
      if (scanned_ == size) break;
    }
    // Stepping past the byte first makes scanned_ the length with the line feed included, ready to
    // be returned.
    const char c = bytes[scanned_++];
    if (c == '\n') {
      // Balanced text on one line ends there, valid or not, exactly as the grammar scan would end it.
      // Anything else (an open bracket, a blank line) may go on over the next lines: scan it again.
      if (has_text_ && depth_ <= 0) return scanned_;
      first_line_ = false;
      scanned_ = 0;
      depth_ = 0;
      in_string_ = false;
      escaped_ = false;
      return 0;
    }
    // A string, a bracket or anything else but white space outside strings is text.
    if (!loose_byte(c) && c != ' ' && c != '\t' && c != '\r') has_text_ = true;
  }
  return 0;
}

// The length is passed by value, so one computed from scanned_ survives the reset.
std::size_t RequestSplitter::take(std::size_t length) {
  *this = RequestSplitter();
  return length;
}

std::size_t RequestSplitter::recover(std::string_view pending, char c) {
  if (c == '\n') {
    // A string never spans lines, so a broken one ends with its line.
    in_string_ = false;
    escaped_ = false;
    const std::size_t next = scanned_ + 1;
    // The size test must come before pending[next], which would otherwise read past the received
    // bytes. depth_ can be negative after surplus closing brackets, hence <= 0.
    if (depth_ <= 0 || next == pending.size() || starts_document(pending[next])) return next;
    return 0;
  }
  loose_byte(c);
  return 0;
}

// Brackets inside strings are not counted, and escaped_ keeps the quote in \" from closing the
// string.
bool RequestSplitter::loose_byte(char c) {
  if (in_string_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
    }
    return true;
  }
  switch (c) {
    case '"': in_string_ = true; break;
    case '{':
    case '[': ++depth_; break;
    case '}':
    case ']': --depth_; break;
    default: break;
  }
  return false;
}

// A refused byte may already have changed state_, as after a bad escape. That does no harm,
// because the grammar is not resumed before take() resets it.
bool RequestSplitter::feed(char c) {
  switch (state_) {
    case Expect::Value:
      return is_space(c) || begin_value(c);
    case Expect::ValueOrEnd:
      if (c == ']') return close('[');
      return is_space(c) || begin_value(c);
    case Expect::KeyOrEnd:
      if (c == '}') return close('{');
      [[fallthrough]];
    case Expect::Key:
      if (c == '"') {
        in_key_ = true;
        state_ = Expect::String;
        return true;
      }
      return is_space(c);
    case Expect::Colon:
      if (c == ':') {
        state_ = Expect::Value;
        return true;
      }
      return is_space(c);
    case Expect::CommaOrEnd:
      if (c == ',') {
        // The container is never empty here, since end_value() picks CommaOrEnd only inside one.
        // Moving to Key or Value rather than KeyOrEnd or ValueOrEnd refuses a trailing comma, as
        // in [1,].
        state_ = containers_.back() == '{' ? Expect::Key : Expect::Value;
        return true;
      }
      if (c == '}' || c == ']') return close(c == '}' ? '{' : '[');
      return is_space(c);
    case Expect::Done:
      return is_space(c);
    case Expect::String:
      if (c == '"') {
        if (in_key_) {
          in_key_ = false;
          state_ = Expect::Colon;
        } else {
          end_value();
        }
        return true;
      }
      if (c == '\\') {
        state_ = Expect::Escape;
        return true;
      }
      // The cast keeps UTF-8 bytes of 0x80 and above from comparing as negative where char is
      // signed.
      return static_cast<unsigned char>(c) >= 0x20;
    case Expect::Escape:
      if (c == 'u') {
        hex_left_ = 4;
        state_ = Expect::Hex;
        return true;
      }
      state_ = Expect::String;
      return std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos;
    case Expect::Hex:
      if (!is_hex(c)) return false;
      if (--hex_left_ == 0) state_ = Expect::String;
      return true;
    case Expect::Minus:
      if (c == '0') {
        state_ = Expect::Zero;
        return true;
      }
      state_ = Expect::Integer;
      return is_digit(c);
    case Expect::Integer:
      if (is_digit(c)) return true;
      [[fallthrough]];
    case Expect::Zero:
      if (c == '.') {
        state_ = Expect::FractionStart;
        return true;
      }
      [[fallthrough]];
    case Expect::Fraction:
      // Zero falls through to here as well, so the state check is what refuses leading zeros: in
      // 01 the 1 ends the number 0 and is then refused as the byte after a value.
      if (state_ == Expect::Fraction && is_digit(c)) return true;
      if (c == 'e' || c == 'E') {
        state_ = Expect::ExponentStart;
        return true;
      }
      end_value();
      // A number has no closing byte of its own, so the byte that ends it is fed again in the new
      // state: in [12] the ']' first ends 12, then closes the array. This recurses once at most,
      // as end_value() leaves the number states.
      return feed(c);
    case Expect::FractionStart:
      state_ = Expect::Fraction;
      return is_digit(c);
    case Expect::ExponentStart:
      if (c == '+' || c == '-') {
        state_ = Expect::ExponentSign;
        return true;
      }
      [[fallthrough]];
    case Expect::ExponentSign:
      state_ = Expect::Exponent;
      return is_digit(c);
    case Expect::Exponent:
      if (is_digit(c)) return true;
      end_value();
      return feed(c);
    case Expect::Literal:
      // front() is valid because the state changes as soon as the last expected letter is removed.
      if (c != literal_rest_.front()) return false;
      literal_rest_.remove_prefix(1);
      if (literal_rest_.empty()) end_value();
      return true;
  }
  return false;
}

bool RequestSplitter::begin_value(char c) {
  switch (c) {
    case '{': return open('{', Expect::KeyOrEnd);
    case '[': return open('[', Expect::ValueOrEnd);
    case '"':
      in_key_ = false;
      state_ = Expect::String;
      return true;
    case '-': state_ = Expect::Minus; return true;
    case '0': state_ = Expect::Zero; return true;
    case 't': literal_rest_ = "rue"; state_ = Expect::Literal; return true;
    case 'f': literal_rest_ = "alse"; state_ = Expect::Literal; return true;
    case 'n': literal_rest_ = "ull"; state_ = Expect::Literal; return true;
    default:
      if (!is_digit(c)) return false;
      state_ = Expect::Integer;
      return true;
  }
}

void RequestSplitter::end_value() { state_ = containers_.empty() ? Expect::Done : Expect::CommaOrEnd; }

bool RequestSplitter::open(char container, Expect next) {
  // With 1024 containers open, one more is refused and the text is treated as broken.
  if (containers_.size() == kMaxDepth) return false;
  containers_.push_back(container);
  state_ = next;
  return true;
}

bool RequestSplitter::close(char container) {
  // A mismatch leaves the stack untouched, so its size still gives recovery the right starting
  // depth.
  if (containers_.empty() || containers_.back() != container) return false;
  containers_.pop_back();
  end_value();
  return true;
}

}  // namespace kestrova::main_server::connection
