// SHA-256 digests as lowercase hexadecimal text, of a file streamed from disk (for pinned files too large
// to read whole). Blocks on I/O.
#pragma once

#include <filesystem>
#include <string>

#include "kestrova_external_utils/functions/io_error.hpp"

namespace kestrova::functions {

// The digest of the file's content; the I/O error names the path.
IoResult<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace kestrova::functions
