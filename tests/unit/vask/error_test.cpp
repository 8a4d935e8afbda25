/*
 * Pins down the exact text and kind of the database's errors: how they display, what a clone
 * retains and how they convert into a platform I/O error. Each test builds its errors directly and
 * compares strings, with no shared state, so a change of wording, quoting or escaping fails here.
 */
#include "vask/error.hpp"

#include <gtest/gtest.h>

namespace vask {
namespace {

TEST(Error, DisplayAndDebugForms) {
  // The name appears as a list of byte values, a being 97 and b being 98, because names are bytes
  // and need not be readable text.
  EXPECT_EQ(Error::collection_not_found(IVec(std::string_view("ab"))).display(), "Collection [97, 98] does not exist");
  EXPECT_EQ(Error::corruption().display(), "Read corrupted data at file offset None backtrace ()");
  EXPECT_EQ(Error::corruption().debug(), "Corruption { at: None, bt: () }");
  EXPECT_EQ(Error::corruption(pagecache::DiskPtr::blob_at(0, 7)).display(),
            "Read corrupted data at file offset Some(Blob(0, 7)) backtrace ()");
  EXPECT_EQ(Error::unsupported("x").display(), "Unsupported: x");
  EXPECT_EQ(Error::reportable_bug("x").display(), "Unexpected bug has happened: x. PLEASE REPORT THIS BUG!");
  EXPECT_EQ(Error::io(IoError::from_os(ENOENT)).display(), "IO error: No such file or directory (os error 2)");
  // Only the debug form quotes and escapes the text; the display form puts it in bare.
  EXPECT_EQ(Error::unsupported("say \"hi\"").debug(), R"(Unsupported("say \"hi\""))");
}

TEST(Error, CloneOfIoKeepsKindAndCarriesTheDebugForm) {
  const Error original = Error::io(IoError::from_os(ENOENT));
  const Error copy = original.clone();
  const IoError& copied = copy.as<Error::Io>().error;
  EXPECT_EQ(copied.kind(), IoErrorKind::NotFound);
  // A clone drops the OS code to 0, and code 2 lives on only inside the message. Callers that test
  // os_code() need the original error.
  EXPECT_EQ(copied.os_code(), 0);
  EXPECT_EQ(copied.display(), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
  EXPECT_EQ(Error::unsupported("x").clone().display(), "Unsupported: x");
}

TEST(Error, ConversionIntoThePlatformError) {
  const IoError unsupported = Error::unsupported("say \"hi\"").into_io_error();
  EXPECT_EQ(unsupported.kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(unsupported.display(), R"(operation not supported: "say \"hi\"")");

  // Conversion, unlike cloning, passes the wrapped I/O error on with its OS code intact.
  const IoError inner = Error::io(IoError::from_os(EACCES)).into_io_error();
  EXPECT_EQ(inner.os_code(), EACCES);
  EXPECT_EQ(inner.kind(), IoErrorKind::PermissionDenied);

  EXPECT_EQ(Error::collection_not_found(IVec(std::string_view("a"))).into_io_error().display(),
            "collection not found: [97]");
  const IoError corruption = Error::corruption().into_io_error();
  EXPECT_EQ(corruption.kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(corruption.display(), "corruption encountered: Corruption { at: None, bt: () }");
  EXPECT_EQ(Error::reportable_bug("x").into_io_error().kind(), IoErrorKind::Other);
}

}  // namespace
}  // namespace vask
