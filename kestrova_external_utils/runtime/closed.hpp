// The failure a runtime primitive reports once it has been closed (a semaphore, a channel, a broadcast).
#pragma once

namespace kestrova::runtime {

struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

}  // namespace kestrova::runtime
