/*
 * Turns the token list of an administrative request into typed values. Readers of a fixed layout
 * check their keywords with `matcher` and then the token count, because `matcher` vouches just for
 * the positions it was given and the value stands one token further on. The cache and self-TLS
 * readers search for their keywords instead, so token order matters less to them. Names are copied
 * out of the request, while the owner, permission, store, dns and ip results are views into its
 * tokens.
 */
#include "src/main_server/connection/raw_request_ops.hpp"

#include <algorithm>
#include <limits>

#include "kestrova_external_utils/functions/environment.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "kestrova_external_utils/traits/generic.hpp"

namespace kestrova::main_server::connection {
namespace {

constexpr std::uint64_t kMebibyte = 1048576;
constexpr std::string_view kLogTarget = "kestrova_bin::server::requests::raw::structure";

std::unexpected<CustomError> invalid() { return std::unexpected(CustomError(ErrorKind::InvalidRequest)); }

// Exact match on one lower-case letter: "Y" or "yes" gives none, which the callers turn into a
// refusal.
std::optional<bool> yes_no(const std::string& token) {
  if (token == "y") return true;
  if (token == "n") return false;
  return std::nullopt;
}

// The position of the first token equal to `keyword`, if any.
std::optional<std::size_t> find(std::span<const std::string> tokens, std::string_view keyword) {
  const auto it = std::find(tokens.begin(), tokens.end(), keyword);
  if (it == tokens.end()) return std::nullopt;
  return static_cast<std::size_t>(it - tokens.begin());
}

// The token right after the first `keyword`; none when the keyword is absent or last.
std::optional<std::string_view> value_after(std::span<const std::string> tokens, std::string_view keyword) {
  const auto at = find(tokens, keyword);
  // A keyword in last place has no value to return, so it counts as absent instead of being read
  // past the end.
  if (!at || *at + 1 >= tokens.size()) return std::nullopt;
  return tokens[*at + 1];
}

// `lower` must already be in lower case, since only `text` is folded. The size test comes first
// because std::equal reads as many characters from `lower` as `text` has.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

}  // namespace

bool matcher(std::span<const std::size_t> positions, std::span<const std::string_view> keywords,
             std::span<const std::string> tokens) {
  if (positions.size() != keywords.size()) return false;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    // The bound is tested before the token is read, so a short list gives false.
    if (positions[i] >= tokens.size() || tokens[positions[i]] != keywords[i]) return false;
  }
  return true;
}

bool matcher(std::initializer_list<std::size_t> positions, std::initializer_list<std::string_view> keywords,
             std::span<const std::string> tokens) {
  // The arrays behind the two lists live until the caller's full expression ends, so spans over
  // them hold for this call.
  return matcher(std::span<const std::size_t>(positions.begin(), positions.size()),
                 std::span<const std::string_view>(keywords.begin(), keywords.size()), tokens);
}

CacheSettings CacheSettings::from_globals() {
  return CacheSettings{static_values_global::IS_VASK_CACHE_FORCED(), static_values_global::VASK_CACHE_CAPACITY()};
}

Result<std::string> get_store_only(const protocol::RawRequest& request) {
  const auto& raw = request.raw;
  // Tokens (c, "store") pass `matcher` but have no token 2, hence the separate count.
  if (!matcher({1}, {"store"}, raw) || raw.size() < 3) return invalid();
  return raw[2];
}

Result<StoreKeyspaceInfo> get_store_keyspace_info(const protocol::RawRequest& request, bool read_persistent,
                                                  bool read_distributed) {
  const auto& raw = request.raw;
  if (!matcher({1, 3}, {"store", "keyspace"}, raw) || raw.size() < 5) return invalid();
  StoreKeyspaceInfo info{raw[2], raw[4], std::nullopt, std::nullopt};
  if (read_persistent) {
    // The assignment stores the flag and `!` tests whether a value is there, not what it is: "n"
    // stores false and is accepted, "x" stores none and is refused.
    if (raw.size() < 7 || !(info.persistent = yes_no(raw[6]))) return invalid();
  }
  if (read_distributed) {
    const std::size_t at = read_persistent ? 8 : 6;
    if (raw.size() <= at || !(info.distributed = yes_no(raw[at]))) return invalid();
  }
  return info;
}

Result<CacheAndCompression> get_cache_and_compression(const protocol::RawRequest& request,
                                                      const CacheSettings& settings) {
  const auto& raw = request.raw;
  const auto cache_at = find(raw, "cache");
  const auto compression_at = find(raw, "compression");
  if (!cache_at || !compression_at) return invalid();
  // The capacity stands when the size is forced, in which case the token after "cache" is not
  // parsed, and also when "cache" is the last token.
  CacheAndCompression result{settings.capacity, false};
  if (!settings.forced && *cache_at + 1 < raw.size()) {
    // Sizes whose byte count does not fit 64 bits are refused like any other malformed number.
    const auto mebibytes =
        functions::parse_unsigned_decimal(raw[*cache_at + 1], std::numeric_limits<std::uint64_t>::max() / kMebibyte);
    if (!mebibytes) return invalid();
    // With a capacity of 104857600 bytes, a request for 64 gives 67108864 and is raised to the
    // capacity, while 200 gives 209715200 and is kept.
    result.cache_bytes = std::max(*mebibytes * kMebibyte, settings.capacity);
  }
  if (*compression_at + 1 >= raw.size()) return invalid();
  const auto compression = yes_no(raw[*compression_at + 1]);
  if (!compression) return invalid();
  result.compression = *compression;
  return result;
}

Result<SchemaNameAndDefinition> get_schema_name_and_definition(const protocol::RawRequest& request) {
  const auto& raw = request.raw;
  if (!matcher({7, 9}, {"schema_name", "schema_content"}, raw) || raw.size() < 11) return invalid();
  std::string text = raw[10];
  // Done on a copy, as the request is const: {'a': 1} becomes {"a": 1} before parsing.
  std::replace(text.begin(), text.end(), '\'', '"');
  auto definition = traits::convert_string_to_json_value(text);
  if (!definition) {
    LOG_ERROR(kLogTarget, "{}", definition.error().to_string());
    return invalid();
  }
  return SchemaNameAndDefinition{raw[8], std::move(*definition)};
}

Result<std::string> get_schema_name(const protocol::RawRequest& request) {
  const auto& raw = request.raw;
  if (!matcher({7}, {"schema_name"}, raw) || raw.size() < 9) return invalid();
  return raw[8];
}

Result<OwnerPermissionStore> get_owner_permission_store_keyspace_optional(const protocol::RawRequest& request) {
  const auto& raw = request.raw;
  if (!matcher({1, 3, 5}, {"owner", "permission", "store"}, raw) || raw.size() < 7) return invalid();
  OwnerPermissionStore result{raw[2], raw[4], raw[6], std::nullopt};
  // With exactly 8 tokens the range from token 8 is empty, giving a present but empty list;
  // another word at position 7 leaves the list absent.
  if (raw.size() > 7 && raw[7] == "keyspaces") result.keyspaces.emplace(raw.begin() + 8, raw.end());
  return result;
}

Result<SelfTlsOptions> get_self_tls_options(const protocol::RawRequest& request) {
  const auto& raw = request.raw;
  SelfTlsOptions options;
  if (const auto days = value_after(raw, "days")) {
    // The 32-bit maximum as upper bound keeps the narrowing cast below from losing digits.
    const auto value = functions::parse_unsigned_decimal(*days, std::numeric_limits<std::uint32_t>::max());
    if (!value) return invalid();
    options.days = static_cast<std::uint32_t>(*value);
  }
  const auto force = value_after(raw, "force");
  // An absent "force" or another value such as "yes" means false and is not refused.
  options.force = force && equals_ignoring_ascii_case(*force, "true");
  options.dns = value_after(raw, "dns");
  options.ip = value_after(raw, "ip");
  return options;
}

}  // namespace kestrova::main_server::connection
