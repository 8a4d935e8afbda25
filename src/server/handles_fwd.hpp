// The long-lived handles of the server, declared once: the records that start-up creates and every
// listener, command and background task reaches through a reference or a shared pointer. A header that
// only names them includes this instead of their definitions.
#pragma once

namespace kestrova::server {
struct ServerArgsMainArgs;
}
namespace kestrova::flags {
class Flags;
}
namespace kestrova::credentials {
class SharedCredentials;
}
namespace kestrova::monotonic_counter {
class MonotonicCounter;
}
namespace kestrova::runtime {
class AsyncSemaphore;
}
namespace kestrova::system_structure::inmemory_structure {
class SystemStructureInmemory;
}
namespace kestrova::system_structure::persistent_structure {
class SystemStructurePersisted;
}
namespace kestrova::root_inmemory {
class RootInmemory;
}
namespace kestrova::root_inmemory_timer {
class TimerInmemory;
}
namespace kestrova::root_inmemory_index {
class IndexInmemory;
}
namespace kestrova::root_persistent {
class RootPersistent;
}
namespace kestrova::crud {
class FollowUp;
}
namespace kestrova::subscribition_server::connection {
class ChangeFeed;
}
namespace kestrova::semantic::state {
class SemanticState;
}
namespace kestrova::tasks::indexing {
class IndexTasks;
}
namespace kestrova::tasks::timering {
class TimerTasks;
}
namespace kestrova::tasks::counting {
class CountingTasks;
}
namespace kestrova::tasks::sharding {
struct ShardingNodesTasks;
}
