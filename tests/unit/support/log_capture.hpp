// Records every log line as "<LEVEL> <message>" while alive, for tests that check what was logged from
// the test's own thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestrova_external_utils/logging/log.hpp"

namespace kestrova::testing {

class LogCapture {
 public:
  LogCapture() {
    logging::set_sink([this](logging::Level level, std::string_view, std::string message) {
      lines_.push_back(std::string(logging::level_name(level)) + " " + message);
    });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { logging::set_sink(nullptr); }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace kestrova::testing
