// A client's packets to the simulated USB target and its answers (the
// primitive plus one, same size), for the tests through Quayhold.
// Threads: the client's thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "ClientWait.h"
#include "Corvane.h"

namespace usbtest {

inline void Send(VornClientType* c, std::uint16_t primitive, std::size_t size) {
  VornLumoMessageType m{};
  m.ProgramId = 0x81;
  m.Message.Message = primitive;
  ASSERT_EQ(VornSendPacketToServer(c, &m, static_cast<std::uint32_t>(size)), VORN_ERROR_SUCCESS);
}

// Waits for the answer; meanwhile hands over the packets the client
// library keeps back in its buffer until the server has read the last.
inline void ExpectAnswer(VornClientType* c, std::uint16_t primitive, std::size_t size) {
  auto m = std::make_unique<VornLumoMessageType>();
  std::uint32_t got = 0;
  const auto deadline = qhtest::after(qhtest::kWaitLimit);
  VornErrorType e = VORN_ERROR_NO_DATA;
  while (e == VORN_ERROR_NO_DATA && qhtest::Clock::now() < deadline) {
    VornSendPendingPacketsToServer(c);
    e = qhtest::receivePacket(c, *m, got, std::min(deadline, qhtest::after(std::chrono::milliseconds(100))));
  }
  ASSERT_EQ(e, VORN_ERROR_SUCCESS) << "no answer to " << primitive;
  EXPECT_EQ(m->ProgramId, 0x81);
  EXPECT_EQ(m->Message.Message, primitive + 1);
  EXPECT_EQ(got, size);
}

}  // namespace usbtest
