// Repeated message lines collapsing by kind, with time given by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MessageThrottle.h"

namespace {

using namespace std::chrono_literals;
using Clock = MessageThrottle::Clock;
using Line = MessageThrottle::Line;

TEST(MessageKind, CodeOrTextWithoutNumbers) {
  struct Row {
    const char* text;
    const char* kind;
  } rows[] = {
      {"427: Socket RX length error: 3", "427:"},
      {"390: Socket sync error: AB", "390:"},
      {"Socket: peer 127.0.0.1:40001 connected", "Socket: peer #.#.#.#:# connected"},
      {"Socket: peer ::ffff:10.0.0.2:5 takes over from peer ::1:7", "Socket: peer ::ffff:#.#.#.#:# takes over from peer ::#:#"},
      {"USB HID: packet of 70000 bytes from program id 129 is too long", "USB HID: packet of # bytes from program id # is too long"},
      {"value 0x1F, 3F and ff", "value #, # and ff"},
      // Names that hold digits are not values.
      {"COM3 added.", "COM3 added."},
      {"Failed to create file:Lab2_log.txt", "Failed to create file:Lab2_log.txt"},
      {"USB HID device /dev/hidraw4 not used", "USB HID device /dev/hidraw4 not used"},
      {"12:30 is no code", "#:# is no code"},
      {"", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(MessageKind(r.text), r.kind) << r.text;
}

class Throttle : public ::testing::Test {
 protected:
  MessageThrottle throttle;
  Clock::time_point t0 = Clock::now();
  std::vector<Line> out;

  // The local stamp of a moment: seconds and milliseconds since t0.
  static LocalTime Stamp(Clock::duration at) {
    return LocalTime{2026, 1, 0, 1, 0, 0, std::uint16_t(at / 1s), std::uint16_t(at / 1ms % 1000)};
  }
  void Say(const std::string& kind, const std::string& text, Clock::duration at) {
    throttle.Submit(kind, text, t0 + at, Stamp(at), out);
  }
  void Tick(Clock::duration at, bool all = false) { throttle.Flush(t0 + at, Stamp(at), all, out); }
  std::vector<std::string> Texts() {
    std::vector<std::string> t;
    for (const Line& l : out) t.push_back(l.Text);
    out.clear();
    return t;
  }
};

constexpr int kBurst = MessageThrottle::kBurst;

// A flood of one kind: a burst of lines as they come, then one count line
// when the period ends, stamped when it is written; the next period starts
// with a burst again.
TEST_F(Throttle, FloodOfOneKindIsABurstAndACountASecond) {
  for (int i = 0; i < 10000; ++i) Say("427:", "427: Socket RX length error: " + std::to_string(i), i * 50us);
  std::vector<std::string> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back("427: Socket RX length error: " + std::to_string(i));
  EXPECT_EQ(Texts(), burst);
  for (int i = 0; i < 5000; ++i) Say("427:", "427: Socket RX length error: 7", 1s + i * 100us);
  ASSERT_EQ(out.size(), std::size_t(1 + kBurst));
  EXPECT_EQ(out[0].Text, "Left out " + std::to_string(10000 - kBurst) + " more lines like: 427: Socket RX length error: 9999");
  EXPECT_EQ(out[0].Time.Second, 1) << "the count carries the time it is written";
  EXPECT_EQ(out[1].Text, "427: Socket RX length error: 7") << "a new period, a new burst";
  out.clear();
  Tick(1900ms);
  EXPECT_TRUE(Texts().empty());
  Tick(2100ms);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Left out " + std::to_string(5000 - kBurst) +
                                               " more lines like: 427: Socket RX length error: 7"}));
  Tick(3200ms);
  EXPECT_TRUE(Texts().empty()) << "nothing left to count";
  Say("427:", "427: Socket RX length error: 5", 3300ms);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"427: Socket RX length error: 5"}));
}

// Normal use loses nothing: five peers 0.1 s apart, three length errors in
// a second, each written at once with its own time; kinds are apart.
TEST_F(Throttle, NormalUseIsWrittenAsItComes) {
  for (int i = 0; i < 5; ++i) {
    const std::string line = "Socket: peer 127.0.0.1:" + std::to_string(40000 + i) + " connected";
    Say(MessageKind(line), line, i * 100ms);
    ASSERT_EQ(out.size(), 1u) << "written when it comes";
    EXPECT_EQ(out[0].Text, line);
    EXPECT_EQ(out[0].Time.Millisecond, i * 100);
    EXPECT_TRUE(out[0].Current);
    out.clear();
  }
  for (int l : {3, 2, 1}) Say("427:", "427: Socket RX length error: " + std::to_string(l), 600ms + l * 10ms);
  Say("390:", "390: Socket sync error: 00", 700ms);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"427: Socket RX length error: 3", "427: Socket RX length error: 2",
                                               "427: Socket RX length error: 1", "390: Socket sync error: 00"}));
  Tick(5s, true);
  EXPECT_TRUE(Texts().empty()) << "nothing was counted";
}

// Lines handed out in order are in time order, counts included: a count
// never stands after a newer line with an older stamp.
TEST_F(Throttle, LinesStayInTimeOrder) {
  std::vector<Line> all;
  const auto stampOf = [](const Line& l) { return l.Time.Second * 1000 + l.Time.Millisecond; };
  for (int i = 0; i < 3000; ++i) {
    const auto at = i * 1ms;
    const std::string kind = "k" + std::to_string(i % 3);
    Say(kind, kind + " " + std::to_string(i), at);
    if (i % 250 == 0) Tick(at);
    all.insert(all.end(), out.begin(), out.end());
    out.clear();
  }
  Tick(3500ms, true);
  all.insert(all.end(), out.begin(), out.end());
  std::uint64_t accounted = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0) EXPECT_GE(stampOf(all[i]), stampOf(all[i - 1])) << all[i].Text << " after " << all[i - 1].Text;
    const std::string& t = all[i].Text;
    accounted += t.rfind("Left out ", 0) == 0 ? std::stoull(t.substr(9)) : 1;
  }
  EXPECT_EQ(accounted, 3000u) << "every message written or counted once";
}

// A message about once a second (a retry timer's) loses none of its lines.
TEST_F(Throttle, OnceASecondLosesNothing) {
  constexpr int kMessages = 20;
  int shown = 0;
  for (int i = 0; i < kMessages; ++i) {
    Say("retry", "Transport error: Cannot open UART", i * 990ms);
    Tick(i * 990ms + 500ms);
    for (const std::string& t : Texts()) {
      EXPECT_EQ(t, "Transport error: Cannot open UART");
      ++shown;
    }
  }
  Tick(kMessages * 1s, true);
  shown += int(Texts().size());
  EXPECT_EQ(shown, kMessages);
}

// Ever new kinds (a value the kind cannot see) are bounded too: beyond the
// budget of a second they are one count line.
TEST_F(Throttle, NewKindsHaveABudgetASecond) {
  constexpr int kKinds = 1000;
  for (int i = 0; i < kKinds; ++i) Say("k" + std::to_string(i), "line " + std::to_string(i), i * 100us);
  EXPECT_EQ(Texts().size(), std::size_t(MessageThrottle::kFullLinesPerPeriod));
  Tick(1100ms);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Left out " + std::to_string(kKinds - MessageThrottle::kFullLinesPerPeriod) +
                                               " more lines of other kinds, the last: line 999"}));
  Say("k5000", "line 5000", 1200ms);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"line 5000"})) << "a new second, a new budget";
}

}  // namespace
