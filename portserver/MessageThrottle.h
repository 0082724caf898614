// Message lines that come faster than anyone can read them (a peer sending
// garbage, connections made by the thousand, a device repeating a fault)
// collapse by kind: the first line of a kind is written as it stands,
// repeats within the next second are only counted, and one line a second
// then says how many were left out. A kind is the message's code or its
// text without its values (MessageKind), or a key its caller names. Lines
// of kinds never seen before have a budget a second too, so even a flood of
// ever new texts writes a bounded number of lines.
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
  // Lines written in full a period (first lines of their kind); beyond
  // them, lines are counted as "other kinds".
  static constexpr int kFullLinesPerPeriod = 100;
  // Kinds followed at once; a kind quiet for a whole period is forgotten.
  static constexpr std::size_t kMaxKinds = 256;

  struct Line {
    std::string Text;
    LocalTime Time;        // when its message came (a count: when it was made)
    bool Current = false;  // the message just submitted, written at once
  };

  // A message of `kind` at `now` (local time `at`): appends to `out` what
  // to write now: its own line, counts of kinds whose period ended, or
  // nothing.
  void Submit(const std::string& kind, const std::string& text, Clock::time_point now, const LocalTime& at,
              std::vector<Line>& out);
  // Appends the counts of kinds whose period ended (`all`: of every kind,
  // at the end). A lone repeat is written as itself, with its own time.
  void Flush(Clock::time_point now, const LocalTime& at, bool all, std::vector<Line>& out);

 private:
  struct Kind {
    Clock::time_point End;  // of its period
    std::uint64_t Left = 0;
    std::string Example;  // the last one left out
    LocalTime ExampleTime{};
  };
  void Count(Kind& k, const std::string& text, const LocalTime& at);
  static void Emit(Kind& k, const char* lead, const LocalTime& at, std::vector<Line>& out);

  std::unordered_map<std::string, Kind> kinds_;
  Kind others_;  // over the budget or beyond kMaxKinds
  Clock::time_point budgetEnd_{};
  int fullLines_ = 0;
  Clock::time_point nextScan_{};
};
