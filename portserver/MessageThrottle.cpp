// Threads: see MessageThrottle.h.
#include "MessageThrottle.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isWordChar(char c) { return isHex(c) || (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z') || c == '_'; }

// A word that is a value: a decimal or hexadecimal number. "COM3" or a
// server name like "Lab2_msg" are names, and stay.
bool isNumber(std::string_view w) {
  if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) w.remove_prefix(2);
  bool digit = false;
  for (char c : w) {
    if (!isHex(c)) return false;
    digit = digit || isDigit(c);
  }
  return digit;
}

// How often a stream of messages looks for periods that ended.
constexpr auto kScanEvery = std::chrono::milliseconds(100);

}  // namespace

std::string MessageKind(std::string_view text) {
  std::size_t code = 0;
  while (code < text.size() && isDigit(text[code])) ++code;
  if (code > 0 && text.substr(code, 2) == ": ") return std::string(text.substr(0, code + 1));
  std::string kind;
  kind.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (!isWordChar(text[at])) {
      kind += text[at++];
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && isWordChar(text[end])) ++end;
    const std::string_view word = text.substr(at, end - at);
    if (isNumber(word)) kind += '#';
    else kind += word;
    at = end;
  }
  return kind;
}

void MessageThrottle::Count(Kind& k, const std::string& text, const LocalTime& at) {
  ++k.Left;
  k.Example = text;
  k.ExampleTime = at;
}

void MessageThrottle::Emit(Kind& k, const char* lead, const LocalTime& at, std::vector<Line>& out) {
  // One left out is only late: it is written as it stands, so a message
  // that repeats about once a second loses nothing.
  if (k.Left == 1) out.push_back({std::move(k.Example), k.ExampleTime});
  else out.push_back({"Left out " + std::to_string(k.Left) + lead + k.Example, at});
  k.Left = 0;
  k.Example.clear();
}

void MessageThrottle::Submit(const std::string& kind, const std::string& text, Clock::time_point now,
                             const LocalTime& at, std::vector<Line>& out) {
  if (now >= nextScan_) Flush(now, at, false, out);
  auto it = kinds_.find(kind);
  if (it != kinds_.end()) {
    Kind& k = it->second;
    if (now >= k.End && k.Left > 0) {
      // Its second ended before a scan saw it: its count goes first.
      Emit(k, " more lines like: ", at, out);
      k.End += kPeriod;
    }
    if (now < k.End) {
      Count(k, text, at);
      return;
    }
  }
  if (now >= budgetEnd_) {
    budgetEnd_ = now + kPeriod;
    fullLines_ = 0;
  }
  if (fullLines_ >= kFullLinesPerPeriod || (it == kinds_.end() && kinds_.size() >= kMaxKinds)) {
    if (others_.Left == 0) others_.End = now + kPeriod;
    Count(others_, text, at);
    return;
  }
  ++fullLines_;
  if (it == kinds_.end()) it = kinds_.emplace(kind, Kind{}).first;
  it->second.End = now + kPeriod;
  out.push_back({text, at, true});
}

void MessageThrottle::Flush(Clock::time_point now, const LocalTime& at, bool all, std::vector<Line>& out) {
  nextScan_ = now + kScanEvery;
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    Kind& k = it->second;
    if (k.Left > 0 && (all || now >= k.End)) {
      Emit(k, " more lines like: ", at, out);
      // The seconds of a kind follow each other: a steady flood writes one
      // line each, and one message about a second apart is never counted
      // twice in one.
      if (now >= k.End) k.End += kPeriod;
    }
    // A second without one: the kind is quiet, its next message a first line.
    if (k.Left == 0 && now >= k.End) {
      it = kinds_.erase(it);
      continue;
    }
    ++it;
  }
  if (others_.Left > 0 && (all || now >= others_.End)) Emit(others_, " more lines of other kinds, the last: ", at, out);
}
