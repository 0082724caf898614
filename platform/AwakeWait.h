// A wait for a thread that streams: right after it waited, the next event
// it waits on often comes within microseconds (the other side of a channel
// hands over its next packet). Watching awake for that long spares both
// sides a sleep and a wake-up, which cost far more than the watch in a
// virtual machine; the watcher yields all along, so a program it shares a
// processor with goes on meanwhile. Only while watching pays (a SpinGate per
// thread): a thread that waits for slow answers soon sleeps at once.
// Threads: any; each thread keeps its own gate.
#pragma once

#include <cstdint>
#include <span>

#include "NamedObjects.h"

namespace plat {

// How long a wait watches awake before it sleeps.
inline constexpr std::int64_t kAwakeWatchNs = 20'000;

// waitAny, watching awake first while that pays. The watch adds at most
// kAwakeWatchNs to a wait that times out.
int waitAnyAwake(std::span<Event* const> events, std::uint32_t timeoutMs);

}  // namespace plat
