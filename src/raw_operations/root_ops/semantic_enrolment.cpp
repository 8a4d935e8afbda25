#include "src/raw_operations/root_ops/semantic_enrolment.hpp"

#include <algorithm>
#include <atomic>

namespace kestrova::raw_operations::root_ops {
namespace {

std::atomic<std::shared_ptr<SemanticEnrolment>>& installed() {
  static std::atomic<std::shared_ptr<SemanticEnrolment>> enrolment;
  return enrolment;
}

bool asks_semantic_off(const std::vector<std::string>& raw) {
  return std::adjacent_find(raw.begin(), raw.end(), [](const std::string& a, const std::string& b) {
           return a == "semantic" && b == "off";
         }) != raw.end();
}

// Makes the first "semantic" token the enrolment reads be followed by "off".
void switch_off(std::vector<std::string>& arguments) {
  const auto semantic = std::find(arguments.begin(), arguments.end(), "semantic");
  if (semantic == arguments.end()) {
    arguments.insert(arguments.end(), {"semantic", "off"});
  } else if (semantic + 1 == arguments.end()) {
    arguments.push_back("off");
  } else {
    *(semantic + 1) = "off";
  }
}

}  // namespace

std::shared_ptr<SemanticEnrolment> installed_semantic_enrolment() { return installed().load(); }

void install_semantic_enrolment(std::shared_ptr<SemanticEnrolment> enrolment) {
  installed().store(std::move(enrolment));
}

std::vector<std::string> owner_semantic_arguments(const std::vector<std::string>& raw, bool model_named,
                                                  const std::vector<std::string>& granted_models) {
  std::vector<std::string> arguments = raw;
  if (model_named) return arguments;
  if (granted_models.empty() || asks_semantic_off(raw)) {
    switch_off(arguments);
    return arguments;
  }
  // A "model" token with nothing after it makes the enrolment read "model" as the key, which no model has.
  arguments.insert(arguments.end(), {"model", granted_models.front()});
  return arguments;
}

}  // namespace kestrova::raw_operations::root_ops
