// A counter library made of plain functions, for the window tests that need
// answers the instrument would not give (time-outs, failed reads) or a call
// held back. Every call is recorded; every confirm carries `Status`; the
// responder may change any result; calls from a thread other than the GUI
// thread wait while the gate is closed. With `SilentMs` set the calls are
// serialised as the library serialises them (one lock, held through a
// call), and each call off the GUI thread takes that long, as a blocking
// call takes against an instrument that does not answer.
// Threads: any; state behind one mutex.
#pragma once

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "CounterApi.h"

namespace fake {

struct Call {
  std::string Name;
  std::vector<long long> Args;  // integer arguments; others as 0
  std::vector<std::string> Texts;  // text arguments, in order
};

struct State {
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<Call> Calls;
  std::uint8_t Status = 0;
  bool GateOpen = true;
  int Waiting = 0;  // calls held at the gate
  std::atomic<int> SilentMs{0};
  std::mutex ApiLock;  // the library's lock, taken only while SilentMs is set
  // Fills a result: name, pointer to the result (null for void), arguments.
  std::function<void(const std::string&, void*, const std::vector<long long>&)> Responder;
};

inline State& S() {
  static State s;
  return s;
}

inline void Reset() {
  std::lock_guard<std::mutex> g(S().Lock);
  S().Calls.clear();
  S().Status = 0;
  S().GateOpen = true;
  S().Responder = nullptr;
  S().SilentMs = 0;
}

inline std::vector<Call> Calls(const std::string& name = {}) {
  std::lock_guard<std::mutex> g(S().Lock);
  std::vector<Call> out;
  for (const Call& c : S().Calls)
    if (name.empty() || c.Name == name) out.push_back(c);
  return out;
}

inline void SetGate(bool open) {
  std::lock_guard<std::mutex> g(S().Lock);
  S().GateOpen = open;
  S().Changed.notify_all();
}

template <class T>
void AddText(std::vector<std::string>& texts, const T& v) {
  if constexpr (std::is_same_v<T, const char*>) texts.emplace_back(v ? v : "");
}

template <class T>
long long AsNumber(const T& v) {
  if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) return static_cast<long long>(v);
  else return 0;
}

enum Id {
#define FAKE_ID(name) Id_##name,
  PELLOW_COUNTER_FUNCTIONS(FAKE_ID)
#undef FAKE_ID
};
inline const char* const kNames[] = {
#define FAKE_NAME(name) #name,
    PELLOW_COUNTER_FUNCTIONS(FAKE_NAME)
#undef FAKE_NAME
};

template <int I, class F>
struct Fn;

template <int I, class R, class... A>
struct Fn<I, R (*)(A...)> {
  static R Call(A... a) {
    const std::string name = kNames[I];
    const std::vector<long long> args{AsNumber(a)...};
    std::vector<std::string> texts;
    (AddText(texts, a), ...);
    std::function<void(const std::string&, void*, const std::vector<long long>&)> responder;
    std::uint8_t status;
    const int silentMs = S().SilentMs;
    std::unique_lock<std::mutex> api(S().ApiLock, std::defer_lock);
    if (silentMs > 0) api.lock();
    const bool offGuiThread =
        QCoreApplication::instance() && QThread::currentThread() != QCoreApplication::instance()->thread();
    // The instrument's silence: the whole waiting time, with the lock held.
    if (silentMs > 0 && offGuiThread) std::this_thread::sleep_for(std::chrono::milliseconds(silentMs));
    {
      std::unique_lock<std::mutex> g(S().Lock);
      S().Calls.push_back({name, args, texts});
      if (offGuiThread) {
        ++S().Waiting;
        S().Changed.notify_all();
        S().Changed.wait(g, [] { return S().GateOpen; });
        --S().Waiting;
      }
      responder = S().Responder;
      status = S().Status;
    }
    if constexpr (I == Id_FreqCntIntf_Init) std::get<0>(std::tie(a...))[0] = 1;
    if constexpr (std::is_void_v<R>) {
      if (responder) responder(name, nullptr, args);
    } else {
      R r{};
      if constexpr (std::is_class_v<R>) r.ErrorCode = status;
      if constexpr (I == Id_FreqCntIntf_CheckConnection) r = 1;
      if constexpr (I == Id_FreqCntIntf_GetDllVersion) r = 0x0110;
      if (responder) responder(name, &r, args);
      return r;
    }
  }
};

inline CounterApi Api() {
  CounterApi api;
#define FAKE_BIND(name) api.name = &Fn<Id_##name, decltype(api.name)>::Call;
  PELLOW_COUNTER_FUNCTIONS(FAKE_BIND)
#undef FAKE_BIND
  return api;
}

}  // namespace fake
