// The argument readers of the administrative commands: `matcher` tests keywords at fixed token positions,
// and each RawRequestOps reader reads the argument list of one family of commands from a RawRequest's
// `raw` tokens. Every malformed list fails with InvalidRequest ("Invalid request") and nothing else;
// tokens a reader does not look at never make it fail. Pure functions of the request; views returned
// borrow the request and must not outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/protocol/requests.hpp"

namespace kestrova::main_server::connection {

// True when each keyword stands at its position (byte for byte); false when the lists differ in length
// or a position lies beyond the last token. Two empty lists give true.
bool matcher(std::span<const std::size_t> positions, std::span<const std::string_view> keywords,
             std::span<const std::string> tokens);
bool matcher(std::initializer_list<std::size_t> positions, std::initializer_list<std::string_view> keywords,
             std::span<const std::string> tokens);

struct StoreKeyspaceInfo {
  std::string store;
  std::string keyspace;
  std::optional<bool> persistent;   // none when not asked for
  std::optional<bool> distributed;  // none when not asked for
};

struct CacheAndCompression {
  std::uint64_t cache_bytes = 0;
  bool compression = false;
};

struct SchemaNameAndDefinition {
  std::string name;
  nlohmann::json definition;
};

struct OwnerPermissionStore {
  std::string_view owner;
  std::string_view permission;
  std::string_view store;
  std::optional<std::vector<std::string>> keyspaces;
};

struct SelfTlsOptions {
  std::optional<std::uint32_t> days;
  std::optional<std::string_view> dns;
  std::optional<std::string_view> ip;
  bool force = false;
};

// The engine cache settings the cache reader applies: the environment-fixed size and the floor.
struct CacheSettings {
  bool forced = false;
  std::uint64_t capacity = 0;
  // The process's settings (IS_VASK_CACHE_FORCED, VASK_CACHE_CAPACITY).
  static CacheSettings from_globals();
};

// (command, "store", name, ...): the name.
Result<std::string> get_store_only(const protocol::RawRequest& request);
// (command, "store", s, "keyspace", k[, keyword, y/n[, keyword, y/n]]): the distributed flag is token 8
// when the persistent flag is also read, token 6 otherwise.
Result<StoreKeyspaceInfo> get_store_keyspace_info(const protocol::RawRequest& request, bool read_persistent,
                                                  bool read_distributed);
// "cache" <MiB> and "compression" <y/n>, found anywhere by their first occurrence; the size is at least
// the engine's capacity, and the capacity itself when the size is fixed by the environment.
Result<CacheAndCompression> get_cache_and_compression(const protocol::RawRequest& request,
                                                      const CacheSettings& settings = CacheSettings::from_globals());
// (..., "schema_name", name, "schema_content", text) at positions 7 to 10. Every single quote of the text
// stands for a double quote; the result must read as one JSON value of any kind. A text that does not is
// logged at ERROR with the JSON reader's error text as the whole message.
Result<SchemaNameAndDefinition> get_schema_name_and_definition(const protocol::RawRequest& request);
// (..., "schema_name", name) at positions 7 and 8.
Result<std::string> get_schema_name(const protocol::RawRequest& request);
// (command, "owner", o, "permission", p, "store", s[, "keyspaces", k...]).
Result<OwnerPermissionStore> get_owner_permission_store_keyspace_optional(const protocol::RawRequest& request);
// Optional "days" <u32>, "force" <true in any case>, "dns" <text>, "ip" <text>, anywhere.
Result<SelfTlsOptions> get_self_tls_options(const protocol::RawRequest& request);

}  // namespace kestrova::main_server::connection
