/*
 * Checks the JSON text of a transport state and how it is written to disk: through a temporary
 * file beside the target, with fixed permissions, replacing earlier content.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kestrova_external_utils/transport/structure.hpp"

namespace kestrova::transport {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(TransportState, JsonForms) {
  EXPECT_EQ(TransportState::plaintext().to_json_text(), R"({"transport":"plaintext"})");
  // The certificate is written as an array of decimal byte values, and an empty one keeps its
  // field.
  EXPECT_EQ(TransportState::tls({0, 48, 255}).to_json_text(), R"({"transport":"tls","certificate_der":[0,48,255]})");
  EXPECT_EQ(TransportState::tls({}).to_json_text(), R"({"transport":"tls","certificate_der":[]})");
}

TEST(TransportState, WritesThroughATemporarySiblingWithMode0644) {
  // The process id keeps parallel runs apart, and leftovers under the same name are removed first.
  const fs::path dir = fs::temp_directory_path() / ("kestrova_transport_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "tls_state.qzel";
  // This mask would reduce mode 0644 to 0600, so the check below passes only if the write sets the
  // mode regardless of the mask.
  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(TransportState::tls({1, 2}).write(file.string()));
  ::umask(old_mask);
  EXPECT_EQ(read(file), R"({"transport":"tls","certificate_der":[1,2]})");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(TransportState::plaintext().write(file.string()));
  EXPECT_EQ(read(file), R"({"transport":"plaintext"})");
  EXPECT_FALSE(fs::exists(dir / "tls_state.qzel.tmp"));

  // A missing parent directory is not created: the write fails.
  auto missing = TransportState::plaintext().write((dir / "absent" / "tls_state.qzel").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stringify(), "Error saving files");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrova::transport
