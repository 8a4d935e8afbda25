/*
 * Holds the configuration record's rules: default values, the division of permits, environment
 * overrides, its JSON form and changes to the stored file. Defaults are built first and the
 * environment is laid over them, while the JSON writer and reader must agree on member names. The
 * setters at the end go through one locked read, change and save cycle on the file and do not
 * touch a configuration already in memory. Reading from text either yields a whole record or an
 * error message, never a partly filled one.
 */
#include "kestrova_external_utils/configuration/structure.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kestrova_external_utils/functions/atomic_file.hpp"
#include "kestrova_external_utils/functions/environment.hpp"
#include "kestrova_external_utils/json/record.hpp"
#include "kestrova_external_utils/json/text_cursor.hpp"
#include "kestrova_external_utils/json/writer.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"

namespace kestrova::configuration {
namespace {

namespace svg = static_values_global;
constexpr std::string_view kLogTarget = "kestrova_external_utils::configuration";

// Single-precision product rounded half away from zero; negatives as 0, saturating at the u64 maximum.
std::uint64_t rounded_share(std::uint64_t total, float fraction) {
  const float product = static_cast<float>(total) * fraction;
  const float rounded = std::round(product);
  // Written as a negation so that NaN also gives 0.
  if (!(rounded > 0.0f)) return 0;
  // The literal is 2 to the power 64, exact in single precision; converting a value this large to
  // 64 bits would be undefined, so it is caught before the cast.
  if (rounded >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::optional<std::uint16_t> env_port() {
  const auto text = functions::env_text("KESTROVA_PORT");
  if (!text) return std::nullopt;
  // A port that does not parse or exceeds the limit counts as not set, so the configured port
  // stays in force.
  const auto port = functions::parse_unsigned_decimal(*text, kMaxMainPort);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

// The comma goes before a member rather than after it, so the writer need not know which member is
// last; the first one in each object must pass true.
void write_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  json::write_string(out, key);
  out.push_back(':');
}

void write_number_member(std::string& out, std::string_view key, std::uint64_t value) {
  write_key(out, key);
  json::write_u64(out, value);
}

void write_text_member(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  write_key(out, key, first);
  json::write_string(out, value);
}

json::Status read_setup(json::TextCursor& cursor, Setup& out) {
  static constexpr json::Field kFields[] = {{"host"}, {"port"}};
  static constexpr json::RecordShape kShape{"struct Setup", kFields};
  // The field number is the position in kFields, so the order of that list and the choice below
  // must change together.
  return json::read_record(cursor, kShape, [&](std::size_t field, json::TextCursor& c) -> json::Status {
    return field == 0 ? json::read_into(c, out.host) : json::read_into(c, out.port);
  });
}

}  // namespace

std::vector<std::uint64_t> Configuration::get_servers_permits(const std::vector<bool>& servers_flag,
                                                              std::uint64_t total) {
  // A list shorter than three means every listener is enabled, which also keeps the indexing below
  // within bounds.
  const bool all = servers_flag.size() < 3;
  const bool main = all || servers_flag[0];
  const bool subscription = all || servers_flag[1];
  const bool peer = all || servers_flag[2];
  // Each combination with a listener enabled shares out 0.70 of the total; the other 0.30 is left
  // for the three operation pools at 0.1 each. With a total of 100 and all three enabled the
  // listeners get 35, 10 and 25, and the pools 10 each. With none enabled the fractions stay zero.
  std::array<float, 3> fractions{};
  if (main && subscription && peer) {
    fractions = {0.35f, 0.10f, 0.25f};
  } else if (main && subscription) {
    fractions = {0.50f, 0.20f, 0.0f};
  } else if (main && peer) {
    fractions = {0.45f, 0.0f, 0.25f};
  } else if (main) {
    fractions = {0.70f, 0.0f, 0.0f};
  } else if (subscription && peer) {
    fractions = {0.0f, 0.25f, 0.45f};
  } else if (subscription) {
    fractions = {0.0f, 0.70f, 0.0f};
  } else if (peer) {
    fractions = {0.0f, 0.0f, 0.70f};
  }
  const std::array<bool, 3> enabled{main, subscription, peer};
  std::vector<std::uint64_t> permits(3);
  for (std::size_t i = 0; i < 3; ++i) {
    // An enabled listener gets at least one permit even when its share rounds to nothing: a total
    // of 2 at 0.10 is 0.2, rounded to 0 and raised to 1. Small totals can therefore add up to more
    // than they started with. A disabled listener gets 0.
    permits[i] = enabled[i] ? std::max<std::uint64_t>(1, rounded_share(total, fractions[i])) : 0;
  }
  return permits;
}

// The share of one operation pool, raised to at least 1 for the same reason as a listener's.
std::uint64_t Configuration::pool_permits(std::uint64_t total) {
  return std::max<std::uint64_t>(1, rounded_share(total, 0.1f));
}

Configuration Configuration::new_default(const std::vector<bool>& servers_flag) {
  Configuration config;
  config.setup = Setup{std::string(svg::DEFAULT_HOST), svg::DEFAULT_PORT};
  config.expiration = svg::DEFAULT_CHECK_RATE / 100;
  config.snapshot_rate = 0;
  config.servers_permits = get_servers_permits(servers_flag, svg::DEFAULT_PERMITS());
  config.default_index_operations_permits = pool_permits(svg::DEFAULT_PERMITS());
  config.default_timer_operations_permits = config.default_index_operations_permits;
  config.default_bulk_operations_permits = config.default_index_operations_permits;
  config.tls_certificate_path = svg::DEFAULT_TLS_CERTIFICATE_PATH();
  config.tls_key_path = svg::DEFAULT_TLS_KEY_PATH();
  config.manual = false;
  // Must stay last, or the defaults above would overwrite the overrides.
  config.apply_environment();
  return config;
}

// Each setting is replaced only when its variable yields a value, so calling this again under the
// same environment changes nothing. The permits are not touched here.
void Configuration::apply_environment() {
  if (const auto rate = functions::env_u64("KESTROVA_SNAPSHOT_RATE")) snapshot_rate = *rate;
  if (const auto expiry = functions::env_u64("KESTROVA_EXPIRATION_RATE")) expiration = *expiry;
  if (auto cert = functions::env_text("KESTROVA_TLS_CERT")) tls_certificate_path = std::move(*cert);
  if (auto key = functions::env_text("KESTROVA_TLS_KEY")) tls_key_path = std::move(*key);
  if (const auto port = env_port()) setup.port = *port;
}

std::string Configuration::get_host_port(std::size_t listener) const {
  // Listeners share the host and sit on consecutive ports: with a main port of 7000, listener 0 is
  // on 7000, listener 1 on 7001 and any higher number on 7002.
  const std::uint16_t offset = listener == 0 ? 0 : listener == 1 ? 1 : 2;
  return fmt::format("{}:{}", setup.host, static_cast<std::uint16_t>(setup.port + offset));
}

std::pair<std::string, std::string> Configuration::get_tls_params() const {
  return {tls_certificate_path, tls_key_path};
}

// Members are written in a fixed order under the names from_json_text reads; a name changed here
// must change there as well.
std::expected<std::string, std::string> Configuration::to_json_text() const {
  std::string out;
  out.reserve(384);
  out.push_back('{');
  write_key(out, "setup", true);
  out.push_back('{');
  write_text_member(out, "host", setup.host, true);
  write_number_member(out, "port", setup.port);
  out.push_back('}');
  write_number_member(out, "expiration", expiration);
  write_number_member(out, "snapshot_rate", snapshot_rate);
  write_key(out, "servers_permits");
  out.push_back('[');
  for (std::size_t i = 0; i < servers_permits.size(); ++i) {
    if (i != 0) out.push_back(',');
    json::write_u64(out, servers_permits[i]);
  }
  out.push_back(']');
  write_number_member(out, "default_index_operations_permits", default_index_operations_permits);
  write_number_member(out, "default_timer_operations_permits", default_timer_operations_permits);
  write_number_member(out, "default_bulk_operations_permits", default_bulk_operations_permits);
  write_text_member(out, "tls_certificate_path", tls_certificate_path);
  write_text_member(out, "tls_key_path", tls_key_path);
  write_key(out, "manual");
  json::write_bool(out, manual);
  // The mark depends on the value being written, not on the expiration_in_seconds field. Without
  // it an expiration of 1200 seconds would be taken for milliseconds at the next load and shrink
  // to 1. Smaller values need no mark because the migration leaves them alone.
  if (expiration >= kMillisecondEraExpiration) {
    write_key(out, "expiration_in_seconds");
    json::write_bool(out, true);
  }
  out.push_back('}');
  return out;
}

std::expected<Configuration, std::string> Configuration::from_json_text(std::string_view text) {
  // The positions in this list are the case numbers of the switch below, so a member inserted in
  // the middle shifts the cases after it. The last one is optional, since the writer leaves it out
  // for small expirations.
  static constexpr json::Field kFields[] = {
      {"setup"},
      {"expiration"},
      {"snapshot_rate"},
      {"servers_permits"},
      {"default_index_operations_permits"},
      {"default_timer_operations_permits"},
      {"default_bulk_operations_permits"},
      {"tls_certificate_path"},
      {"tls_key_path"},
      {"manual"},
      {"expiration_in_seconds", false},
  };
  static constexpr json::RecordShape kShape{"struct Configuration", kFields};
  Configuration config;
  json::TextCursor cursor(text);
  auto status = json::read_record(cursor, kShape, [&](std::size_t field, json::TextCursor& c) -> json::Status {
    switch (field) {
      case 0: return read_setup(c, config.setup);
      case 1: return json::read_into(c, config.expiration);
      case 2: return json::read_into(c, config.snapshot_rate);
      case 3: return json::read_into(c, config.servers_permits);
      case 4: return json::read_into(c, config.default_index_operations_permits);
      case 5: return json::read_into(c, config.default_timer_operations_permits);
      case 6: return json::read_into(c, config.default_bulk_operations_permits);
      case 7: return json::read_into(c, config.tls_certificate_path);
      case 8: return json::read_into(c, config.tls_key_path);
      case 9: return json::read_into(c, config.manual);
      default: return json::read_into(c, config.expiration_in_seconds);
    }
  });
  // The end of the text is checked only after the record was read, so the first error is the one
  // reported.
  if (status) status = cursor.finish();
  if (!status) return std::unexpected(status.error().to_string());
  return config;
}

namespace {

// The record the file holds; the caller holds the file's lock.
Result<Configuration> read_stored(const std::string& path) {
  // Unlike the start-up load, a failure here never creates a default record; the detail goes to
  // the log and the caller gets only the error kind.
  auto stored = traits::read_from_file<Configuration>(path);
  if (!stored) {
    LOG_ERROR(kLogTarget, "{}", stored.error().message);
    return std::unexpected(CustomError(ErrorKind::ErrorReadingFiles));
  }
  return std::move(*stored);
}

}  // namespace

Result<void> Configuration::update_file(const std::function<void(Configuration&)>& change, const std::string& path) {
  // The lock spans the read, the change and the save, so two updates cannot both start from the
  // same old record and lose one of the changes.
  auto lock = functions::lock_file(path);
  auto stored = read_stored(path);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The change is applied to the record just read from the file, so overrides held only in a
  // running configuration are not written by it.
  change(*stored);
  if (auto saved = traits::save_to_file(*stored, path, svg::PAGE_SIZE); !saved) {
    LOG_ERROR(kLogTarget, "{}", saved.error().message);
    return std::unexpected(CustomError(ErrorKind::ErrorSavingFiles));
  }
  return {};
}

Result<void> Configuration::set_host_port(std::string_view host, std::string_view port, const std::string& path) {
  // Checked before the file is locked or read, so a bad port leaves the file untouched. The limit
  // is the one the environment's port must meet.
  const auto parsed = functions::read_unsigned_decimal(port, kMaxMainPort);
  if (!parsed) {
    LOG_ERROR(kLogTarget, "{}", functions::describe(parsed.error()));
    return std::unexpected(CustomError(ErrorKind::InvalidRequest));
  }
  return update_file(
      [&](Configuration& stored) {
        stored.setup.host = std::string(host);
        stored.setup.port = static_cast<std::uint16_t>(*parsed);
      },
      path);
}

Result<std::pair<std::string, std::string>> Configuration::recorded_tls_params(const std::string& path) {
  // Answers from the file rather than from memory, so it sees paths recorded since start-up.
  auto lock = functions::lock_file(path);
  auto stored = read_stored(path);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return stored->get_tls_params();
}

Result<void> Configuration::set_tls_params(std::string_view certificate_path, std::string_view key_path,
                                           const std::string& path) {
  // The two paths go together: both given or both empty is accepted, and a certificate without a
  // key, or a key without a certificate, is refused before the file is touched.
  if (certificate_path.empty() != key_path.empty()) return std::unexpected(CustomError(ErrorKind::InvalidRequest));
  return update_file(
      [&](Configuration& stored) {
        stored.tls_certificate_path = std::string(certificate_path);
        stored.tls_key_path = std::string(key_path);
      },
      path);
}

}  // namespace kestrova::configuration
