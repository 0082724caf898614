// Termination signals (SIGTERM, SIGINT, SIGHUP) turned into a readable
// descriptor, so an event loop can end cleanly instead of dying with its
// named objects still in place.
// Threads: call once from the main thread before other threads start.
#pragma once

namespace plat {

// Read end of a pipe that becomes readable when a termination signal
// arrives; -1 on failure.
int terminationSignalFd();

}  // namespace plat
