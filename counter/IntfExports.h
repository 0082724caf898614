// What the firmware exports share with the interface exports.
// Threads: callers hold ApiLock.
#pragma once

#include <cstdint>

// Deletes the instance (1), waiting a short while for a delivery of the
// receive thread that still holds it; 0 for an unknown number (reported),
// an instance still in use after that, or at once when a mail handler of
// that instance calls (its own delivery is what holds it).
std::uint8_t DeleteInstWhenFree(std::uint8_t inst, std::uint8_t stopServer);
