// The peers of the scaling bench, each a process of its own (the bench
// starts copies of itself): one moves its tokens through the port server's
// loopback routing as a channel client, the other through a Unix-socket
// mesh. Both print "READY" once they can take part, then follow the control
// lines of TokenBook.h and print its report once drained.
// Threads: the peer's main thread; the channel peer adds one that reads
// the control lines.
#pragma once

#include <cstdint>
#include <string>

namespace scalebench {

// A channel client of `server` with program id `self`, sending its tokens
// to `next`. Exit status 0 after "quit", 2 on a failure.
int RunChannelPeer(const std::string& server, std::uint8_t self, std::uint8_t next, int window);

// Peer `index` of `count`, listening as `prefix` + index and sending its
// tokens to the peer after it (the last one's to the first).
int RunMeshPeer(const std::string& prefix, int index, int count, int window);

}  // namespace scalebench
