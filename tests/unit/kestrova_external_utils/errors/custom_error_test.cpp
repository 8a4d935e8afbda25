/*
 * Pins the texts an error gives through its three outlets: to_string, stringify and fmt
 * formatting. Kinds with arguments are built by named factories and fill those arguments into
 * their text, while the other kinds are built from the enum value alone. The generic error is the
 * one tested here whose display and stringify texts differ, because its display form goes through
 * the quoting that debug_quoted provides. Numeric values of some kinds are pinned as well.
 */
#include "kestrova_external_utils/errors/custom_error.hpp"

#include <gtest/gtest.h>

namespace kestrova::errors {
namespace {

// For these kinds all three outlets must agree. An argument is inserted as it is, so an empty
// store name leaves two spaces in a row.
TEST(CustomError, MessagesWithArgumentsInDisplayAndStringify) {
  struct Case {
    CustomError error;
    std::string text;
  };
  const Case cases[] = {
      {CustomError::invalid_identifier("store", "must not be empty"), "Invalid store identifier: must not be empty"},
      {CustomError::index_value_too_large("in-memory index", 5000, 4096),
       "Index value is too large for in-memory index: 5000 bytes exceeds 4096 bytes"},
      {CustomError::volume_not_found("7"), "Internal volume not found 7"},
      {CustomError::store_not_found(""), "Store  not found"},
      {CustomError::governance_permission_denied("no grant"), "Governance permission denied: no grant"},
      {CustomError::pointer_keyspace_not_found("ks"), "Keyspace ks with corresponding pointer does not exist"},
      {CustomError::key_parsing_error("x1"), "Key parsing error x1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.stringify(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

// Walks the enum by number, skips the 14 kinds that take arguments and checks the remaining 36,
// which together make 50 kinds numbered 0 to 49.
TEST(CustomError, EveryKindWithoutArgumentsGivesOneText) {
  const ErrorKind with_args[] = {
      ErrorKind::GovernancePermissionDenied, ErrorKind::SchemaNotFound,       ErrorKind::StoreNotFound,
      ErrorKind::KeyNotFound,                ErrorKind::KeyspaceNotFound,     ErrorKind::VolumeNotFound,
      ErrorKind::GenericError,               ErrorKind::PointerKeyspaceNotFound, ErrorKind::PointerNotFound,
      ErrorKind::PointerHasExpiration,       ErrorKind::IndexValueTooLarge,   ErrorKind::InvalidIdentifier,
      ErrorKind::KeyParsingError,            ErrorKind::PointingKeyParsingError};
  std::size_t plain = 0;
  for (std::size_t i = 0; i < kErrorKindCount; ++i) {
    const auto kind = static_cast<ErrorKind>(i);
    // A new kind that takes an argument has to join the list above; otherwise it is checked as a
    // plain one.
    if (std::find(std::begin(with_args), std::end(with_args), kind) != std::end(with_args)) continue;
    const CustomError error(kind);
    EXPECT_FALSE(error.to_string().empty());
    EXPECT_EQ(error.to_string(), error.stringify());
    // A leftover placeholder would mean that this kind needs an argument after all.
    EXPECT_EQ(error.to_string().find("{}"), std::string::npos);
    ++plain;
  }
  // Adding or removing a plain kind changes this count, so the test has to be updated along with
  // the enum.
  EXPECT_EQ(plain, 36u);
  EXPECT_EQ(CustomError(ErrorKind::SuperownerAlreadyExists).to_string(), "Superowner credentials already exist");
  EXPECT_EQ(CustomError(ErrorKind::InvalidCommand).to_string(), "Invalid Command");
  EXPECT_EQ(CustomError(ErrorKind::MemoryOverflowRisk).to_string(), "Memory overflow risk");
  // These two numbers move if a kind is inserted before them, even when every text stays right.
  EXPECT_EQ(static_cast<int>(ErrorKind::MemoryOverflowRisk), 49);
  EXPECT_EQ(static_cast<int>(ErrorKind::GenericError), 27);
}

// The display form shows the detail as an optional value, None or Some with quotes; stringify
// gives the bare detail, or just the title when there is none.
TEST(CustomError, GenericErrorDetailForms) {
  EXPECT_EQ(CustomError::generic(std::nullopt).to_string(), "Generic error. None");
  EXPECT_EQ(CustomError::generic(std::nullopt).stringify(), "Generic error");
  EXPECT_EQ(CustomError::generic("abc").to_string(), R"(Generic error. Some("abc"))");
  EXPECT_EQ(CustomError::generic("abc").stringify(), "abc");

  // The zero byte is appended as a single char, since a string built from a literal would end at
  // it.
  const std::string tricky = std::string("a\"b\\c\td\re\nf") + '\0' + "g'h";
  // Double quotes, backslashes and control characters are escaped, while the single quote stays as
  // it is.
  EXPECT_EQ(CustomError::generic(tricky).to_string(), R"(Generic error. Some("a\"b\\c\td\re\nf\0g'h"))");
  EXPECT_EQ(CustomError::generic(tricky).stringify(), tricky);
}

TEST(DebugQuoted, EscapesNonPrintableAndCombiningCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},                 // é stays
      {"e\xCC\x81", R"("e\u{301}")"},                      // combining acute accent
      {"\x01\x7F", R"("\u{1}\u{7f}")"},                    // control characters
      {"\xC2\x85", R"("\u{85}")"},                         // C1 control
      {"a\xE2\x80\x8B" "b", R"("a\u{200b}b")"},            // zero-width space (format)
      {"\xC2\xA0", R"("\u{a0}")"},                         // no-break space (space separator)
      {" /", R"(" /")"},                                   // plain space and solidus stay
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},        // emoji stays
      {"\xFF", "\"\xEF\xBF\xBD\""},                        // invalid byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestrova::errors
