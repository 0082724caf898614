// Termination signals (SIGTERM, SIGINT, SIGHUP) turned into a readable
// descriptor, so an event loop can end cleanly instead of dying with its
// named objects still in place; or handed to a watcher thread, for a program
// whose main thread may be busy in a long call when one arrives.
// Threads: call once from the main thread before other threads start.
#pragma once

#include <functional>

namespace plat {

// Blocks the termination signals in the calling thread and in the threads
// it starts afterwards, and calls `onSignal` with the first that arrives, on
// a thread of its own (the process goes on meanwhile).
void watchTerminationSignals(std::function<void(int)> onSignal);

// A file size limit (`ulimit -f`) then fails the write that reaches it
// (EFBIG, reported like a full disk) instead of ending the whole process
// with SIGXFSZ. For a program's own start: a library loaded by others
// leaves the signals of its host alone.
void ignoreFileSizeSignal();

// Ends the process as `sig` would have (its status says so to the shell).
[[noreturn]] void dieOfSignal(int sig);

// Read end of a pipe that becomes readable when a termination signal
// arrives; -1 on failure.
int terminationSignalFd();

}  // namespace plat
