// One tick of the connection supervision: the library calls that decide
// whether the instrument answers and is initialised, made from the state the
// window was in when the tick began. The window runs it on a worker thread
// and applies the outcome on its own thread, so a silent instrument (each
// call waiting out its second) never freezes the window.
// Threads: runs on whatever thread calls it; touches no widget.
#pragma once

#include <cstdint>

#include "CounterApi.h"

namespace pellow {

// Connection states of the window.
enum ConnectionStateValue { kStateNoConnection = 1, kStateNotInitialised = 2, kStateReady = 3 };

enum class TickOutcome {
  Unchanged,    // nothing to show (no answer in state 1, or still answering in 3)
  Ready,        // state 1 found the counter initialised: to 3
  Initialised,  // the counter initialisation succeeded: to 3
  InitFailed,   // the counter initialisation failed: to 1
  Lost,         // state 3 got no answer: to 1
};

// The check (1000 ms), then by state the status read and the counter
// initialisation, in that order.
TickOutcome RunSupervisionTick(const CounterApi& api, std::uint8_t inst, int state);

}  // namespace pellow
