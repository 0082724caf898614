// Stopping in a debugger, only when one is attached: a program run without
// one goes on as if nothing happened.
// Threads: any.
#pragma once

namespace plat {

bool debuggerAttached();
// Raises SIGTRAP when a debugger is attached; otherwise nothing.
void breakIntoDebugger();

}  // namespace plat
