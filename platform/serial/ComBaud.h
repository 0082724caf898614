// Baud rates that have no B<rate> constant. Kept in a file of its own
// because <asm/termbits.h> and <termios.h> define the same names.
// Threads: any; no state.
#pragma once

#include <cstdint>

namespace plat::serial_detail {

// Sets both directions of the open tty `fd` to `baud` through the kernel's
// arbitrary-rate interface. False with errno set when the device refuses.
bool SetCustomBaud(int fd, std::uint32_t baud);
// The output rate of the open tty `fd` in bits per second.
bool GetBaud(int fd, std::uint32_t* baud);

}  // namespace plat::serial_detail
