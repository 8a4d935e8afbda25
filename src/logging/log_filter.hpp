// LogFilter decides which events reach the log file: every module logs at INFO and above, except the
// full-text search engine, whose chatter is kept to WARN and above. It is a stateless value: any thread
// may use any instance at any time without a lock.
#pragma once

#include <string_view>

#include "kestrova_external_utils/logging/log.hpp"

namespace kestrova::logging {

// The target prefix under which the full-text search engine's events are logged ("xapian::...").
inline constexpr std::string_view kFullTextEngineTarget = "xapian:";
static_assert(kFullTextEngineTarget.size() == 7);

class LogFilter {
 public:
  // The most verbose level the filter ever lets through. Producers of finer-grained records (the storage
  // engine's facade) drop anything below it before formatting.
  static constexpr Level max_level() { return Level::Info; }

  // Whether an event of this level and target is written. A target is the engine's when its first seven
  // bytes equal kFullTextEngineTarget; shorter targets never are.
  bool enabled(Level level, std::string_view target) const;
};

}  // namespace kestrova::logging
