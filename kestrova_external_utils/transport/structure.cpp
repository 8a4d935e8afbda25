/*
 * Serialises the listener's transport state by hand as compact JSON and replaces the state file
 * with it through a rename.
 */
#include "kestrova_external_utils/transport/structure.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace kestrova::transport {

std::string TransportState::to_json_text() const {
  if (!certificate_der) return R"({"transport":"plaintext"})";
  std::string out = R"({"transport":"tls","certificate_der":[)";
  // A byte takes at most three digits and a comma, hence 4 each, plus 2 for the closing brackets.
  out.reserve(out.size() + certificate_der->size() * 4 + 2);
  for (std::size_t i = 0; i < certificate_der->size(); ++i) {
    if (i != 0) out.push_back(',');
    out += std::to_string((*certificate_der)[i]);
  }
  out += "]}";
  return out;
}

Result<void> TransportState::write(const std::string& path) const {
  const std::string text = to_json_text();
  // Staying in the same directory lets the rename replace the target in one step.
  const std::string temporary = std::filesystem::path(path).replace_extension("qzel.tmp").string();
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(CustomError(ErrorKind::ErrorSavingFiles));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so the check after it also catches late write errors.
    out.close();
    if (!out) return std::unexpected(CustomError(ErrorKind::ErrorSavingFiles));
  }
  (void)::chmod(temporary.c_str(), 0644);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return std::unexpected(CustomError(ErrorKind::ErrorSavingFiles));
  return {};
}

}  // namespace kestrova::transport
