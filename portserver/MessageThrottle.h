// Message lines that come faster than anyone can read them (a peer sending
// garbage, connections made by the thousand, a device repeating a fault)
// are bounded by kind: up to kBurst lines of a kind are written as they
// come within a second that starts with the first of them; what goes beyond
// is only counted, and when that second ends one line says how many were
// left out. A kind is the message's code or its text without its values
// (MessageKind), or a key its caller names. Lines of kinds never seen
// before have a budget a second too, so even a flood of ever new texts
// writes a bounded number of lines.
//
// Every line carries the time it is handed out (a count line the time it is
// written), so lines handed out in order stay in time order.
//
// Threads: none of its own and no lock; its owner serialises every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Logs.h"

// The kind of a message whose caller named none: a leading code ("427: ...")
// when it has one, else its text with each number (a word of decimal or
// hexadecimal digits that holds a decimal digit, "0x" allowed) written "#".
std::string MessageKind(std::string_view text);

class MessageThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kPeriod = std::chrono::seconds(1);
  // Lines of one kind written as they come in a period.
  static constexpr int kBurst = 10;
  // Lines written a period in all; beyond them, lines are counted as
  // "other kinds".
  static constexpr int kFullLinesPerPeriod = 100;
  // Kinds followed at once; beyond them, new kinds count as "other kinds".
  static constexpr std::size_t kMaxKinds = 256;

  struct Line {
    std::string Text;
    LocalTime Time;        // `at` of the call that handed it out
    bool Current = false;  // the message just submitted, written at once
  };

  // A message of `kind` at `now` (local time `at`): appends to `out` what
  // to write now: counts of kinds whose period ended, then its own line
  // unless it is counted.
  void Submit(const std::string& kind, const std::string& text, Clock::time_point now, const LocalTime& at,
              std::vector<Line>& out);
  // Appends the counts of kinds whose period ended (`all`: of every kind,
  // at the end).
  void Flush(Clock::time_point now, const LocalTime& at, bool all, std::vector<Line>& out);

 private:
  struct Kind {
    Clock::time_point End;  // of its period
    int Written = 0;        // lines written in this period
    std::uint64_t Left = 0;
    std::string Example;  // the last one left out
  };
  static void Emit(Kind& k, const char* lead, const LocalTime& at, std::vector<Line>& out);

  std::unordered_map<std::string, Kind> kinds_;
  Kind others_;  // over the budget or beyond kMaxKinds
  Clock::time_point budgetEnd_{};
  int fullLines_ = 0;
  Clock::time_point nextScan_{};
};
