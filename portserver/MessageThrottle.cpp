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

void MessageThrottle::Emit(Kind& k, const char* lead, const LocalTime& at, std::vector<Line>& out) {
  // Stamped when written, not when the last one left out came: the file
  // and the view never get a line older than the one above it.
  out.push_back({"Left out " + std::to_string(k.Left) + lead + k.Example, at});
  k.Left = 0;
  k.Example.clear();
}

void MessageThrottle::Submit(const std::string& kind, const std::string& text, Clock::time_point now,
                             const LocalTime& at, std::vector<Line>& out) {
  if (now >= nextScan_) Flush(now, at, false, out);
  auto it = kinds_.find(kind);
  if (it != kinds_.end() && now >= it->second.End) {
    // Its period ended before a scan saw it: its count goes first, and
    // this line starts a new period.
    if (it->second.Left > 0) Emit(it->second, " more lines like: ", at, out);
    it->second = Kind{now + kPeriod};
  }
  if (now >= budgetEnd_) {
    budgetEnd_ = now + kPeriod;
    fullLines_ = 0;
  }
  const bool newKind = it == kinds_.end();
  if (fullLines_ >= kFullLinesPerPeriod || (newKind && kinds_.size() >= kMaxKinds)) {
    if (others_.Left == 0) others_.End = now + kPeriod;
    ++others_.Left;
    others_.Example = text;
    return;
  }
  if (newKind) it = kinds_.emplace(kind, Kind{now + kPeriod}).first;
  Kind& k = it->second;
  if (k.Written >= kBurst) {
    ++k.Left;
    k.Example = text;
    return;
  }
  ++k.Written;
  ++fullLines_;
  out.push_back({text, at, true});
}

void MessageThrottle::Flush(Clock::time_point now, const LocalTime& at, bool all, std::vector<Line>& out) {
  nextScan_ = now + kScanEvery;
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    Kind& k = it->second;
    if (k.Left > 0 && (all || now >= k.End)) Emit(k, " more lines like: ", at, out);
    // Its period is over: the next line of the kind starts a new one.
    if (now >= k.End) {
      it = kinds_.erase(it);
      continue;
    }
    ++it;
  }
  if (others_.Left > 0 && (all || now >= others_.End)) Emit(others_, " more lines of other kinds, the last: ", at, out);
}
