// libFuzzer target for the policy manifest readers: any text read as JSON and as YAML must give a manifest
// or a message without a bad read, and a manifest that reads from valid UTF-8 (manifests arrive inside
// JSON requests, so nothing else reaches them) must read back equal from what either writer makes of it.
#include <cstdlib>
#include <string>

#include "kestrova_external_utils/functions/utf8.hpp"
#include "kestrova_external_utils/governance/manifest.hpp"
#include "kestrova_external_utils/json/writer.hpp"

namespace governance = kestrova::governance;

namespace {

void check_round_trips(const governance::PolicyManifest& manifest) {
  const auto yaml = governance::manifest_to_yaml(manifest);
  if (!yaml || governance::manifest_from_yaml(*yaml) != manifest) std::abort();
  const auto json = kestrova::json::to_text(governance::to_value(manifest));
  if (!json || governance::manifest_from_json(*json) != manifest) std::abort();
}

}  // namespace

// g++ also traces floating-point comparisons (the JSON writer's number layout); this libFuzzer has no hooks
// for them, and they would guide nothing here.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!kestrova::functions::is_valid_utf8(text)) {
    (void)governance::manifest_from_json(text);
    (void)governance::manifest_from_yaml(text);
    return 0;
  }
  if (const auto from_json = governance::manifest_from_json(text)) check_round_trips(*from_json);
  if (const auto from_yaml = governance::manifest_from_yaml(text)) check_round_trips(*from_yaml);
  return 0;
}
