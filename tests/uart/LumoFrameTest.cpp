// The Lumo frame: encoder bytes, the receive state machine over byte tables,
// and a bounded random-input run of the receiver.
#include <gtest/gtest.h>

#include <random>

#include "LumoFrame.h"
#include "UartTestSupport.h"

namespace {

struct Received {
  Bytes packet;
  std::uint8_t control;
  bool good;
};

// Plays the COM port driver: each read gets exactly what the receiver asks
// for, unless the chunk list cuts it short (a read time-out). Stops when
// the stream is used up.
std::vector<Received> Receive(const Bytes& stream, const std::vector<int>& shortReads = {}) {
  lumo::FrameReceiver rx;
  std::vector<Received> out;
  std::size_t at = 0, reads = 0;
  int length = 0;
  bool complete = false;
  std::uint8_t* place = rx.Step(nullptr, 0, &length, &complete);
  while (at < stream.size()) {
    int n = std::min<int>(length, int(stream.size() - at));
    for (int cut : shortReads)
      if (std::size_t(cut) == reads && n > 1) n = n / 2;
    std::copy(stream.begin() + long(at), stream.begin() + long(at + n), place);
    at += std::size_t(n);
    ++reads;
    place = rx.Step(place, n, &length, &complete);
    if (complete) out.push_back({Bytes(rx.Packet(), rx.Packet() + rx.PacketLength()), rx.Control(), rx.ChecksumOk()});
  }
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

TEST(LumoFrame, EncodesTheKnownFrame) {
  lumo::FrameBuffer f;
  const Bytes packet = {0x01, 0x00, 0x02, 0x03};
  std::copy(packet.begin(), packet.end(), f.Packet());
  f.Build(4, 0x10);
  EXPECT_EQ(Hex(Bytes(f.Data(), f.Data() + f.Size())), Hex({0x10, 0x00, 0x05, 0x10, 0x01, 0x00, 0x02, 0x03, 0x16}));
  // The largest packet the 16-bit Length field carries: Length 0xFFFF.
  f.Build(lumo::kMaxTxPacket, 0x20);
  EXPECT_EQ(f.Data()[1], 0xFF);
  EXPECT_EQ(f.Data()[2], 0xFF);
  EXPECT_EQ(f.Size(), lumo::kMaxTxPacket + 5);
}

TEST(LumoFrame, ReceiverTable) {
  const Bytes known = {0x10, 0x00, 0x05, 0x10, 0x01, 0x00, 0x02, 0x03, 0x16};
  Bytes badSum = known;
  badSum.back() = 0x17;
  const Bytes big = Frame(0x20, Bytes(1023, 0xA5));  // Length 1,024: the largest accepted
  struct Row {
    const char* legend;
    Bytes stream;
    std::vector<int> shortReads;
    std::vector<std::pair<Bytes, bool>> expect;  // packet, checksum good
  };
  const Bytes p = {0x01, 0x00, 0x02, 0x03};
  const std::vector<Row> rows = {
      {"the known frame", known, {}, {{p, true}}},
      {"bad checksum is reported bad", badSum, {}, {{p, false}}},
      {"leading garbage", Cat({{0x00, 0xFF, 0x7E, 0x11}, known}), {}, {{p, true}}},
      {"two frames in one stream", Cat({known, Frame(0x20, {0x02, 0x09})}), {}, {{p, true}, {{0x02, 0x09}, true}}},
      {"Length 0 returns to hunting", Cat({{0x10, 0x00, 0x00}, known}), {}, {{p, true}}},
      {"Length 1,025 returns to hunting", Cat({{0x10, 0x04, 0x01}, known}), {}, {{p, true}}},
      // The rejected Length bytes 0x10 0x10 are not searched for Sync: the
      // next byte read, 0x10, starts the frame.
      {"rejected Length bytes are not rescanned", Cat({{0x10, 0x10, 0x10}, known}), {}, {{p, true}}},
      {"largest accepted frame", big, {}, {{Bytes(1023, 0xA5), true}}},
      {"Length 1 carries an empty packet", Frame(0x30, {}), {}, {{{}, true}}},
      // The first frame holds no 0x10 after its Sync, so that the dropped
      // rest of it cannot start a frame.
      {"short body read drops the frame", Cat({Frame(0x20, {0x02, 0x00, 0x02, 0x03}), known}), {2}, {{p, true}}},
      {"short length read drops the frame", Cat({Frame(0x20, {0x02, 0x00, 0x02, 0x03}), known}), {1}, {{p, true}}},
      {"full buffer of garbage, no Sync", Bytes(5000, 0x55), {}, {}},
  };
  for (const auto& row : rows) {
    const auto got = Receive(row.stream, row.shortReads);
    ASSERT_EQ(got.size(), row.expect.size()) << row.legend;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(Hex(got[i].packet), Hex(row.expect[i].first)) << row.legend;
      EXPECT_EQ(got[i].good, row.expect[i].second) << row.legend;
    }
  }
}

TEST(LumoFrame, ReadErrorAndResetReturnToHunting) {
  lumo::FrameReceiver rx;
  int length = 0;
  bool complete = false;
  std::uint8_t* place = rx.Step(nullptr, 0, &length, &complete);
  *place = 0x10;
  place = rx.Step(place, 1, &length, &complete);
  EXPECT_TRUE(rx.InFrame());
  EXPECT_EQ(length, 2);
  place = rx.Step(place, -1, &length, &complete);
  EXPECT_FALSE(rx.InFrame());
  EXPECT_EQ(length, 1);
  EXPECT_EQ(rx.state(), lumo::FrameReceiver::State::Hunting);
}

// Random streams with good frames mixed in, and random short reads: the
// receiver must never ask for more than its buffer holds, never report a
// frame outside the length limits, and must find every good frame that
// follows clean hunting bytes.
TEST(LumoFrame, RandomInputNeverBreaksTheReceiver) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 400; ++round) {
    Bytes stream;
    std::vector<Bytes> planted;
    const int parts = 1 + int(rng() % 12);
    for (int i = 0; i < parts; ++i) {
      if (rng() % 2) {
        Bytes junk(rng() % 64);
        for (auto& b : junk) b = std::uint8_t(rng() % 3 == 0 ? 0x10 : rng());
        stream.insert(stream.end(), junk.begin(), junk.end());
      } else {
        Bytes packet(rng() % 40);
        for (auto& b : packet) b = std::uint8_t(rng());
        // A run of non-Sync bytes the size of the largest frame lets the
        // receiver finish whatever it was reading before the planted frame.
        stream.insert(stream.end(), 1030, 0x00);
        const Bytes f = Frame(std::uint8_t(rng()), packet);
        stream.insert(stream.end(), f.begin(), f.end());
        planted.push_back(packet);
      }
    }
    // Noisy rounds add short reads and read errors; clean rounds must find
    // every planted frame.
    const bool noisy = rng() % 2;
    std::vector<int> cuts;
    if (noisy) cuts.push_back(int(rng() % 50));
    lumo::FrameReceiver rx;
    int length = 0;
    bool complete = false;
    std::uint8_t* place = rx.Step(nullptr, 0, &length, &complete);
    const std::uint8_t* base = place;
    std::size_t at = 0, reads = 0;
    std::vector<Bytes> good;
    while (at < stream.size()) {
      ASSERT_GE(length, 1);
      ASSERT_LE(std::size_t(place - base) + std::size_t(length), 3 + lumo::kMaxRxLength + 1);
      int n = std::min<int>(length, int(stream.size() - at));
      for (int c : cuts)
        if (std::size_t(c) == reads && n > 1) n = 1;
      std::copy(stream.begin() + long(at), stream.begin() + long(at + n), place);
      at += std::size_t(n);
      ++reads;
      place = rx.Step(place, noisy && rng() % 97 == 0 ? -1 : n, &length, &complete);
      if (complete) {
        ASSERT_GE(rx.LengthField(), 1u);
        ASSERT_LE(rx.LengthField(), lumo::kMaxRxLength);
        if (rx.ChecksumOk()) good.emplace_back(rx.Packet(), rx.Packet() + rx.PacketLength());
      }
    }
    // Junk can make good frames of its own: the planted ones must appear in
    // order among them.
    if (!noisy) {
      std::size_t j = 0;
      for (const auto& g : good)
        if (j < planted.size() && g == planted[j]) ++j;
      EXPECT_EQ(j, planted.size()) << "round " << round;
    }
  }
}

}  // namespace
