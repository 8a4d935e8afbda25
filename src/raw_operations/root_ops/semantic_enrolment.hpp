// The store and keyspace commands' side of semantic search: enrolling a new keyspace, forgetting the
// keyspaces of a removed keyspace or store, and the enrolment options an owner's keyspace is created
// with. Semantic search installs its enrolment once at start-up; while none is installed, the commands
// leave semantic search alone. The installed enrolment is shared by every task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace kestrova::raw_operations::root_ops {

// None of these fail the command that calls them: each logs its own failures.
class SemanticEnrolment {
 public:
  virtual ~SemanticEnrolment() = default;
  // Enrols the new keyspace as `arguments` (the request's tokens, with an owner's defaults) ask: the first
  // "semantic" followed by "off" keeps it out, the token after the first "model" names the model and the
  // one after the first "field" the field.
  virtual asio::awaitable<void> auto_enroll_keyspace(std::string store, std::string keyspace, bool persistent,
                                                     std::vector<std::string> arguments) = 0;
  virtual asio::awaitable<void> unenroll_keyspace(std::string store, std::string keyspace) = 0;
  virtual asio::awaitable<void> unenroll_store(std::string store) = 0;
};

// The installed enrolment, or null. Callable from any thread.
std::shared_ptr<SemanticEnrolment> installed_semantic_enrolment();
// Installs `enrolment` (null uninstalls).
void install_semantic_enrolment(std::shared_ptr<SemanticEnrolment> enrolment);

// The enrolment arguments of a keyspace that an owner creates. A model the request names has passed the
// governance decision and is kept. Otherwise the owner's grant decides: the first model it lists when it
// lists any and the request does not switch semantic search off, else no enrolment at all. The result is
// written so that the enrolment reads exactly that, whichever "semantic" or "model" token it reads.
std::vector<std::string> owner_semantic_arguments(const std::vector<std::string>& raw, bool model_named,
                                                  const std::vector<std::string>& granted_models);

}  // namespace kestrova::raw_operations::root_ops
