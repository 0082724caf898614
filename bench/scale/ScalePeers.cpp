// Threads: see ScalePeers.h.
#include "ScalePeers.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "ClientWait.h"
#include "Corvane.h"
#include "NamedObjects.h"
#include "ScaleIo.h"
#include "TokenBook.h"

namespace scalebench {

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "scale_bench peer: %s\n", what);
  std::exit(2);
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Applies the control lines of one read to `phase`; the end of input
// (the bench went) counts as "quit".
void takeControl(scaleio::LineReader& control, Phase& phase) {
  std::vector<std::string> lines;
  const bool more = control.Pump(lines);
  for (const std::string& l : lines)
    if (const Phase p = PhaseOf(l); p != Phase::Waiting) phase = p;
  if (!more) phase = Phase::Quit;
}

// Blocks until "go" (true) or "quit" (false).
bool waitForGo(scaleio::LineReader& control, TokenBook& book) {
  Phase p = Phase::Waiting;
  while (p == Phase::Waiting) takeControl(control, p);
  book.SetPhase(p);
  return p != Phase::Quit;
}

}  // namespace

int RunChannelPeer(const std::string& server, std::uint8_t self, std::uint8_t next, int window) {
  VornErrorType err = VORN_ERROR_SUCCESS;
  VornClientType* c = VornConnectLocal(&err, server.c_str(), self);
  if (!c) fail(VornGetErrorString(err));
  say("READY");
  TokenBook book(window, self);
  scaleio::LineReader control(0);
  if (!waitForGo(control, book)) {
    VornDisconnect(c);
    return 0;
  }

  // The control lines come on a thread of their own, which wakes the packet
  // loop through `wake` alongside the channel's two events.
  std::atomic<Phase> phase{book.phase()};
  plat::Event wake = plat::Event::createUnnamed(true, false);
  std::thread reader([&] {
    for (Phase p = phase.load(); p != Phase::Quit;) {
      takeControl(control, p);
      phase.store(p);
      wake.set();
    }
  });

  auto in = std::make_unique<VornLumoMessageType>();
  auto out = std::make_unique<VornLumoMessageType>();
  std::deque<Token> queue;  // waiting for room in the down-link
  for (int i = 0; i < book.Window(); ++i) {
    queue.push_back(book.Fresh());
    queue.back().destination = next;
  }
  plat::Event* waits[] = {&qhtest::dataInEvent(c), &qhtest::freeSpaceEvent(c), &wake};
  bool reported = false;
  for (;;) {
    // Reset before looking: whatever comes after it sets them again.
    for (plat::Event* e : waits) e->reset();
    book.SetPhase(phase.load());
    if (book.phase() == Phase::Quit) break;
    bool moved = false;
    std::uint32_t size = 0;
    VornErrorType e;
    while ((e = VornGetPacketFromServer(c, in.get(), &size)) == VORN_ERROR_SUCCESS) {
      if (size != sizeof(Token)) fail("a packet of the wrong size came");
      Token t;
      std::memcpy(&t, in.get(), sizeof t);
      switch (book.Arrived(t)) {
        case TokenBook::Action::SendBack: t.destination = t.origin; break;
        case TokenBook::Action::SendOnward: t.destination = next; break;
        case TokenBook::Action::Keep: continue;
      }
      queue.push_back(t);
      moved = true;
    }
    if (e != VORN_ERROR_NO_DATA) fail(VornGetErrorString(e));
    while (!queue.empty()) {
      std::memcpy(out.get(), &queue.front(), sizeof(Token));
      e = VornSendPacketToServer(c, out.get(), sizeof(Token));
      if (e == VORN_ERROR_NO_DATA) break;
      if (e != VORN_ERROR_SUCCESS) fail(VornGetErrorString(e));
      queue.pop_front();
      moved = true;
    }
    // What waits in a partly filled buffer goes as soon as one is free.
    VornSendPendingPacketsToServer(c);
    if (!reported && book.Drained()) {
      say(book.Report());
      reported = true;
    }
    if (!moved && plat::waitAny(waits, plat::kInfinite) < 0) fail("waiting on the channel failed");
  }
  reader.join();
  VornDisconnect(c);
  return 0;
}

int RunMeshPeer(const std::string& prefix, int index, int count, int window) {
  const int listener = scaleio::listenAt(prefix + std::to_string(index));
  if (listener < 0) fail("cannot listen");
  say("READY");
  TokenBook book(window, static_cast<std::uint8_t>(index));
  scaleio::LineReader control(0);
  if (!waitForGo(control, book)) return 0;
  // Every peer listens before any is told to go, so the connect finds its
  // listener; one peer alone connects to itself.
  struct Side {
    int fd;
    std::string in;  // a token split across two reads waits here
  } prev{-1, {}}, next{-1, {}};
  next.fd = scaleio::connectTo(prefix + std::to_string((index + 1) % count));
  prev.fd = next.fd < 0 ? -1 : scaleio::acceptOne(listener);
  scaleio::closeFd(listener);
  if (prev.fd < 0) fail("cannot join the mesh");

  // One send per packet, as a program sends each packet when it has it;
  // the channel client, too, hands over every packet by a call of its own.
  const auto send = [](const Side& to, const Token& t) {
    if (!scaleio::writeAll(to.fd, &t, sizeof t)) fail("a mesh write failed");
  };
  for (int i = 0; i < book.Window(); ++i) send(next, book.Fresh());
  const std::vector<int> fds = {prev.fd, next.fd, 0};
  Side* sides[] = {&prev, &next};
  std::vector<bool> ready;
  std::vector<char> buf(65536);
  bool reported = false;
  while (book.phase() != Phase::Quit) {
    if (!reported && book.Drained()) {
      say(book.Report());
      reported = true;
    }
    if (!scaleio::waitReadable(fds, ready)) fail("poll failed");
    if (ready[2]) {
      Phase p = book.phase();
      takeControl(control, p);
      book.SetPhase(p);
    }
    for (int i = 0; i < 2; ++i) {
      if (!ready[i]) continue;
      Side& s = *sides[i];
      const long n = scaleio::readSome(s.fd, buf.data(), buf.size());
      // Once every peer reported, the bench ends them one after another: a
      // neighbour may be gone before this one reads its "quit".
      if (n <= 0 && reported) return 0;
      if (n <= 0) fail("a mesh neighbour went away");
      s.in.append(buf.data(), static_cast<std::size_t>(n));
      std::size_t at = 0;
      for (; s.in.size() - at >= sizeof(Token); at += sizeof(Token)) {
        Token t;
        std::memcpy(&t, s.in.data() + at, sizeof t);
        switch (book.Arrived(t)) {
          case TokenBook::Action::SendBack: send(s, t); break;
          case TokenBook::Action::SendOnward: send(next, t); break;
          case TokenBook::Action::Keep: break;
        }
      }
      s.in.erase(0, at);
    }
  }
  scaleio::closeFd(prev.fd);
  scaleio::closeFd(next.fd);
  return 0;
}

}  // namespace scalebench
