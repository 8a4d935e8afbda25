// Request framing of the main protocol: RequestSplitter tells where each request ends in the bytes a
// connection has received, so that requests sent back to back (pipelined, or coalesced by the network)
// are answered one by one, in order.
//
// Requests are JSON documents, one per line. A request ends at the first line feed that follows a
// complete document. A document may span lines (a pretty-printed request written in one piece): while
// the text since the request's start is still the beginning of a document, the request goes on over the
// lines already received. Text that cannot be a document ends with its line and is answered on its own:
//   - a line that begins with '{' or '[' where the document before it cannot continue starts the next
//     request (the line before was cut short), so a broken line does not swallow the request after it
//     (unless the broken line ends where a value may follow, as after a ':', a ',' in an array or a '[');
//   - otherwise the broken text goes on over the following lines until its brackets balance (a broken
//     pretty-printed document is one request), or until a line that begins with '{' or '['.
// When the received bytes end with a line feed and the text since the request's start is unfinished,
// that text is taken as one request: a client that sends an incomplete line still gets its answer (the
// reader refuses it). So a document whose pieces happen to arrive split right after an inner line feed is
// cut there, as before.
//
// One splitter serves one connection; it is not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::main_server::connection {

class RequestSplitter {
 public:
  // The length of the first complete request at the start of `pending`, its final line feed included;
  // 0 when more bytes are needed to tell. `pending` must start where the previous request ended. Between
  // calls that return 0 it may only grow at its end (the scan resumes where it stopped); after a call
  // that returns a length, the caller drops that many bytes and the next call starts afresh.
  std::size_t next(std::string_view pending);

 private:
  enum class Expect : std::uint8_t {
    Value,       // a value: the document's start, after ':' or after ',' in an array
    ValueOrEnd,  // just after '['
    KeyOrEnd,    // just after '{'
    Key,         // after ',' in an object
    Colon,       // after a key
    CommaOrEnd,  // after a value inside a container
    Done,        // the document is complete; only white space may follow
    String,
    Escape,      // after a backslash in a string
    Hex,         // inside \uXXXX
    Minus,       // after a leading '-'
    Zero,        // after a leading '0'
    Integer,
    FractionStart,
    Fraction,
    ExponentStart,
    ExponentSign,
    Exponent,
    Literal,     // inside true, false or null
  };

  // The loose scan of the request's first line; the request's length when the line is the whole
  // request, else 0 (with first_line_ cleared once the line has ended: the grammar scan takes over).
  std::size_t scan_first_line(std::string_view pending);
  // One byte of a document; false when the text can no longer be a document.
  bool feed(char c);
  bool begin_value(char c);
  void end_value();
  bool open(char container, Expect next);
  bool close(char container);
  // One byte of broken text; the request's length when it ends at this byte, else 0.
  std::size_t recover(std::string_view pending, char c);
  // One byte other than a line feed for the loose scans (the first line, broken text), which follow only
  // strings and brackets; true when the byte lies inside a string, its closing quote included.
  bool loose_byte(char c);
  std::size_t take(std::size_t length);

  std::size_t scanned_ = 0;  // bytes of the current request already scanned
  // The first line is scanned loosely first (strings and brackets only). A line that holds something
  // and whose brackets balance at its line feed is a request whatever the grammar says, the common case;
  // any other line is scanned again from the start by the grammar.
  bool first_line_ = true;
  bool has_text_ = false;  // the first line holds more than white space
  Expect state_ = Expect::Value;
  std::string containers_;  // '{' and '[' of the open containers, innermost last
  bool in_key_ = false;
  std::uint8_t hex_left_ = 0;
  std::string_view literal_rest_;
  // Bracket depth and string state counted loosely: on the first line, and in broken text.
  bool recovering_ = false;
  std::int64_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace kestrova::main_server::connection
