// Demonstration of the channel: two clients connect through the client
// library, send packets to each other both ways through a server's loopback
// routing, and print what crossed; then they disconnect.
//
//   vorn_demo [-n<server name>]            starts its own channel server
//   vorn_demo --attach [-n<server name>]   uses a running port server
//                                          (its transport must be loopback)
// The server name defaults to "Quayhold".
//
// Exit codes: 0 done; 1 a server of that name runs already (or, attached,
// none runs), or the start failed; 2 the exchange failed.
// Threads: main; the server's and the host's own threads.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "ChannelHost.h"
#include "ClientWait.h"
#include "Corvane.h"
#include "NamedObjects.h"

namespace {

using Clock = std::chrono::steady_clock;

std::set<std::string> namespaceFiles() {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(plat::namespaceDir(), ec)) names.insert(e.path().filename());
  return names;
}

struct Connection {
  const char* label;
  VornClientType* client = nullptr;
  VornProgramIdType id = 0;
};

// Both wait on the client's events, up to 5 s.
bool receive(Connection& c, VornLumoMessageType& m, std::uint32_t& size) {
  return qhtest::receivePacket(c.client, m, size, std::chrono::seconds(5));
}

bool send(Connection& c, const VornLumoMessageType& m, std::uint32_t size) {
  const VornErrorType e = qhtest::sendPacket(c.client, m, size, qhtest::after(std::chrono::seconds(5)));
  if (e != VORN_ERROR_SUCCESS) std::fprintf(stderr, "vorn_demo: send: %s\n", VornGetErrorString(e));
  return e == VORN_ERROR_SUCCESS;
}

std::string firstBytes(const VornLumoMessageType& m, std::uint32_t size) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&m);
  std::string s;
  char hex[4];
  for (std::uint32_t i = 0; i < size && i < 8; ++i) {
    std::snprintf(hex, sizeof hex, "%02X ", b[i]);
    s += hex;
  }
  if (size > 8) s += "...";
  return s;
}

// One packet from one client to the other through the router.
bool exchange(Connection& from, Connection& to, std::uint8_t task, std::uint32_t size) {
  auto out = std::make_unique<VornLumoMessageType>();
  auto in = std::make_unique<VornLumoMessageType>();
  out->ProgramId = to.id;  // the router delivers to the program named in byte 0
  out->TaskId = task;
  for (std::uint32_t i = 2; i < size; ++i) out->Message.Data[i - 2] = static_cast<std::uint8_t>(i * 3 + task);
  const auto t0 = Clock::now();
  if (!send(from, *out, size)) return false;
  std::uint32_t got = 0;
  if (!receive(to, *in, got)) {
    std::fprintf(stderr, "vorn_demo: nothing arrived at %s\n", to.label);
    return false;
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  const bool same = got == size && std::memcmp(out.get(), in.get(), size) == 0;
  std::printf("  %s (0x%02X) -> %s (0x%02X): %6u bytes, task 0x%02X, %-27s %8.1f us%s\n", from.label, from.id,
              to.label, to.id, got, in->TaskId, firstBytes(*in, got).c_str(), us, same ? "" : "  DIFFERS");
  return same;
}

}  // namespace

// Both clients talk to each other through whichever server routes them.
int talk(const std::string& name) {
  int rc = 0;
  Connection a{"client A"}, b{"client B"};
  for (Connection* c : {&a, &b}) {
    VornErrorType err = VORN_ERROR_SUCCESS;
    const auto t1 = Clock::now();
    c->client = VornConnectLocalAutoPid(&err, name.c_str(), &c->id);
    if (!c->client) {
      std::fprintf(stderr, "vorn_demo: %s could not connect: %s\n", c->label, VornGetErrorString(err));
      rc = 2;
      break;
    }
    std::printf("%s connected as program 0x%02X in %.1f ms\n", c->label, c->id,
                std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
  }
  if (rc == 0) {
    std::printf("Packets through the loopback router:\n");
    const std::uint32_t sizes[] = {4, 16, 1000, 65536};
    std::uint8_t task = 1;
    for (std::uint32_t size : sizes) {
      if (!exchange(a, b, task++, size) || !exchange(b, a, task++, size)) {
        rc = 2;
        break;
      }
    }
  }
  if (rc == 0) {
    std::uint32_t count = 0;
    if (VornGetConnectionCount(a.client, &count) == VORN_ERROR_SUCCESS)
      std::printf("Connections at the server: %u\n", count);
  }
  for (Connection* c : {&a, &b}) {
    if (!c->client) continue;
    const auto t1 = Clock::now();
    VornDisconnect(c->client);
    std::printf("%s disconnected in %.1f ms\n", c->label,
                std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
  }
  return rc;
}

int main(int argc, char** argv) {
  std::string name = "Quayhold";
  bool attach = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-n", 2) == 0 && argv[i][2] != '\0') {
      name = argv[i] + 2;
    } else if (std::strcmp(argv[i], "--attach") == 0) {
      attach = true;
    } else {
      std::fprintf(stderr, "usage: %s [--attach] [-n<server name>]\n", argv[0]);
      return 1;
    }
  }
  if (attach) {
    if (!plat::objectExists(name)) {
      std::fprintf(stderr, "vorn_demo: no server named \"%s\" is running\n", name.c_str());
      return 1;
    }
    return talk(name);
  }

  if (plat::objectExists(name)) {
    std::fprintf(stderr, "vorn_demo: a server named \"%s\" is already running\n", name.c_str());
    return 1;
  }
  const std::set<std::string> before = namespaceFiles();
  int rc = 0;
  {
    ChannelHost host;
    const auto t0 = Clock::now();
    if (const int r = host.Start(name); r != 0) {
      // The name may have been taken between the check and the start.
      if (plat::objectExists(name))
        std::fprintf(stderr, "vorn_demo: a server named \"%s\" is already running\n", name.c_str());
      else
        std::fprintf(stderr, "vorn_demo: the server could not start: %s\n", VornGetErrorString(VornErrorType(r)));
      return 1;
    }
    std::printf("Server \"%s\" started in %.1f ms (namespace %s)\n", name.c_str(),
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), plat::namespaceDir().c_str());

    rc = talk(name);
    const ChannelHost::Counters n = host.Snapshot();
    std::printf("Router: %d routed, %d dropped; %d connects, %d disconnects\n", n.Routed, n.Dropped, n.Connected,
                n.Disconnected);
    host.Stop();
  }
  if (namespaceFiles() != before) {
    std::fprintf(stderr, "vorn_demo: files were left in %s\n", plat::namespaceDir().c_str());
    rc = 2;
  }
  std::printf("Server stopped%s\n", rc == 0 ? "; nothing left behind" : "");
  return rc;
}
