// SHA-256 digests as lowercase hexadecimal text: of bytes in memory, and of a file streamed from disk
// (for pinned files too large to read whole). Pure functions; the file form blocks on I/O.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kestrova_external_utils/functions/io_error.hpp"

namespace kestrova::functions {

std::string sha256_hex(std::string_view bytes);

// The digest of the file's content; the I/O error names the path.
IoResult<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace kestrova::functions
