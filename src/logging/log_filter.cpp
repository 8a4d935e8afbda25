/*
 * Ranks levels as numbers, so an event passes when its rank reaches the threshold picked by its
 * target's prefix.
 */
#include "src/logging/log_filter.hpp"

namespace kestrova::logging {
namespace {

int severity(Level level) {
  switch (level) {
    case Level::Info: return 0;
    case Level::Warn: return 1;
    case Level::Error: return 2;
  }
  // A value matching no case ranks with Error, so it passes either threshold.
  return 2;
}

}  // namespace

bool LogFilter::enabled(Level level, std::string_view target) const {
  const bool full_text_engine = target.starts_with(kFullTextEngineTarget);
  const Level threshold = full_text_engine ? Level::Warn : max_level();
  return severity(level) >= severity(threshold);
}

}  // namespace kestrova::logging
