// What stands under a port server's name, as a client or a tool sees it
// from outside: a server writes its layout version last when it starts, and
// a killed one leaves its shared memory behind while clients still hold it.
// Threads: any.
#pragma once

#include <string>

enum class VornServerProbe {
  None,         // no shared memory of that name (or one too small for a header)
  Starting,     // its creator lives and has not written the version yet
  Ready,        // this build's layout: connects are taken
  OtherLayout,  // a server of another build, which will not change
  Dead,         // its creator is gone: what is left is no server
};

VornServerProbe VornProbeServer(const std::string& name);
