/*
 * Pins down the structure file format at two levels: the JSON text of the in-memory and persistent
 * documents, and the file bytes, where a 64-character digest precedes that text. The document
 * tests compare written text exactly, read it back and feed the readers misshapen sections. The
 * byte tests start from one good file and damage it in different ways, separating failures that
 * are returned as ordinary errors from a digest mismatch, which is fatal and ends the process in
 * the exiting reader.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kestrova_external_utils/json/parse.hpp"
#include "src/system_structure/structure_file/file.hpp"
#include "src/system_structure/structure_file/format.hpp"
#include "tests/unit/src/system_structure/support/registry_support.hpp"

namespace kestrova::system_structure::structure_file {
namespace {

using testing::read_bytes;
using testing::structure_bytes;
using testing::TempDir;
using testing::write_bytes;

// Unwraps the parse result unchecked, so the text must be well-formed JSON; the misshapen cases
// below are wrong in shape, not in syntax.
nlohmann::json parsed(std::string_view text) { return json::parse(text).value(); }

// ---- Documents ----

TEST(StructureDocument, EmptyDocumentsAreWrittenExactly) {
  // Empty sections are written as {} and not left out, because the reader refuses a document that
  // lacks one, as the missing snapshot case below shows.
  EXPECT_EQ(write_inmemory_document({}).value(), R"({"root_inmemory":{},"root_inmemory_schemas":{},"snapshot":{}})");
  EXPECT_EQ(write_persistent_document({}).value(),
            R"({"system_root_persistent_params":{},"system_root_persistent_schemas":{},)"
            R"("system_root_persistent_structure":{}})");
}

TEST(StructureDocument, KeysAreWrittenInByteOrderAtEveryLevel) {
  InmemoryDocument document;
  document.root_inmemory["s"]["b"] = {0, 512, {{0, 0}}, true};
  // Volume numbers are sorted as text, not as numbers: 9, 3, 10 are written as "10", "3", "9".
  // Likewise the store "Z" comes before "s", since capitals have lower byte values.
  document.root_inmemory["s"]["a"] = {3, 2048, {{9, 7}, {3, 2048}, {10, 5}}, false};
  document.root_inmemory["Z"];
  // Object members are sorted too, so age is written before name, while the elements of an array
  // such as ["Number",true] keep their places.
  document.root_inmemory_schemas["s"]["a"]["person"] = parsed(R"({"name":["String"],"age":["Number",true]})");
  // Written as an array of pairs, [["a",true],["b",false]], not as an object.
  document.snapshot["s"] = {{"a", true}, {"b", false}};
  const std::string text =
      R"({"root_inmemory":{"Z":{},"s":{"a":[3,2048,{"10":5,"3":2048,"9":7},false],"b":[0,512,{"0":0},true]}},)"
      R"("root_inmemory_schemas":{"s":{"a":{"person":{"age":["Number",true],"name":["String"]}}}},)"
      R"("snapshot":{"s":[["a",true],["b",false]]}})";
  EXPECT_EQ(write_inmemory_document(document).value(), text);

  const auto read = read_inmemory_document(parsed(text)).value();
  EXPECT_EQ(read.root_inmemory, document.root_inmemory);
  EXPECT_EQ(read.root_inmemory_schemas, document.root_inmemory_schemas);
  EXPECT_EQ(read.snapshot, document.snapshot);

  PersistentDocument persistent;
  persistent.system_root_persistent_params["s"]["a"] = {8388608, true};
  persistent.system_root_persistent_schemas["s"]["a"];
  persistent.system_root_persistent_structure["s"]["a"] = {12, 64, {{0, 1}, {12, 0}}, false};
  const std::string persistent_text =
      R"({"system_root_persistent_params":{"s":{"a":[8388608,true]}},"system_root_persistent_schemas":{"s":{"a":{}}},)"
      R"("system_root_persistent_structure":{"s":{"a":[12,64,{"0":1,"12":0},false]}}})";
  EXPECT_EQ(write_persistent_document(persistent).value(), persistent_text);
  const auto persistent_read = read_persistent_document(parsed(persistent_text)).value();
  EXPECT_EQ(persistent_read.system_root_persistent_params, persistent.system_root_persistent_params);
  EXPECT_EQ(persistent_read.system_root_persistent_structure, persistent.system_root_persistent_structure);
}

TEST(StructureDocument, MisshapenInmemorySectionsAreRefused) {
  // The two sections that stay valid, so that in most cases root_inmemory alone can cause the
  // error.
  const std::string kSchemasAndSnapshot = R"("root_inmemory_schemas":{},"snapshot":{})";
  struct Case {
    std::string text;
    std::string message;
  };
  // Too few tuple elements are reported by length, but a fifth one as trailing characters.
  // 4294967296 is 2^32, one more than a u32 holds, and is refused both as a volume key and as the
  // current volume. Null doesn't stand for an empty map, and neither does an empty array.
  const Case cases[] = {
      {R"({"root_inmemory":{"s":{"a":[1,0,{"0":0}]}},)" + kSchemasAndSnapshot + "}",
       "invalid length 3, expected a tuple of size 4"},
      {R"({"root_inmemory":{"s":{"a":[1,0,{"0":0},false,1]}},)" + kSchemasAndSnapshot + "}", "trailing characters"},
      {R"({"root_inmemory":{"s":{"a":[1,0,{"abc":0},false]}},)" + kSchemasAndSnapshot + "}",
       R"(invalid type: string "abc", expected u32)"},
      {R"({"root_inmemory":{"s":{"a":[1,0,{"4294967296":0},false]}},)" + kSchemasAndSnapshot + "}",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"root_inmemory":{"s":{"a":[4294967296,0,{},false]}},)" + kSchemasAndSnapshot + "}",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"root_inmemory":null,)" + kSchemasAndSnapshot + "}", "invalid type: null, expected a map"},
      {R"({"root_inmemory":{"s":[]},)" + kSchemasAndSnapshot + "}", "invalid type: sequence, expected a map"},
      {R"({"root_inmemory":{},"root_inmemory_schemas":{}})", "missing field `snapshot`"},
      {R"({"root_inmemory":{},"root_inmemory_schemas":{},"snapshot":{"s":[["a"]]}})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"root_inmemory":{},"root_inmemory_schemas":{"s":{"a":[]}},"snapshot":{}})",
       "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    const auto read = read_inmemory_document(parsed(c.text));
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
  // Members other than the three are ignored.
  EXPECT_TRUE(read_inmemory_document(parsed(R"({"extra":1,"root_inmemory":{},)" + kSchemasAndSnapshot + "}")));
}

TEST(StructureDocument, PersistentSchemasAreReadLeniently) {
  // The params and structure sections alone make a readable document: schemas that are absent, or
  // an array in place of a map, read as empty.
  const std::string sections = R"("system_root_persistent_params":{},"system_root_persistent_structure":{})";
  EXPECT_TRUE(read_persistent_document(parsed("{" + sections + "}")).value().system_root_persistent_schemas.empty());
  EXPECT_TRUE(read_persistent_document(parsed(R"({"system_root_persistent_schemas":[1],)" + sections + "}"))
                  .value()
                  .system_root_persistent_schemas.empty());

  // Leniency works level by level. Store "n" holds 1 instead of a map and is kept with no
  // keyspaces; in "s" the entry "bad" is dropped, while its neighbour "k" keeps its schema.
  const auto read = read_persistent_document(
      parsed(R"({"system_root_persistent_schemas":{"n":1,"s":{"bad":2,"k":{"x":["String"]}}},)" + sections + "}"));
  SavedSchemaTable expected;
  expected["n"];
  expected["s"]["k"]["x"] = parsed(R"(["String"])");
  EXPECT_EQ(read.value().system_root_persistent_schemas, expected);

  // Both params and schemas are absent here, but the error names the params, which are required.
  const auto missing = read_persistent_document(parsed(R"({"system_root_persistent_structure":{}})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `system_root_persistent_params`");
}

// ---- File bytes ----

constexpr std::string_view kEmptyInmemory = R"({"root_inmemory":{},"root_inmemory_schemas":{},"snapshot":{}})";

TEST(StructureFileBytes, ReaderFailures) {
  const std::string good = structure_bytes(std::string(kEmptyInmemory));
  std::string upper_digest = good;
  // Still the same number in hexadecimal, but the digest is compared as text, so the change of
  // case counts as a mismatch.
  for (std::size_t i = 0; i < 64; ++i) upper_digest[i] = static_cast<char>(std::toupper(upper_digest[i]));
  std::string bad_utf8_body = good;
  // Replaces the closing brace with 0xff, a byte that can't occur in UTF-8.
  bad_utf8_body.back() = '\xff';
  struct Case {
    std::string name;
    std::string bytes;
    ErrorKind kind;
    bool fatal;
  };
  // The cases follow the order of the checks: length and UTF-8 first, then parsing, then the
  // digest. The fatal ones must therefore still be valid JSON. An appended line break or a space
  // inside {} leaves the parsed value unchanged, yet the digest covers the exact bytes and no
  // longer fits.
  const Case cases[] = {
      {"empty file", "", ErrorKind::ErrorReadingFiles, false},
      {"63 bytes", good.substr(0, 63), ErrorKind::ErrorReadingFiles, false},
      {"digest not UTF-8", "\xff" + good.substr(1), ErrorKind::ErrorReadingFiles, false},
      {"text not UTF-8", bad_utf8_body, ErrorKind::ErrorReadingFiles, false},
      // Parsed before the digest is checked: a text cut short never reaches the check.
      {"text cut short", good.substr(0, good.size() - 1), ErrorKind::ValueParsingError, false},
      {"digest only", good.substr(0, 64), ErrorKind::ValueParsingError, false},
      {"uppercase digest", upper_digest, ErrorKind::ErrorReadingFiles, true},
      {"line break appended", good + "\n", ErrorKind::ErrorReadingFiles, true},
      {"changed byte", good.substr(0, 64) + R"({"root_inmemory":{},"root_inmemory_schemas":{},"snapshot":{ }})",
       ErrorKind::ErrorReadingFiles, true},
  };
  for (const auto& c : cases) {
    const auto read = decode_structure_bytes(c.bytes, "structure_inmemory.qzel");
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().fatal, c.fatal) << c.name;
    // A fatal failure is described by fatal_error and an ordinary one by error, so a caller has to
    // look at the flag before reading either.
    if (c.fatal) {
      EXPECT_EQ(read.error().fatal_error.message, R"(Data integrity check failed: "structure_inmemory.qzel")");
      EXPECT_TRUE(read.error().fatal_error.to_stderr);
    } else {
      EXPECT_EQ(read.error().error.kind(), c.kind) << c.name;
    }
  }
  // The name passed in serves the failure message; any name will do for good bytes.
  EXPECT_EQ(decode_structure_bytes(good, "x").value(), parsed(kEmptyInmemory));
}

TEST(StructureFileBytes, MissingFileIsToldApart) {
  TempDir dir;
  const auto missing = read_structure_json(dir.file("absent.qzel"));
  ASSERT_FALSE(missing);
  // The error kind is the same as for other read failures, so this flag is what tells a missing
  // file from a damaged one. The three-byte file below is too short for a digest but does exist.
  EXPECT_TRUE(missing.error().not_found);
  EXPECT_EQ(missing.error().error.kind(), ErrorKind::ErrorReadingFiles);

  write_bytes(dir.file("short.qzel"), "abc");
  EXPECT_FALSE(read_structure_json(dir.file("short.qzel")).error().not_found);
}

TEST(StructureFileBytes, DigestMismatchEndsTheProcess) {
  // In this style the child process starts the test program afresh and runs this test from its
  // beginning instead of continuing from a fork, which matters once threads exist. It thus writes
  // its own file in its own temporary directory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string path = dir.file("structure_persistent.qzel");
  // The space comes after the digest was computed: the text still parses, so the failure is left
  // to the digest check.
  write_bytes(path, structure_bytes(std::string(kEmptyInmemory)) + " ");
  // The quotation mark directly before the file name shows that the message leaves out the
  // directory, although a full path is passed in.
  EXPECT_EXIT(read_structure_json_or_exit(path), ::testing::ExitedWithCode(1),
              R"(Data integrity check failed: "structure_persistent.qzel")");
}

TEST(StructureFileBytes, SaveWritesDigestThenTextAndCreatesDirectories) {
  TempDir dir;
  const std::string path = dir.file("a/b/structure_inmemory.qzel");
  ASSERT_TRUE(save_structure_text(path, kEmptyInmemory));
  // The digest is spelled out instead of taken from structure_bytes, so a change to the hash
  // function fails here even though that helper would change along with it.
  EXPECT_EQ(read_bytes(path),
            "77c50f6e856f647a6c09fe2a440e35d5b2d1e1798ac03e4616edcfe50416fbf9" + std::string(kEmptyInmemory));
  // No file with the .tmp suffix may remain beside the target after a successful save.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(StructureFileBytes, SaveFailures) {
  TempDir dir;
  write_bytes(dir.file("plain"), "x");
  // An empty path names no file, "/" is a directory, and the last path has a regular file as its
  // parent, so no directory can be created there. All three must return an error and not end the
  // process.
  for (const std::string& path : {std::string(), std::string("/"), dir.file("plain/structure.qzel")}) {
    const auto saved = save_structure_text(path, kEmptyInmemory);
    ASSERT_FALSE(saved) << path;
    EXPECT_EQ(saved.error().kind(), ErrorKind::ErrorSavingFiles) << path;
  }
}

}  // namespace
}  // namespace kestrova::system_structure::structure_file
