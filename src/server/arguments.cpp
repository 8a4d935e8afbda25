/*
 * Renders listener argument bundles as text, picking the form by variant index and leaving shared
 * handles out as "..".
 */
#include "src/server/arguments.hpp"

#include <fmt/format.h>

#include "kestrova_external_utils/errors/custom_error.hpp"

namespace kestrova::server {
namespace {

// A present but empty text gives Some(""), which keeps it distinct from None.
std::string optional_text(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", errors::debug_quoted(*text)) : "None";
}

}  // namespace

std::string debug_text(const ServerArgsP2PArgs& args) {
  return fmt::format("ServerArgsP2PArgs {{ custom: {} }}", optional_text(args.custom));
}

std::string debug_text(const ServerArgumets& args) {
  switch (args.index()) {
    case 0: return "Main(ServerArgsMainArgs { .. })";
    case 1: return fmt::format("P2P({})", debug_text(std::get<ServerArgsP2PArgs>(args)));
    default:
      // Doubled braces print as single ones: custom "a" gives Sub(ServerArgsSubArgs { .., custom:
      // Some("a") }).
      return fmt::format("Sub(ServerArgsSubArgs {{ .., custom: {} }})",
                         optional_text(std::get<ServerArgsSubArgs>(args).custom));
  }
}

}  // namespace kestrova::server
