// What the two USB transports share: the transmit thread with its kick
// event, stop flag and one pending frame, the frame counter, the device ids
// they take, and the delivery of received frames to the clients. A derived
// transport says how a frame goes to its device.
//
// Threads: StartTx/StopTx on the main thread; TxKick from any thread; the
// transmit thread calls Ready and Send; Deliver from whichever thread the
// data arrives on.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "NamedObjects.h"
#include "Transport.h"

class UsbLink : public Transport {
 public:
  void TxKick() override { kick_.set(); }

 protected:
  UsbLink(TransportHost& host, std::atomic<std::uint8_t>& frameCounter, const char* name, std::uint16_t vendorId,
          std::uint16_t productId);
  ~UsbLink() override;

  // False when the kick event or the thread could not be made.
  bool StartTx();
  // Sets the stop flag, kicks and waits for the thread. A thread still
  // running after reportAfterMs (0: never) is reported and still waited
  // for: nothing it uses may be freed under it.
  void StopTx(std::uint32_t reportAfterMs);

  // Transmit thread: whether a device can take a frame now.
  virtual bool Ready() { return true; }
  // Transmit thread: 0 the frame was taken; else it stays pending.
  virtual int Send(const std::uint8_t* frame, std::uint32_t size) = 0;

  // Frames back to back: "RX:" in the data log and each packet to its program.
  void Deliver(const std::uint8_t* buffer, std::uint32_t size);

  // Whether a device with these ids is the one this transport was made for.
  bool IsTarget(std::uint16_t vendor, std::uint16_t product) const {
    return vendor == vendorId_ && product == productId_;
  }

  TransportHost& host_;

 private:
  void TxThread();
  bool TakeClientPacket(std::uint32_t* n);

  const char* name_;
  const std::uint16_t vendorId_, productId_;
  std::atomic<std::uint8_t>& counter_;
  plat::Event kick_;
  std::atomic<bool> stop_{false};
  std::future<void> ended_;
  std::thread thread_;
  // Transmit thread only: the frame being sent (4 header bytes and a packet).
  std::vector<std::uint8_t> frame_;
  std::uint32_t pending_ = 0;
};
