// A target on a TCP connection: the peer of the port server's socket
// transport. It listens on 127.0.0.1 (port chosen by the kernel) or connects
// to a port there, speaks Lumo frames raw or in trace-multiplexer chunks,
// answers each packet (primitive + 1), and on command sends what a test
// needs: frames, bad frames, garbage, chunks of any id, split into TCP
// segments of any size, one frame over and over at full speed, a flood of
// random bytes between its answers; it stops reading (a slow peer) and
// closes.
//
// The frame and chunk code here is written apart from the port server's
// own, so that a fault in one is not mirrored by the other.
//
// Threads: one; it serves the connection and its command input in turn.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

namespace tcppeer {

// Sync 0x10, Length (big-endian, Control and packet), Control, packet,
// checksum (sum of Control and packet).
Bytes EncodeFrame(std::uint8_t control, const Bytes& packet, bool spoilChecksum = false);
// The bytes cut into chunks {id, n, n bytes} of at most 255 bytes each.
Bytes Chunk(std::uint8_t id, const Bytes& bytes);

// Frames out of a byte stream that may break anywhere. With the
// multiplexer, chunks of other ids are skipped whole.
class FrameDecoder {
 public:
  using OnFrame = std::function<void(const Bytes& frame, bool checksumOk)>;
  FrameDecoder(bool multiplexer, std::uint8_t id) : mux_(multiplexer), id_(id) {}
  void Feed(const std::uint8_t* p, std::size_t n, const OnFrame& onFrame);
  void Reset();
  std::uint64_t Skipped() const { return skipped_; }

 private:
  void FeedFrames(const std::uint8_t* p, std::size_t n, const OnFrame& onFrame);
  bool mux_;
  std::uint8_t id_;
  int chunkState_ = 0;  // 0 id, 1 length, 2 payload
  bool chunkOurs_ = false;
  std::size_t chunkLeft_ = 0;
  Bytes in_;
  std::uint64_t skipped_ = 0;  // bytes that belonged to no frame
};

bool ParseHex(const std::string& text, Bytes& out);
std::string Hex(const Bytes& b);

}  // namespace tcppeer

struct TcpTargetOptions {
  bool Listen = false;          // listen on 127.0.0.1, port 0
  unsigned ConnectPort = 0;     // or connect to 127.0.0.1:port (retried for 30 s)
  bool Multiplexer = false;
  unsigned TraceId = 24;
  unsigned Segment = 0;         // write in pieces of this many bytes (0: whole)
  bool Answer = true;           // answer each packet
  bool PrintFrames = false;     // print "FRAME <hex>" for every frame received
  bool Hold = false;            // start without reading (resume to read)
  bool CheckSequence = false;   // packets carry a 32-bit sequence number at byte 4
  unsigned ReceiveBuffer = 0;   // SO_RCVBUF (0: the kernel's)
  std::string From;             // connect: from this local address (e.g. 127.0.0.2)
  std::string To = "127.0.0.1"; // connect: to this address
  bool Garbage = false;         // random bytes at full speed between whatever else it sends
};

bool ParseTcpTargetOptions(const std::vector<std::string>& args, TcpTargetOptions& out, std::string& error);
const char* TcpTargetUsage();

// Runs until the command input ends or "quit"; 0, or 1 when the socket
// could not be set up.
int RunTcpTarget(const TcpTargetOptions& options);
