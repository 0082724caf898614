// The simulated instrument on its own: its state behind the requests,
// access modes with their passwords, free-run timing and the reset.
#include <gtest/gtest.h>

#include "CounterSim.h"
#include "FreqCntMails.h"

namespace {

using Msg = CounterSim::Message;

class Sim : public ::testing::Test {
 protected:
  // One request from program 0x81 with task id 0; the answers due now.
  std::vector<Msg> Ask(std::uint16_t primitive, Msg params = {}) {
    Msg m{0x81, 0, static_cast<std::uint8_t>(primitive), static_cast<std::uint8_t>(primitive >> 8), 0x81};
    m.insert(m.end(), params.begin(), params.end());
    sim.Handle(m.data(), static_cast<std::uint32_t>(m.size()), now);
    return sim.Due(now);
  }
  // The status byte of the only answer (-1 when there is not exactly one).
  int Status(const std::vector<Msg>& a) { return a.size() == 1 && a[0].size() > 5 ? a[0][5] : -1; }

  CounterSim sim;
  CounterSim::Clock::time_point now = CounterSim::Clock::now();
};

TEST_F(Sim, SettingsAreKeptAndReadBack) {
  EXPECT_EQ(Status(Ask(FREQCNT_SET_TRIGGER_LEVEL_REQ, {0x9C, 0xFF, 0, 1})), 0);  // -100 mV
  auto a = Ask(FREQCNT_GET_TRIGGER_LEVEL_REQ);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], (Msg{0x81, 0, 0x37, 0x72, 0x81, 0, 0x9C, 0xFF, 1, 0, 1}));
  EXPECT_EQ(Status(Ask(FREQCNT_WRITE_USERDATA_REQ, {0x10, 0, 2, 0xAA, 0xBB, 0xCC, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})), 0);
  a = Ask(FREQCNT_READ_USERDATA_REQ, {0x10, 0, 3});
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(a[0].size(), 2u + 21u);
  EXPECT_EQ(Msg(a[0].begin() + 6, a[0].begin() + 10), (Msg{3, 0xAA, 0xBB, 0}));
  EXPECT_EQ(Status(Ask(FREQCNT_SET_GATE_TIME_REQ, {13})), MERVO_ERR_RANGE);
  a = Ask(FREQCNT_GET_FIRMWARE_INFO_REQ);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].size(), 2u + 73u);
  EXPECT_EQ(sim.Command("get triglvl", now), "-100");
}

TEST_F(Sim, ProtectedWritesNeedTheManufacturerPassword) {
  EXPECT_EQ(Status(Ask(FREQCNT_SET_SERIALNO_REQ, {1, 1, 0, 0, 0})), MERVO_ERR_AUTHENTICATION);
  EXPECT_EQ(sim.Command("set manufpw s3cret", now), "ok");
  EXPECT_EQ(Status(Ask(FREQCNT_SET_ACCESS_MODE_REQ, {2, 'w', 'r', 'o', 'n', 'g', 0, 0, 0})), MERVO_ERR_AUTHENTICATION);
  EXPECT_EQ(sim.AccessMode(), 0);
  EXPECT_EQ(Status(Ask(FREQCNT_SET_ACCESS_MODE_REQ, {2, 's', '3', 'c', 'r', 'e', 't', 0, 0})), 0);
  EXPECT_EQ(Status(Ask(FREQCNT_SET_SERIALNO_REQ, {1, 0x39, 0x30, 0, 0})), 0);
  EXPECT_EQ(sim.Command("get serial1", now), "12345");
  // A reset takes the counter back to user mode; the passwords stay.
  EXPECT_EQ(sim.Command("reset", now), "ok");
  const auto ind = sim.Due(now);
  ASSERT_EQ(ind.size(), 1u);
  EXPECT_EQ(ind[0], (Msg{0xFE, 0, 0x50, 0x72, 0xFE}));
  // The broadcast reaches the simulator too: an indication, not a request,
  // so it is not answered.
  sim.Handle(ind[0].data(), static_cast<std::uint32_t>(ind[0].size()), now);
  EXPECT_TRUE(sim.Due(now).empty());
  EXPECT_EQ(sim.AccessMode(), 0);
  EXPECT_EQ(Status(Ask(FREQCNT_SET_ACCESS_MODE_REQ, {2, 's', '3', 'c', 'r', 'e', 't', 0, 0})), 0);
}

TEST_F(Sim, FreeRunSendsIndicationsAtTheSetRate) {
  EXPECT_EQ(sim.Command("set rate 10", now), "ok");
  EXPECT_EQ(Status(Ask(FREQCNT_GET_FREQUENCY_REQ, {FREQCNT_MEASUREMODE_FREERUN})), 0);
  EXPECT_EQ(sim.NextDue(), now + std::chrono::milliseconds(10));
  const auto inds = sim.Due(now + std::chrono::milliseconds(35));
  ASSERT_EQ(inds.size(), 3u);
  // 1000.25 Hz: whole hertz 1000, fraction 250,000,000 nHz.
  EXPECT_EQ(inds[0], (Msg{0x81, 0, 0x51, 0x72, 0x81, 0, 0xE8, 0x03, 0, 0, 0x80, 0xB2, 0xE6, 0x0E}));
  Ask(FREQCNT_GET_FREQUENCY_REQ, {FREQCNT_MEASUREMODE_FREERUN_STOP});
  EXPECT_EQ(sim.NextDue(), CounterSim::Clock::time_point::max());
  EXPECT_EQ(sim.Command("indications", now), "3");
}

}  // namespace
