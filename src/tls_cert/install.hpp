// Two-phase installation of files for the TLS material: stage each file completely beside its
// destination, then rename. install_pair puts a key and its certificate in place so that a failure at any
// step leaves the previous pair (or no new key). Blocking; callers serialise calls for the same paths.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kestrova::tls_cert {

struct StagedFile {
  std::filesystem::path temporary;    // written, synced and given its mode
  std::filesystem::path destination;  // not yet touched
};

// Steps before the rename of install_atomically; on failure nothing is left behind.
std::expected<StagedFile, std::string> stage_file(const std::filesystem::path& destination, std::string_view bytes,
                                                  mode_t mode);
// Renames the staged file over its destination; on failure the temporary file is removed.
std::expected<void, std::string> commit_file(const StagedFile& staged);
void discard_file(const StagedFile& staged);

// Installs the key (mode 0600) and then the certificate (0644); if the certificate cannot be installed
// the previous key is restored, or the new key removed when there was none.
std::expected<void, std::string> install_pair(const std::filesystem::path& key_path, std::string_view key_pem,
                                              const std::filesystem::path& certificate_path,
                                              std::string_view certificate_pem);

}  // namespace kestrova::tls_cert
