// The bare TCP baseline of the socket benchmark: plain loopback sockets with
// no framing and no port server, kept in one place as the bench's own
// system calls.
// Threads: any; no state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace baretcp {

// A listening socket on 127.0.0.1 with a port the kernel chose.
int listenLoopback(std::uint16_t* port);
int acceptOne(int listenFd);
int connectLoopback(std::uint16_t port);
bool writeAll(int fd, const void* p, std::size_t n);
bool readAll(int fd, void* p, std::size_t n);
void closeFd(int fd);

}  // namespace baretcp
