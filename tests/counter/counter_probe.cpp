// counter_probe: a program of the counter library's core, built 64-bit and
// 32-bit (the 32-bit one runs under qemu-i386), that runs the commands of
// its command line in order and ends, which unloads the core as a host
// program's exit does. One output line per command.
// Usage: counter_probe <port server name> <command>...
//   create            instance with COM port 0  -> "inst <n> pid <hex> started <0|1>"
//   ping:<n>          connection check, 5 s     -> "ping <0|1>"
//   temp:<n>          blocking temperature read -> "temp <hex bytes of the confirm>"
//   delete:<n>:<stop> delete the instance       -> "delete <result>"
//   lib:<path>        loads a counter library and calls its 16-bit interface
//                     test through the decorated name's ordinal -> "lib <hex>"
//   wait              "waiting", then reads one line of standard input -> "go"
//   whenthere         waits (without pause) until the server's memory is
//                     there, so that the next command runs as close behind
//                     its creation as can be -> "there <0|1>"
//   freerun:<n>       a mail handler that records frequency indications,
//                     and a free run; waits for three -> "freerun <0|1>"
// Errors without an instance print "error <n> <function>: <text>".
// After a free run the program's end prints "late <count>": the indications
// its handler got once the end had begun destroying what the handler writes
// to.
#include <dlfcn.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "CounterCalls.h"
#include "NamedObjects.h"
#include "Tachyra.h"

namespace {

// What the host's handler writes to, as a host's own object: built when the
// program starts (after the library's objects, before any connection) and
// destroyed at its end.
class Watcher {
 public:
  ~Watcher() {
    std::unique_lock<std::mutex> g(lock_);
    if (count_ == 0) return;  // no free run: nothing to watch
    ending_ = true;
    // A receive thread still running now delivers within this wait (the free
    // run sends every few milliseconds); a stopped one never does.
    arrived_.wait_for(g, std::chrono::milliseconds(500), [&] { return late_ > 0; });
    std::printf("late %u\n", late_);
    std::fflush(stdout);
  }
  void Add() {
    std::lock_guard<std::mutex> g(lock_);
    ++(ending_ ? late_ : count_);
    arrived_.notify_all();
  }
  bool WaitFor(unsigned n) {
    std::unique_lock<std::mutex> g(lock_);
    return arrived_.wait_for(g, std::chrono::seconds(20), [&] { return count_ >= n; });
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  unsigned count_ = 0;
  unsigned late_ = 0;
  bool ending_ = false;
};

Watcher& TheWatcher() {
  static Watcher w;
  return w;
}

void Indication(std::uint8_t, const FreqCntMailType*, std::uint16_t) { TheWatcher().Add(); }

void DefaultError(std::uint8_t errNo, const char* function, const char*, std::uint32_t, const char* text) {
  std::printf("error %u %s: %s\n", unsigned(errNo), function, text);
  std::fflush(stdout);
}

int Lib(const char* path) {
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) return std::printf("lib load failed\n"), 1;
  auto table = reinterpret_cast<decltype(&TachyraExportByOrdinal)>(dlsym(h, "TachyraExportByOrdinal"));
  const TachyraExportType* row = table ? table(83) : nullptr;
  if (!row || std::strcmp(row->DecoratedName, "_FreqCntIntf_DbgTestFuncCall16@4") != 0)
    return std::printf("lib no row\n"), 1;
  const std::uint16_t v = reinterpret_cast<decltype(&FreqCntIntf_DbgTestFuncCall16)>(row->Function)(0x1234);
  std::printf("lib %x\n", unsigned(v));
  dlclose(h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* server = argv[1];
  TheWatcher();
  DllInstFactory.SetDefaultErrorHandler(DefaultError);
  for (int i = 2; i < argc; ++i) {
    const std::string cmd = argv[i];
    unsigned n = 0, stop = 0;
    if (cmd == "create") {
      const std::uint8_t inst = DllInstFactory.CreateInst(server, 0, 38400);
      CPtr<CDllInst> p = DllInstFactory.FindInst(inst);
      if (!p.IsNull()) p->SetMaxWaitingTime(20000);
      const bool started = !p.IsNull() && !p->GetPortSrvInst().IsNull() && p->GetPortSrvInst()->StartedServer();
      std::printf("inst %u pid %x started %d\n", unsigned(inst), p.IsNull() ? 0u : unsigned(p->GetPid()), started);
    } else if (std::sscanf(argv[i], "ping:%u", &n) == 1) {
      LockGuard api(&ApiLock());
      CPtr<CDllInst> p = DllInstFactory.GetInst(static_cast<std::uint8_t>(n));
      std::printf("ping %d\n", !p.IsNull() && p->CheckConnection(5000));
    } else if (std::sscanf(argv[i], "temp:%u", &n) == 1) {
      const countertest::Bytes r =
          countertest::Blocking(static_cast<std::uint8_t>(n), countertest::Request(FREQCNT_GET_TEMPERATURE_REQ, static_cast<std::uint8_t>(n)));
      std::printf("temp");
      for (std::size_t k = 0; k < r.size() && k < 5; ++k) std::printf(" %02x", unsigned(r[k]));
      std::printf("\n");
    } else if (std::sscanf(argv[i], "delete:%u:%u", &n, &stop) == 2) {
      LockGuard api(&ApiLock());
      // As the exported deletion does: the receive thread may still be
      // finishing the delivery of the last confirm, which holds the instance.
      const auto inst = static_cast<std::uint8_t>(n);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      std::uint8_t r = 0;
      for (;;) {
        const std::uint64_t seen = CDllInstFactory::Deliveries();
        r = DllInstFactory.DeleteInst(inst, static_cast<std::uint8_t>(stop));
        if (r == 1 || !DllInstFactory.InstExists(inst) || !CDllInstFactory::WaitForDelivery(seen, deadline)) break;
      }
      std::printf("delete %u\n", unsigned(r));
    } else if (cmd == "wait") {
      std::printf("waiting\n");
      std::fflush(stdout);
      char line[64];
      if (!std::fgets(line, sizeof line, stdin)) return 2;
      std::printf("go\n");
    } else if (cmd == "whenthere") {
      // A paced wait would mostly arrive after the server is ready.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!plat::objectExists(server) && std::chrono::steady_clock::now() < deadline) sched_yield();
      std::printf("there %d\n", plat::objectExists(server));
    } else if (std::sscanf(argv[i], "freerun:%u", &n) == 1) {
      const auto inst = static_cast<std::uint8_t>(n);
      {
        LockGuard api(&ApiLock());
        CPtr<CDllInst> p = DllInstFactory.GetInst(inst);
        if (!p.IsNull()) p->InstallMailHandler(Indication, FREQCNT_FREQUENCY_RESULT_IND);
      }
      countertest::SendRequest(inst, countertest::Request(FREQCNT_GET_FREQUENCY_REQ, inst, {FREQCNT_MEASUREMODE_FREERUN}));
      std::printf("freerun %d\n", TheWatcher().WaitFor(3));
    } else if (cmd.rfind("lib:", 0) == 0) {
      if (Lib(cmd.c_str() + 4) != 0) return 1;
    } else {
      std::printf("unknown %s\n", argv[i]);
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
