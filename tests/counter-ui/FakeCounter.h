// A counter library made of plain functions, for the window tests that need
// answers the instrument would not give (time-outs, failed reads) or a call
// held back. Every call is recorded; every confirm carries `Status`; the
// responder may change any result; calls from a thread other than the GUI
// thread wait while the gate is closed.
// Threads: any; state behind one mutex.
#pragma once

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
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
    {
      std::unique_lock<std::mutex> g(S().Lock);
      S().Calls.push_back({name, args, texts});
      if (QCoreApplication::instance() && QThread::currentThread() != QCoreApplication::instance()->thread()) {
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
