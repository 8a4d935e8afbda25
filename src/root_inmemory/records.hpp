// The record vocabulary both keyspace classes share, under the names the in-memory root's callers know it
// by. The records themselves are not the in-memory root's: they live in keyspace_common.
#pragma once

#include "src/keyspace_common/structure.hpp"

namespace kestrova::root_inmemory {

using keyspace_common::InsertInput;
using keyspace_common::InsertOutcome;
using keyspace_common::kRecordOverhead;
using keyspace_common::Removal;
using keyspace_common::RemoveOutcome;
using keyspace_common::UpdateOutcome;
using keyspace_common::ValueOptions;

}  // namespace kestrova::root_inmemory
