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

  void Say(const std::string& kind, const std::string& text, Clock::duration at) {
    const LocalTime stamp{2026, 1, 0, 1, 0, 0, 0, std::uint16_t(at / 1ms % 1000)};
    throttle.Submit(kind, text, t0 + at, stamp, out);
  }
  void Tick(Clock::duration at, bool all = false) { throttle.Flush(t0 + at, LocalTime{}, all, out); }
  std::vector<std::string> Texts() {
    std::vector<std::string> t;
    for (const Line& l : out) t.push_back(l.Text);
    out.clear();
    return t;
  }
};

// A flood of one kind: its first line as it stands, then one line a second
// with the count; a second without repeats ends it, and the next is a
// first line again.
TEST_F(Throttle, FloodOfOneKindIsOneLineASecond) {
  for (int i = 0; i < 10000; ++i) Say("427:", "427: Socket RX length error: " + std::to_string(i), i * 50us);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"427: Socket RX length error: 0"}));
  for (int i = 0; i < 5000; ++i) Say("427:", "427: Socket RX length error: 7", 1s + i * 100us);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Left out 9999 more lines like: 427: Socket RX length error: 9999"}))
      << "the count came when the first second ended, at the next message";
  Tick(1900ms);
  EXPECT_TRUE(Texts().empty());
  Tick(2100ms);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Left out 5000 more lines like: 427: Socket RX length error: 7"}));
  Tick(3200ms);
  EXPECT_TRUE(Texts().empty()) << "a second without repeats";
  Say("427:", "427: Socket RX length error: 5", 3300ms);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"427: Socket RX length error: 5"})) << "written in full again";
}

// Kinds are counted apart; a lone repeat is only late, written as itself
// with its own time; the end writes every count at once.
TEST_F(Throttle, KindsApartLoneRepeatAsItselfAndCountsAtTheEnd) {
  Say("a", "a 1", 0ms);
  Say("b", "b 1", 10ms);
  for (int i = 0; i < 3; ++i) Say("a", "a again", 20ms + i * 1ms);
  Say("b", "b 2", 500ms);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"a 1", "b 1"}));
  Tick(1200ms);
  ASSERT_EQ(out.size(), 2u);
  const LocalTime b2 = out[0].Text == "b 2" ? out[0].Time : out[1].Time;
  EXPECT_EQ(b2.Millisecond, 500) << "the late line keeps the time it came";
  auto texts = Texts();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"Left out 3 more lines like: a again", "b 2"}));
  Say("a", "a 4", 1300ms);
  Say("a", "a 5", 1400ms);
  EXPECT_TRUE(Texts().empty()) << "still within a counting second";
  Tick(1500ms, true);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Left out 2 more lines like: a 5"}));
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
