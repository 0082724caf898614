// A client program for the multi-process channel tests, built 64-bit and
// 32-bit from this source: it connects, says "READY <program id>" on its
// standard output, then echoes every packet it receives back through the
// server with byte 0 replaced by the reply id, so the loopback router takes
// it to that program. A packet with task id 0xFF makes it disconnect and end
// with 0. With --reconnect, a broken connection (its server died) is
// dropped and made again as soon as a server of the name answers, with a
// new "READY <program id>" line. With --stream it echoes nothing: it sends
// a 4-byte packet to the reply id every 2 ms, says "SENDING" after the
// first, and ends with 3 as soon as a send answers the broken connection.
// With --ask it sends nothing: at each line on its standard input it asks
// the server's version and says "ANSWER <code>" (the request's result); it
// ends with 0 when its input ends.
// Plain C++: there is no 32-bit test framework here.
//
//   vorn_peer <server name> <program id | auto> <reply id> [--reconnect | --stream | --ask]
//
// Exit codes: 0 told to stop, 1 bad arguments or connect failed, 2 a call
// failed, 3 the connection broke.
// Threads: main only.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "ClientWait.h"
#include "Corvane.h"
#include "NamedObjects.h"

namespace {

constexpr std::uint8_t kStopTask = 0xFF;
constexpr int kBroken = 3;

int failed(VornErrorType e) { return e == VORN_ERROR_BROKEN_CONNECTION ? kBroken : 2; }

int parseId(const char* s) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 0);
  if (!end || *end || v < 0 || v > 255) return -1;
  return static_cast<int>(v);
}

// Waits have no limit: a lost wake would hang the peer, and the test's own
// deadline turns that into a failure.
VornErrorType sendAll(VornClientType* c, const VornLumoMessageType& m, std::uint32_t size) {
  return qhtest::sendPacket(c, m, size, qhtest::kForever);
}

// `pollMs`: how often to look without a wake-up: a killed server wakes
// nobody, and only a call finds out that it is gone.
int echo(VornClientType* c, std::uint8_t replyId, std::uint32_t pollMs) {
  auto* dataIn = static_cast<plat::Event*>(c->UlDataInEvent);
  auto* freeSpace = static_cast<plat::Event*>(c->DlFreeSpaceEvent);
  plat::Event* waits[] = {dataIn, freeSpace};
  auto m = std::make_unique<VornLumoMessageType>();
  for (;;) {
    // Reset before draining: a buffer handed over after the reset sets the
    // event again, so no wake is lost between the last get and the wait.
    dataIn->reset();
    for (;;) {
      std::uint32_t size = 0;
      const VornErrorType e = VornGetPacketFromServer(c, m.get(), &size);
      if (e == VORN_ERROR_NO_DATA) break;
      if (e != VORN_ERROR_SUCCESS) {
        std::fprintf(stderr, "vorn_peer: get: %s\n", VornGetErrorString(e));
        return failed(e);
      }
      if (size >= 2 && m->TaskId == kStopTask) {
        VornDisconnect(c);
        return 0;
      }
      m->ProgramId = replyId;
      if (const VornErrorType s = sendAll(c, *m, size); s != VORN_ERROR_SUCCESS) {
        std::fprintf(stderr, "vorn_peer: send: %s\n", VornGetErrorString(s));
        return failed(s);
      }
    }
    // Records left in a partly filled down-link buffer go as soon as the
    // server has released the one it holds.
    freeSpace->reset();
    const VornErrorType p = VornSendPendingPacketsToServer(c);
    if (p != VORN_ERROR_SUCCESS && p != VORN_ERROR_NO_DATA) {
      std::fprintf(stderr, "vorn_peer: pending: %s\n", VornGetErrorString(p));
      return failed(p);
    }
    if (plat::waitAny(waits, pollMs) == -2) return 2;
  }
}

// Sends until a send fails. A packet every 2 ms keeps the buffers of a
// dead server from filling for more than 17 s (8,750 4-byte records each):
// until then only the send's own ask can tell that the server has gone.
int stream(VornClientType* c, std::uint8_t to) {
  VornLumoMessageType m{};
  m.ProgramId = to;
  for (bool first = true;; first = false) {
    const VornErrorType e = VornSendPacketToServer(c, &m, 4);
    if (e != VORN_ERROR_SUCCESS && e != VORN_ERROR_NO_DATA) {
      std::fprintf(stderr, "vorn_peer: send: %s\n", VornGetErrorString(e));
      return failed(e);
    }
    if (first) {
      std::printf("SENDING\n");
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Asks the server's version once per input line.
int ask(VornClientType* c) {
  for (int ch; (ch = std::getchar()) != EOF;) {
    if (ch != '\n') continue;
    VornVersionInfoType v{};
    std::printf("ANSWER %u\n", static_cast<unsigned>(VornGetServerVersion(c, &v)));
    std::fflush(stdout);
  }
  VornDisconnect(c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool reconnect = argc == 5 && std::strcmp(argv[4], "--reconnect") == 0;
  const bool streaming = argc == 5 && std::strcmp(argv[4], "--stream") == 0;
  const bool asking = argc == 5 && std::strcmp(argv[4], "--ask") == 0;
  if (argc != 4 && !reconnect && !streaming && !asking) {
    std::fprintf(stderr, "usage: %s <server name> <program id|auto> <reply id> [--reconnect | --stream | --ask]\n",
                 argv[0]);
    return 1;
  }
  const bool autoId = std::strcmp(argv[2], "auto") == 0;
  const int id = autoId ? VORN_PID_AUTO : parseId(argv[2]);
  const int replyId = parseId(argv[3]);
  if (id < 0 || replyId < 0) {
    std::fprintf(stderr, "vorn_peer: bad program id\n");
    return 1;
  }
  for (bool first = true;; first = false) {
    VornErrorType err = VORN_ERROR_SUCCESS;
    VornProgramIdType assigned = static_cast<VornProgramIdType>(id);
    VornClientType* c = autoId ? VornConnectLocalAutoPid(&err, argv[1], &assigned)
                               : VornConnectLocal(&err, argv[1], static_cast<VornProgramIdType>(id));
    if (!c && !first) {
      // No server of the name yet: the test is starting one (and kills
      // this peer if none comes).
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!c) {
      std::printf("FAIL %u\n", static_cast<unsigned>(err));
      std::fflush(stdout);
      return 1;
    }
    std::printf("READY %u\n", static_cast<unsigned>(assigned));
    std::fflush(stdout);
    if (asking) return ask(c);
    const int rc = streaming ? stream(c, static_cast<std::uint8_t>(replyId))
                             : echo(c, static_cast<std::uint8_t>(replyId), reconnect ? 50 : plat::kInfinite);
    // echo() disconnected on the stop packet; a broken connection still
    // frees the handle here.
    if (rc != 0) VornDisconnect(c);
    if (rc != kBroken || !reconnect) return rc;
  }
}
