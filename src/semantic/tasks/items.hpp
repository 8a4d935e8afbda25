// The embedding task records: a live add (a record's text to embed), a live remove (a record whose
// vector and keyword entry go), and a backfill task (an existing record's text). Each carries the
// sequence number it was issued under. Plain values, moved between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kestrova_external_utils/keys/key.hpp"

namespace kestrova::semantic::tasks {

using SharedText = std::shared_ptr<const std::string>;

struct AddTask {
  std::uint64_t seq = 0;
  SharedText store;
  SharedText keyspace;
  Key key = 0;
  std::string text;
};

struct RemoveTask {
  std::uint64_t seq = 0;
  SharedText store;
  SharedText keyspace;
  Key key = 0;
};

using BackfillTask = AddTask;

// The applied watermarks of the two live kinds: every task of the kind numbered at or below its mark
// is finished.
struct Watermarks {
  std::uint64_t add = 0;
  std::uint64_t remove = 0;
  bool operator==(const Watermarks&) const = default;
};

}  // namespace kestrova::semantic::tasks
