// The one shared configuration instance of a running server: the record loaded at start-up behind an
// asynchronous read/write lock, read by the listeners and the TLS set-up. Created once by `initialize`
// in the start-up sequence; afterwards any coroutine may lock it.
#pragma once

#include <memory>
#include <vector>

#include "kestrova_external_utils/configuration/structure.hpp"
#include "kestrova_external_utils/runtime/rw_lock.hpp"

namespace kestrova::configuration {

using SharedConfiguration = runtime::AsyncRwLocked<Configuration>;

// Loads "config.qzel" (DEFAULT_FILEPATH_CONFIGURATION) with the loaded flags' enabled-listener list, or
// ends the process: a digest failure is logged at ERROR and written to standard error, a failed save of a
// new or re-split record is logged at ERROR; both exit with status 1. Blocking; call it before any other
// task exists.
std::shared_ptr<SharedConfiguration> initialize(const std::vector<bool>& servers_flag);

}  // namespace kestrova::configuration
