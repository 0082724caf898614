// Threads: see TcpTarget.h. The socket calls of the peer live here, in one
// file, as the simulators' own I/O.
#include "TcpTarget.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace tcppeer {

// Length counts the Control byte and the packet, so an empty packet gives length 1. The checksum
// is the low byte of Control plus every packet byte. For example, control 0x10 and packet {01 02}
// give 10 00 03 10 01 02 13. spoilChecksum adds 0x5A to that last byte, so a decoder sees a
// mismatch.
Bytes EncodeFrame(std::uint8_t control, const Bytes& packet, bool spoilChecksum) {
  const std::size_t length = packet.size() + 1;
  Bytes f = {0x10, std::uint8_t(length >> 8), std::uint8_t(length), control};
  f.insert(f.end(), packet.begin(), packet.end());
  unsigned sum = control;
  for (std::uint8_t b : packet) sum += b;
  f.push_back(std::uint8_t(spoilChecksum ? sum + 0x5A : sum));
  return f;
}

// Cuts the bytes into {id, n, payload} chunks of up to 255 bytes each, so 600 bytes give chunks of
// 255, 255 and 90. Because of the do-while, an empty input still yields one chunk {id, 0}.
Bytes Chunk(std::uint8_t id, const Bytes& bytes) {
  Bytes out;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(255, bytes.size() - at);
    out.push_back(id);
    out.push_back(std::uint8_t(n));
    out.insert(out.end(), bytes.begin() + long(at), bytes.begin() + long(at + n));
    at += n;
  } while (at < bytes.size());
  return out;
}

// Drops any partial chunk and frame, so bytes left from an earlier connection are never joined to
// the next one's; the skipped count is kept.
void FrameDecoder::Reset() {
  chunkState_ = 0;
  chunkLeft_ = 0;
  in_.clear();
}

// In multiplexer mode a state machine reads each chunk's id byte, then its length byte, then that
// many payload bytes, across any number of calls. Only the payload of chunks with our id reaches
// FeedFrames. The id, length and payload bytes of other chunks all count as skipped. A zero length
// goes straight back to reading an id.
void FrameDecoder::Feed(const std::uint8_t* p, std::size_t n, const OnFrame& onFrame) {
  if (!mux_) {
    FeedFrames(p, n, onFrame);
    return;
  }
  while (n > 0) {
    switch (chunkState_) {
      case 0:
        chunkOurs_ = *p == id_;
        if (!chunkOurs_) ++skipped_;
        chunkState_ = 1;
        ++p, --n;
        break;
      case 1:
        chunkLeft_ = *p;
        if (!chunkOurs_) ++skipped_;
        chunkState_ = chunkLeft_ ? 2 : 0;
        ++p, --n;
        break;
      default: {
        const std::size_t take = std::min(n, chunkLeft_);
        if (chunkOurs_) FeedFrames(p, take, onFrame);
        else skipped_ += take;
        p += take, n -= take, chunkLeft_ -= take;
        if (chunkLeft_ == 0) chunkState_ = 0;
      }
    }
  }
}

// Bytes accumulate in in_ until a whole frame is there. The scan skips to the next Sync byte and
// needs three header bytes, then length + 4 bytes in all. What is still incomplete stays in in_
// for the next call.
void FrameDecoder::FeedFrames(const std::uint8_t* p, std::size_t n, const OnFrame& onFrame) {
  in_.insert(in_.end(), p, p + n);
  std::size_t at = 0;
  for (;;) {
    while (at < in_.size() && in_[at] != 0x10) ++at, ++skipped_;
    if (in_.size() - at < 3) break;
    const std::size_t length = (std::size_t(in_[at + 1]) << 8) | in_[at + 2];
    // A zero length cannot hold a Control byte, so this Sync is taken as noise and the scan moves
    // one byte on.
    if (length == 0) {
      ++at, ++skipped_;
      continue;
    }
    if (in_.size() - at < length + 4) break;
    const Bytes frame(in_.begin() + long(at), in_.begin() + long(at + length + 4));
    unsigned sum = 0;
    // The sum covers bytes 3 to 3 + length - 1, that is Control and packet. A frame with a bad
    // checksum is still consumed and reported, with false.
    for (std::size_t i = 3; i < 3 + length; ++i) sum += frame[i];
    at += length + 4;
    onFrame(frame, std::uint8_t(sum) == frame.back());
  }
  in_.erase(in_.begin(), in_.begin() + long(at));
}

// Each whitespace-separated token must be a whole hexadecimal number up to FF. The first bad token
// ends parsing with false, leaving the bytes parsed before it in out. An empty text yields true
// and no bytes.
bool ParseHex(const std::string& text, Bytes& out) {
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(tok.c_str(), &end, 16);
    if (*end || v > 255) return false;
    out.push_back(std::uint8_t(v));
  }
  return true;
}

// Upper-case, two digits a byte, separated by single spaces: {0x0A, 0xFF} gives "0A FF".
std::string Hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

}  // namespace tcppeer

using namespace tcppeer;

const char* TcpTargetUsage() {
  return "tcp_target (--listen | --connect PORT) [--mux ID] [--segment N] [--no-answer]\n"
         "           [--print-frames] [--hold] [--check-seq] [--rcvbuf N] [--from ADDR] [--to ADDR]\n"
         "           [--garbage]\n"
         "Listens on 127.0.0.1 (prints \"READY <port>\") or connects there (prints\n"
         "\"CONNECTED\" for every connection), answers every packet (primitive + 1).\n"
         "Commands on standard input, one a line:\n"
         "  frame HEX..     send a frame around the packet     badframe HEX..  the same, bad checksum\n"
         "  send HEX..      send the bytes as they are         chunk ID HEX..  one chunk of that id\n"
         "  close           close the connection               hold / resume   stop / go on reading\n"
         "  wait N          print \"REACHED N\" once N packets came   stats   print the counts\n"
         "  stream HEX..    send that frame over and over at full speed, until \"stop\"\n"
         "  quit\n"
         "--from ADDR connects from that local address, --to ADDR to that address in\n"
         "place of 127.0.0.1; --garbage sends random bytes\n"
         "at full speed between its frames while connected.\n"
         "Prints \"CLOSED\" when the other end closes, \"FRAME <hex>\" per frame with\n"
         "--print-frames, and the counts as \"STATS ...\" at the end.\n";
}

// Options are read left to right, and a later one overrides an earlier one. The number helper
// consumes the next argument and accepts only decimal digits up to the given maximum.
bool ParseTcpTargetOptions(const std::vector<std::string>& args, TcpTargetOptions& o, std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto number = [&](unsigned& n, unsigned max) {
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return false;
      }
      char* end = nullptr;
      const unsigned long v = std::strtoul(args[++i].c_str(), &end, 10);
      if (*end || args[i].empty() || v > max) {
        error = a + ": a number up to " + std::to_string(max);
        return false;
      }
      n = unsigned(v);
      return true;
    };
    if (a == "--listen") o.Listen = true;
    else if (a == "--connect") {
      if (!number(o.ConnectPort, 65535)) return false;
    } else if (a == "--mux") {
      o.Multiplexer = true;
      if (!number(o.TraceId, 255)) return false;
    } else if (a == "--segment") {
      if (!number(o.Segment, 1u << 20)) return false;
    } else if (a == "--rcvbuf") {
      if (!number(o.ReceiveBuffer, 1u << 24)) return false;
    } else if (a == "--no-answer") o.Answer = false;
    else if (a == "--print-frames") o.PrintFrames = true;
    else if (a == "--hold") o.Hold = true;
    else if (a == "--check-seq") o.CheckSequence = true;
    else if (a == "--garbage") o.Garbage = true;
    else if (a == "--from" && i + 1 < args.size()) o.From = args[++i];
    else if (a == "--to" && i + 1 < args.size()) o.To = args[++i];
    else {
      // --from or --to without a value also lands here, reported as an unknown option.
      error = "unknown option " + a;
      return false;
    }
  }
  // Exactly one mode is required. --connect 0 leaves ConnectPort at 0, so it counts as no
  // --connect.
  if (o.Listen == (o.ConnectPort != 0)) {
    error = "one of --listen and --connect PORT";
    return false;
  }
  return true;
}

namespace {

// Counters printed by PrintStats; Connections counts every connection adopted, whether accepted or
// connected.
struct Stats {
  unsigned Frames = 0, Bad = 0, Packets = 0, Answers = 0, SequenceErrors = 0, Connections = 0;
};

// Holds at most one connection at a time, plus the listening socket when listening. All I/O
// happens from Run's poll loop, with commands from standard input handled between socket events.
class Peer {
 public:
  explicit Peer(const TcpTargetOptions& o)
      : o_(o), decoder_(o.Multiplexer, std::uint8_t(o.TraceId)), holding_(o.Hold) {}
  ~Peer() {
    CloseConnection();
    if (listenFd_ >= 0) close(listenFd_);
  }

  // Each round polls standard input, the connection and the listening socket. The connection is
  // watched for input only when not holding, and for output only while something waits to be
  // flooded out. Holding with nothing to flood leaves its slot at -1, which poll ignores, so the
  // unread peer fills its buffers. Returns 1 only when the socket cannot be set up or poll fails
  // for a reason other than a signal.
  int Run() {
    if (o_.Listen ? !Listen() : !Connect()) return 1;
    std::string line;
    bool inputOpen = true;
    while (inputOpen) {
      pollfd p[3] = {{0, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
      const bool flooding = fd_ >= 0 && (Flooding() || outAt_ < out_.size());
      if (fd_ >= 0 && (!holding_ || flooding)) p[1].fd = fd_;
      p[1].events = short((holding_ ? 0 : POLLIN) | (flooding ? POLLOUT : 0));
      if (listenFd_ >= 0) p[2].fd = listenFd_;
      if (poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      // The connection polled first: an accept replaces it.
      if (p[1].revents & POLLOUT) Flood();
      // Any event other than POLLOUT, including a hang-up or an error, goes to ReadConnection,
      // whose recv then reports the close.
      if ((p[1].revents & ~POLLOUT) && fd_ >= 0 && !holding_) ReadConnection();
      if (p[2].revents & POLLIN) Accept();
      // End of input or a read error ends the loop. Partial lines stay in pending_ until their
      // newline arrives, and quit leaves the rest of the buffered lines unprocessed.
      if (p[0].revents) {
        char buf[4096];
        const ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) break;
        pending_.append(buf, std::size_t(n));
        for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
          line = pending_.substr(0, nl);
          pending_.erase(0, nl + 1);
          if (!Command(line)) {
            inputOpen = false;
            break;
          }
        }
      }
    }
    PrintStats();
    return 0;
  }

 private:
  static void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  // Returns false if socket, bind or listen fails; a socket made before the failure stays in
  // listenFd_, and the destructor closes it.
  bool Listen() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;  // the kernel's choice: no port guessed, none taken from another test
    // The receive buffer is set before the connection exists: shrunk
    // afterwards, it drops what the window already admitted, and the
    // sender's retransmissions back off for many seconds.
    if (listenFd_ >= 0) SetReceiveBuffer(listenFd_);
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 8) != 0)
      return false;
    socklen_t len = sizeof a;
    // With port 0 the kernel picks the port, so getsockname is how the port printed in READY is
    // learned.
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    Say("READY " + std::to_string(ntohs(a.sin_port)));
    return true;
  }

  // Each attempt uses a new socket, closing the one whose connect failed. An address that does not
  // parse, or a local bind that fails, ends at once without retrying. Only failed connects retry,
  // every 50 ms until 30 s have passed.
  bool Connect() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      SetReceiveBuffer(fd);
      SetNoDelay(fd);
      if (!o_.From.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, o_.From.c_str(), &from.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
          close(fd);
          return false;
        }
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      if (inet_pton(AF_INET, o_.To.c_str(), &a.sin_addr) != 1) {
        close(fd);
        return false;
      }
      a.sin_port = htons(std::uint16_t(o_.ConnectPort));
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        Adopt(fd);
        return true;
      }
      close(fd);
      // The server may not listen yet: a peer retries as a device would.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void SetReceiveBuffer(int fd) {
    if (o_.ReceiveBuffer) {
      const int size = int(o_.ReceiveBuffer);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }

  // Small answers and frames go out at once instead of waiting to be coalesced.
  static void SetNoDelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  // Replacing a connection discards its queued output and any partial frame in the decoder, so
  // nothing from the old connection reaches the new one.
  void Adopt(int fd) {
    CloseConnection();
    fd_ = fd;
    decoder_.Reset();
    ++stats_.Connections;
    Say("CONNECTED");
  }

  // The accepted socket inherits the receive buffer set on the listener, so only the no-delay
  // option is set here. A failed accept leaves the current connection as it was.
  void Accept() {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SetNoDelay(fd);
    Adopt(fd);
  }

  // Stream and garbage settings survive, so a later connection is flooded again at once.
  void CloseConnection() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    out_.clear();
    outAt_ = 0;
  }

  bool Flooding() const { return o_.Garbage || !stream_.empty(); }

  // The connection can take more: what waits goes first, then the next
  // streamed frame or piece of garbage. Frames are queued whole behind
  // what waits, so the stream never breaks inside one.
  void Flood() {
    // New output is generated only when everything queued has gone. A streamed frame is repeated
    // whole until at least kFloodPiece bytes are queued, so a 10-byte frame is copied 410 times,
    // 4100 bytes. Garbage takes the low byte of each xorshift step.
    if (outAt_ == out_.size()) {
      out_.clear();
      outAt_ = 0;
      if (!stream_.empty()) {
        while (out_.size() < kFloodPiece) out_.insert(out_.end(), stream_.begin(), stream_.end());
      } else if (o_.Garbage) {
        for (std::size_t i = 0; i < kFloodPiece; ++i) {
          random_ ^= random_ << 13, random_ ^= random_ >> 7, random_ ^= random_ << 17;
          out_.push_back(std::uint8_t(random_));
        }
      }
    }
    while (outAt_ < out_.size()) {
      // A non-blocking send that would block or fails returns, keeping outAt_, so the next POLLOUT
      // carries on where it stopped. A broken connection is left for ReadConnection to notice.
      const ssize_t w = send(fd_, out_.data() + outAt_, out_.size() - outAt_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      outAt_ += std::size_t(w);
    }
  }

  void ReadConnection() {
    std::uint8_t buf[65536];
    // Non-blocking, so a readiness report with nothing to read returns without closing; zero means
    // the other end closed.
    const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      CloseConnection();
      Say("CLOSED");
      return;
    }
    decoder_.Feed(buf, std::size_t(n), [this](const Bytes& frame, bool good) { OnFrame(frame, good); });
  }

  // The frame holds four header bytes before the packet and the checksum after it. Bad frames are
  // counted and, with --print-frames, printed, but are neither checked for sequence nor answered.
  void OnFrame(const Bytes& frame, bool good) {
    ++stats_.Frames;
    if (o_.PrintFrames) Say("FRAME " + Hex(frame));
    if (!good) {
      ++stats_.Bad;
      return;
    }
    Bytes packet(frame.begin() + 4, frame.end() - 1);
    ++stats_.Packets;
    if (o_.CheckSequence) {
      std::uint32_t seq = 0;
      // The sequence number is read in host byte order from packet bytes 4 to 7. After any packet
      // the expected number is its number plus one, so one gap counts once. A packet too short to
      // carry one counts as an error and sets the expectation to 1.
      if (packet.size() >= 8) std::memcpy(&seq, packet.data() + 4, 4);
      if (packet.size() < 8 || seq != nextSequence_) ++stats_.SequenceErrors;
      nextSequence_ = seq + 1;
    }
    // Only the exact count fires here; the wait command itself reports a count already reached.
    if (waitFor_ && stats_.Packets == waitFor_) {
      Say("REACHED " + std::to_string(waitFor_));
      waitFor_ = 0;
    }
    if (o_.Answer && packet.size() >= 4) {
      // The primitive sits little-endian at packet bytes 2 and 3: 34 12 becomes 35 12, and FFFF
      // wraps to 0000. The Control byte carries the low four bits of counter_ in its high nibble,
      // so counter values 1 and 17 both give 0x10.
      const std::uint16_t primitive = std::uint16_t((packet[2] | (packet[3] << 8)) + 1);
      packet[2] = std::uint8_t(primitive);
      packet[3] = std::uint8_t(primitive >> 8);
      SendFrame(EncodeFrame(std::uint8_t(++counter_ << 4), packet));
      ++stats_.Answers;
    }
  }

  // With the multiplexer, every frame is wrapped in chunks of the trace id.
  void SendFrame(const Bytes& frame) { Send(o_.Multiplexer ? Chunk(std::uint8_t(o_.TraceId), frame) : frame); }

  // Whole, or in pieces of o_.Segment bytes with a pause between them, so
  // that the other end meets them in separate reads.
  void Send(const Bytes& bytes) {
    // Without a connection the bytes are dropped. While flooding, or with output still queued,
    // bytes go behind the queue, so they never land inside a streamed frame or garbage piece.
    // Otherwise they are written with blocking sends, and a failed send drops the rest.
    if (fd_ < 0) return;
    if (Flooding() || outAt_ < out_.size()) {
      out_.insert(out_.end(), bytes.begin(), bytes.end());
      return;
    }
    const std::size_t piece = o_.Segment ? o_.Segment : bytes.size();
    for (std::size_t at = 0; at < bytes.size();) {
      if (at) std::this_thread::sleep_for(std::chrono::microseconds(200));
      const std::size_t n = std::min(piece, bytes.size() - at);
      if (!SendAll(bytes.data() + at, n)) return;
      at += n;
    }
  }

  // Blocking send; MSG_NOSIGNAL turns a write to a closed connection into an error instead of
  // SIGPIPE.
  bool SendAll(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w, n -= std::size_t(w);
    }
    return true;
  }

  // Returns false only for quit. A frame-type command whose hex does not parse falls through to
  // ERROR, as does any unknown verb. close prints no CLOSED, since that line reports the other end
  // closing.
  bool Command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::string rest;
    std::getline(in, rest);
    Bytes bytes;
    if (verb == "quit") return false;
    if (verb == "close") {
      CloseConnection();
    } else if (verb == "hold") {
      holding_ = true;
    } else if (verb == "resume") {
      holding_ = false;
    } else if (verb == "stats") {
      PrintStats();
    } else if (verb == "wait") {
      // A wait for a count already reached, including 0, is reported at once and cleared. A new
      // wait replaces the previous one.
      waitFor_ = unsigned(std::strtoul(rest.c_str(), nullptr, 10));
      if (stats_.Packets >= waitFor_) {
        Say("REACHED " + std::to_string(waitFor_));
        waitFor_ = 0;
      }
    } else if ((verb == "frame" || verb == "badframe") && ParseHex(rest, bytes)) {
      SendFrame(EncodeFrame(std::uint8_t(++counter_ << 4), bytes, verb == "badframe"));
    } else if (verb == "stream" && ParseHex(rest, bytes)) {
      // The frame is encoded once and then repeated unchanged, Control included, until stop; a new
      // stream replaces the old one. stop ends only the stream, not --garbage.
      stream_ = EncodeFrame(std::uint8_t(++counter_ << 4), bytes);
    } else if (verb == "stop") {
      stream_.clear();
    } else if (verb == "send" && ParseHex(rest, bytes)) {
      Send(bytes);
    } else if (verb == "chunk" && ParseHex(rest, bytes) && !bytes.empty()) {
      // The first byte is the id and the rest the payload, with the length byte inserted between
      // them: chunk 18 AA BB sends 18 02 AA BB.
      const std::uint8_t n = std::uint8_t(bytes.size() - 1);
      bytes.insert(bytes.begin() + 1, n);  // id, length, payload
      Send(bytes);
    } else {
      Say("ERROR " + line);
    }
    return true;
  }

  void PrintStats() {
    char buf[200];
    std::snprintf(buf, sizeof buf, "STATS frames=%u bad=%u packets=%u answers=%u seqerr=%u skipped=%llu connections=%u",
                  stats_.Frames, stats_.Bad, stats_.Packets, stats_.Answers, stats_.SequenceErrors,
                  static_cast<unsigned long long>(decoder_.Skipped()), stats_.Connections);
    Say(buf);
  }

  TcpTargetOptions o_;
  FrameDecoder decoder_;
  int listenFd_ = -1;
  int fd_ = -1;
  bool holding_ = false;
  std::string pending_;
  // Shared by answers and commanded frames, so their Control nibbles count up together.
  std::uint8_t counter_ = 0;
  std::uint32_t nextSequence_ = 0;
  unsigned waitFor_ = 0;
  Stats stats_;
  // Flooding: what waits to be sent, how much of it went, the streamed
  // frame, and the garbage generator (xorshift).
  static constexpr std::size_t kFloodPiece = 4096;
  Bytes out_;
  std::size_t outAt_ = 0;
  Bytes stream_;
  // A nonzero seed, since xorshift started from zero stays zero.
  std::uint64_t random_ = 0x9E3779B97F4A7C15ull;
};

}  // namespace

int RunTcpTarget(const TcpTargetOptions& options) {
  Peer peer(options);
  return peer.Run();
}
