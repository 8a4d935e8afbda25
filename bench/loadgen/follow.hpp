// The follower side of the load generator: many subscription sessions held open in one thread and read
// to the end, so the subscribers of a benchmark cost one client process on the client's CPUs instead of a
// process each wherever the scheduler puts it.
#pragma once

#include <string>

#include "bench/loadgen/options.hpp"

namespace kestrova::bench {

// Opens options.follow connections, sends `request` (one line, with its line feed) on each, waits for
// each connection's first line and refuses a failure line, prints "following", then reads every connection
// until SIGTERM or SIGINT, options.seconds, or every connection has closed, and prints the lines received
// after the first: the fewest and the most on one connection, and the total. Returns the exit status.
int run_follow(const LoadgenOptions& options, const LoopbackAddress& address, const std::string& request);

}  // namespace kestrova::bench
