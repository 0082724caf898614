// Starting another program: an argument vector, never a shell, and no
// inherited descriptors, so a started server holds none of our locks.
// Threads: any.
#pragma once

#include <string>
#include <vector>

namespace plat {

// Starts `path` with `args` (args[0] is the program's own name) as a
// detached process: the caller neither waits for it nor keeps a handle, and
// no zombie is left behind. False when the program could not be started.
bool spawnDetached(const std::string& path, const std::vector<std::string>& args);

}  // namespace plat
