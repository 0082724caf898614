// Peer process for the named-object tests, built 64-bit and 32-bit (run under
// qemu-i386). It plays the other side of a scripted exchange through objects
// the test created, or creates and holds objects until it is killed.
// Threads: main only.
//
//   ns_peer hold memory|event|mutex NAME   create (mutex owned, event set,
//                                          memory of 4096 bytes of 0xAB),
//                                          print "ready", block on stdin
//   ns_peer lock NAME                      open and lock a mutex, print
//                                          "locked", block on stdin
//   ns_peer creator NAME                   open a memory, print "gone" or
//                                          "alive" for its creator
//   ns_peer exchange PREFIX                scripted exchange (see InteropTest)
//   ns_peer pingpong PREFIX ROUNDS wait|any  answer ROUNDS pings
//
// Exit status 0 on success; a failing step exits with its own number.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "NamedObjects.h"

using namespace plat;

namespace {

constexpr std::uint32_t kLong = 30000;  // generous: a lost wake fails, not hangs

[[noreturn]] void fail(int step, const char* what) {
  std::fprintf(stderr, "ns_peer: step %d failed: %s\n", step, what);
  std::fflush(stderr);
  _exit(step);
}

void ready(const char* word) {
  std::printf("%s\n", word);
  std::fflush(stdout);
}

// Blocks until the test closes our stdin or kills us.
void blockUntilReleased() {
  char c;
  while (read(0, &c, 1) > 0) {
  }
}

int hold(const std::string& kind, const std::string& name) {
  SharedMemory mem;
  Event ev;
  NamedMutex mut;
  if (kind == "memory") {
    if (SharedMemory::create(name, 4096, mem) != Err::Ok) fail(10, "create memory");
    std::memset(mem.data(), 0xAB, mem.size());
  } else if (kind == "event") {
    if (Event::create(name, true, true, ev) != Err::Ok) fail(11, "create event");
  } else if (kind == "mutex") {
    if (NamedMutex::create(name, true, mut) != Err::Ok) fail(12, "create mutex");
  } else {
    fail(13, "unknown kind");
  }
  ready("ready");
  blockUntilReleased();
  return 0;
}

int askCreator(const std::string& name) {
  SharedMemory mem;
  if (SharedMemory::open(name, mem) != Err::Ok) fail(30, "open memory");
  ready(mem.creatorGone() ? "gone" : "alive");
  return 0;
}

int lockAndHold(const std::string& name) {
  NamedMutex mut;
  if (NamedMutex::open(name, mut) != Err::Ok) fail(20, "open mutex");
  if (mut.lock(kLong) != WaitResult::Signalled) fail(21, "lock");
  ready("locked");
  blockUntilReleased();
  return 0;
}

// Memory layout of the exchange, in 32-bit words: [0] value in, [2..3] u64
// in, [4] ~value, [6..7] u64 + 1, [8] lock(20) result while the test owns the
// mutex, [9] pointer size, [10] waitAny index, [11] lock result, [12] counter
// bumped under the mutex, [13] set before dying while owning the mutex.
int exchange(const std::string& p) {
  SharedMemory mem;
  Event go, reply, e0, e1;
  NamedMutex mut;
  if (SharedMemory::open(p + "_mem", mem) != Err::Ok || Event::open(p + "_go", go) != Err::Ok ||
      Event::open(p + "_reply", reply) != Err::Ok || Event::open(p + "_e0", e0) != Err::Ok ||
      Event::open(p + "_e1", e1) != Err::Ok || NamedMutex::open(p + "_mut", mut) != Err::Ok) {
    fail(30, "open objects");
  }
  auto* w = static_cast<std::uint32_t*>(mem.data());
  std::uint64_t in64;
  std::memcpy(&in64, w + 2, 8);

  if (go.wait(kLong) != WaitResult::Signalled) fail(31, "wait go");
  w[4] = ~w[0];
  std::uint64_t out64 = in64 + 1;
  std::memcpy(w + 6, &out64, 8);
  w[8] = std::uint32_t(mut.lock(20));
  w[9] = sizeof(void*);
  if (!reply.set()) fail(32, "set reply");

  Event* both[] = {&e0, &e1};
  w[10] = std::uint32_t(waitAny(both, kLong));
  WaitResult r = mut.lock(kLong);
  w[11] = std::uint32_t(r);
  if (r != WaitResult::Signalled) fail(33, "lock");
  w[12] += 1;
  mut.unlock();
  if (!reply.set()) fail(34, "set reply");

  if (go.wait(kLong) != WaitResult::Signalled) fail(35, "wait go");
  if (mut.lock(kLong) != WaitResult::Signalled) fail(36, "lock before dying");
  w[13] = 1;
  reply.set();
  _exit(0);  // still owning the mutex: the test must see it abandoned
}

int pingpong(const std::string& p, long rounds, bool useAny) {
  SharedMemory mem;
  Event ping, pong;
  if (SharedMemory::open(p + "_mem", mem) != Err::Ok || Event::open(p + "_ping", ping) != Err::Ok ||
      Event::open(p + "_pong", pong) != Err::Ok) {
    fail(40, "open objects");
  }
  // An unnamed event that is never set rides along in the multi-wait, so the
  // mixed private/shared path is what carries the traffic.
  Event idle = Event::createUnnamed(false, false);
  Event* set[] = {&idle, &ping};
  auto* w = static_cast<volatile std::uint32_t*>(mem.data());
  for (long i = 1; i <= rounds; ++i) {
    bool ok = useAny ? waitAny(set, kLong) == 1 : ping.wait(kLong) == WaitResult::Signalled;
    if (!ok) fail(41, "wait ping");
    ping.reset();  // no-op for auto-reset: the wait consumed it already
    if (w[0] != std::uint32_t(i)) fail(42, "sequence");
    w[1] = std::uint32_t(i);
    if (!pong.set()) fail(43, "set pong");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "hold" && argc == 4) return hold(argv[2], argv[3]);
  if (cmd == "lock" && argc == 3) return lockAndHold(argv[2]);
  if (cmd == "creator" && argc == 3) return askCreator(argv[2]);
  if (cmd == "exchange" && argc == 3) return exchange(argv[2]);
  if (cmd == "pingpong" && argc == 5) {
    return pingpong(argv[2], std::atol(argv[3]), std::string(argv[4]) == "any");
  }
  std::fprintf(stderr, "usage: ns_peer hold|lock|exchange|pingpong ...\n");
  return 64;
}
