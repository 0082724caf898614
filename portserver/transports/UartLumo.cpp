// Threads: see UartLumo.h.
#include "UartLumo.h"

#include <algorithm>
#include <cstring>

UartLumo::UartLumo(TransportHost& host, UartSignals& signals, UartWindow* window,
                   std::atomic<std::uint8_t>& frameCounter)
    : host_(host), signals_(signals), window_(window), frameCounter_(frameCounter) {}

void UartLumo::Configure(const Config& config) {
  config_ = config;
  closing_ = false;
  restartPosted_ = false;
  receiver_.Reset();
  echoSeen_ = false;
  echoRetries_ = 0;
  // A frame built but never written before the last close goes out first;
  // one handed to the writer is done with. Under window-based flow control
  // the window starts afresh, and so does the transmit side.
  if (txState_ == TxState::Sent || config.WindowBased) txState_ = TxState::Idle;
}

std::uint8_t* UartLumo::RxStateMachine(std::uint8_t* buffer, int count, int* length) {
  if (count < 0) {
    // One restart per open: the driver keeps reading after a failure, and
    // the main thread needs only one request to close and reopen the port.
    if (!restartPosted_.exchange(true)) host_.PostTlRestart();
  }
  bool complete = false;
  std::uint8_t* next = receiver_.Step(buffer, count, length, &complete);
  if (complete) HandleFrame();
  // Back to hunting: in single-wire mode the line may be free for a frame
  // that waits.
  if (config_.SingleWire && !receiver_.InFrame()) signals_.KickTx();
  return next;
}

void UartLumo::RxStopped() { receiver_.Reset(); }

void UartLumo::HandleFrame() {
  const std::uint8_t* frame = receiver_.Frame();
  const std::uint32_t logged = std::min(receiver_.FrameSize(), lumo::kRxLogLimit);
  host_.LogData(1, frame, logged);
  if (!receiver_.ChecksumOk()) {
    if (Window()) Window()->BadFrame();
    return;
  }
  const std::uint8_t* packet = receiver_.Packet();
  const std::uint32_t packetLength = receiver_.PacketLength();
  if (config_.SingleWire && txState_ == TxState::Sent) {
    std::lock_guard<std::mutex> g(lastSentLock_);
    if (lastSent_.size() >= logged && std::memcmp(lastSent_.data(), frame, logged) == 0) {
      echoSeen_ = true;
      return;
    }
  }
  if (config_.PacketBased && lumo::IsPacketCfm(packet, packetLength)) {
    signals_.SignalConfirm();
    return;
  }
  if (Window()) {
    Window()->Rx(receiver_.Control(), packet, packetLength);
    return;
  }
  if (packetLength > 0) host_.LumoToClient(packet, packetLength, packet[0]);
}

bool UartLumo::TakeClientPacket(std::uint32_t* length) {
  return lumo::TakeFramablePacket(
      [this](std::uint8_t* b, std::uint32_t* l, VornProgramIdType* s) { return host_.LumoFromClient(b, l, s); },
      [this](const std::string& m) { host_.LogMessage(m); }, "UART", frame_.Packet(), length);
}

const std::uint8_t* UartLumo::TxStateMachine(int* length) {
  // Single-wire: was the frame just written read back?
  if (config_.SingleWire && txState_ == TxState::Sent && !closing_) {
    signals_.EchoPause();
    if (echoSeen_) {
      echoSeen_ = false;
      echoRetries_ = 0;
    } else if (echoRetries_ < kEchoRetries) {
      ++echoRetries_;
      txState_ = TxState::Ready;
    } else {
      echoRetries_ = 0;
      txState_ = TxState::Idle;  // given up
    }
  }
  // Packet-based: wait for the confirm of the frame just written.
  if (config_.PacketBased && txState_ == TxState::Sent && !closing_) {
    if (!signals_.WaitConfirm(config_.RetransmitTimeout) && !closing_ &&
        retransmissions_ < config_.RetransmitCount) {
      ++retransmissions_;
      txState_ = TxState::Ready;
    }
  }
  if (txState_ != TxState::Ready) {
    txState_ = TxState::Idle;
    // Closing: a packet taken now might never be written, so none is taken.
    if (!closing_) {
      if (Window()) {
        if (Window()->Tx(frame_)) {
          retransmissions_ = 0;
          txState_ = TxState::Ready;
        }
      } else {
        std::uint32_t packetLength = 0;
        if (TakeClientPacket(&packetLength)) {
          retransmissions_ = 0;
          const std::uint8_t n = std::uint8_t(frameCounter_.fetch_add(1) + 1);
          frame_.Build(packetLength, std::uint8_t(n << 4));
          txState_ = TxState::Ready;
        }
      }
    }
  }
  // Single-wire: a frame on the line; the receiver kicks when it has ended.
  if (config_.SingleWire && receiver_.InFrame() && !closing_) {
    *length = 0;
    return nullptr;
  }
  if (txState_ != TxState::Ready) {
    *length = 0;
    return nullptr;
  }
  if (config_.PacketBased) signals_.ClearConfirm();  // a confirm from now on is this frame's
  if (config_.SingleWire) {
    std::lock_guard<std::mutex> g(lastSentLock_);
    lastSent_.assign(frame_.Data(), frame_.Data() + std::min(frame_.Size(), lumo::kRxLogLimit));
    echoSeen_ = false;
  }
  txState_ = TxState::Sent;
  *length = int(frame_.Size());
  host_.LogData(0, frame_.Data(), frame_.Size());
  return frame_.Data();
}

void UartLumo::TxStopped() {}
