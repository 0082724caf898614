// Threads: see UartWindow.h.
#include "UartWindow.h"

namespace {
constexpr std::uint8_t kInfo = 0x08;  // information frame with P
constexpr std::uint8_t kAck = 0x80;
constexpr std::uint8_t kReject = 0x90;
constexpr std::uint8_t kLinkSetUp = 0xC8;
constexpr std::uint8_t kLinkResponse = 0xC0;
}  // namespace

UartWindow::UartWindow(Hooks hooks, Clock clock) : hooks_(std::move(hooks)), clock_(std::move(clock)) {}

void UartWindow::StartTimerLocked() {
  if (timerRunning_) return;  // a running timer keeps its schedule
  timerRunning_ = true;
  timerDeadline_ = clock_() + kTimerMs;
  if (hooks_.TimerChanged) hooks_.TimerChanged();
}

void UartWindow::StopTimerLocked() {
  if (!timerRunning_) return;
  timerRunning_ = false;
  if (hooks_.TimerChanged) hooks_.TimerChanged();
}

void UartWindow::ResetLocked() {
  for (auto& s : saved_) s.reset();
  responsePending_ = rejectPending_ = goBack_ = false;
  vr_ = vs_ = va_ = sent_ = 0;
  StopTimerLocked();
  hooks_.KickTx();
}

void UartWindow::Open() {
  std::lock_guard<std::mutex> g(lock_);
  ResetLocked();
  ackPending_ = false;
  link_ = Link::SetUp;
}

void UartWindow::Close() {
  std::lock_guard<std::mutex> g(lock_);
  StopTimerLocked();
  for (auto& s : saved_) s.reset();
  link_ = Link::Off;
}

bool UartWindow::TakeClientPacketLocked(std::uint8_t* into, std::uint32_t* length) {
  return lumo::TakeFramablePacket(
      hooks_.FromClient,
      [this](const std::string& m) {
        if (hooks_.Log) hooks_.Log(m);
      },
      "UART", into, length);
}

bool UartWindow::Tx(lumo::FrameBuffer& out) {
  std::lock_guard<std::mutex> g(lock_);
  std::uint8_t control = 0;
  std::uint32_t packetLength = 0;
  switch (link_) {
    case Link::Off:
      return false;
    case Link::SetUp:
      if (timerRunning_) return false;  // one set-up per time-out period
      control = kLinkSetUp;
      StartTimerLocked();
      break;
    case Link::Up:
      if (responsePending_) {
        responsePending_ = false;
        control = kLinkResponse;
      } else if (rejectPending_) {
        rejectPending_ = false;
        control = kReject | vr_;
      } else {
        if (goBack_) {
          goBack_ = false;
          vs_ = va_;
        }
        bool packet = false;
        if (saved_[vs_]) {  // retransmission
          packetLength = std::uint32_t(saved_[vs_]->size());
          std::copy(saved_[vs_]->begin(), saved_[vs_]->end(), out.Packet());
          packet = true;
        } else if (vs_ == sent_ && ((sent_ - va_) & 7) < kWindow &&
                   TakeClientPacketLocked(out.Packet(), &packetLength)) {
          saved_[vs_].emplace(out.Packet(), out.Packet() + packetLength);
          sent_ = (sent_ + 1) & 7;
          packet = true;
        }
        const bool ack = ackPending_;
        ackPending_ = false;
        if (packet) {
          control = std::uint8_t(kInfo | (vs_ << 4) | vr_);
          StartTimerLocked();
          vs_ = (vs_ + 1) & 7;
        } else if (ack) {
          control = kAck | vr_;
        } else {
          return false;
        }
      }
      break;
  }
  out.Build(packetLength, control);
  return true;
}

void UartWindow::AckLocked(std::uint8_t nr) {
  const unsigned k = (nr - va_) & 7;
  if (k == 0) return;
  // An N(R) outside V(A)..sent_ acknowledges frames never sent, or is an old
  // one: counting it modulo 8 would free frames the target has not received.
  // The bound is sent_, not V(S): during a go back V(S) is behind frames the
  // target already holds, and dropping their acknowledge (or reject) would
  // rewind to V(A) again and again, for ever.
  const unsigned unacked = (sent_ - va_) & 7;
  if (k > unacked) return;
  const unsigned resentAhead = (vs_ - va_) & 7;
  for (unsigned i = 0; i < k && va_ != sent_ && saved_[va_]; ++i) {
    saved_[va_].reset();
    va_ = (va_ + 1) & 7;
  }
  // Acknowledged past the go back's resend point: those frames need no
  // resend, carry on from the oldest still unacknowledged.
  if (k > resentAhead) vs_ = va_;
  if (va_ == sent_) StopTimerLocked();
  // Room in the window: let waiting client packets go out.
  hooks_.KickTx();
}

void UartWindow::Rx(std::uint8_t control, const std::uint8_t* packet, std::uint32_t length) {
  bool deliver = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if ((control & 0xC0) == 0xC0) {  // link frame
      if (control & 0x08) {
        ResetLocked();
        responsePending_ = true;
      }
      // A link response while frames are outstanding must not stop the
      // timer: they would then never be resent if lost.
      if (va_ == sent_) StopTimerLocked();
      link_ = Link::Up;
      hooks_.KickTx();
    } else if (control & 0x80) {  // supervisory
      if (link_ == Link::SetUp) return;
      const std::uint8_t nr = control & 7;
      switch ((control >> 4) & 3) {
        case 0:
          AckLocked(nr);
          if (control & 0x08) {
            ackPending_ = true;
            hooks_.KickTx();
          }
          break;
        case 1:
          AckLocked(nr);
          goBack_ = true;
          hooks_.KickTx();
          break;
        case 2:
          AckLocked(nr);
          break;
        default:
          break;
      }
    } else {  // information, in any link state
      AckLocked(control & 7);
      const std::uint8_t ns = (control >> 4) & 7;
      if (ns == vr_ && !rejectPending_) {
        deliver = length > 0;
        vr_ = (vr_ + 1) & 7;
        if (control & 0x08) {
          ackPending_ = true;
          hooks_.KickTx();
        }
      } else {
        rejectPending_ = true;
        hooks_.KickTx();
      }
    }
  }
  // Outside the lock: the bridge takes the channel server's lock. Order is
  // kept since only the receive thread calls Rx.
  if (deliver) hooks_.ToClient(packet, length, packet[0]);
}

void UartWindow::BadFrame() {
  std::lock_guard<std::mutex> g(lock_);
  if (link_ != Link::Up) return;
  rejectPending_ = true;
  hooks_.KickTx();
}

void UartWindow::TimerTick() {
  std::lock_guard<std::mutex> g(lock_);
  if (!timerRunning_ || clock_() < timerDeadline_) return;
  StopTimerLocked();
  if (link_ == Link::SetUp) {
    hooks_.KickTx();  // the set-up frame goes out again
  } else if (link_ == Link::Up) {
    goBack_ = true;
    hooks_.KickTx();
  }
}

std::optional<std::int64_t> UartWindow::TimerDeadline() const {
  std::lock_guard<std::mutex> g(lock_);
  if (!timerRunning_) return std::nullopt;
  return timerDeadline_;
}

UartWindow::Link UartWindow::LinkState() const {
  std::lock_guard<std::mutex> g(lock_);
  return link_;
}
std::uint8_t UartWindow::Vs() const {
  std::lock_guard<std::mutex> g(lock_);
  return vs_;
}
std::uint8_t UartWindow::Va() const {
  std::lock_guard<std::mutex> g(lock_);
  return va_;
}
std::uint8_t UartWindow::Vr() const {
  std::lock_guard<std::mutex> g(lock_);
  return vr_;
}
bool UartWindow::TimerRunning() const {
  std::lock_guard<std::mutex> g(lock_);
  return timerRunning_;
}
unsigned UartWindow::Outstanding() const {
  std::lock_guard<std::mutex> g(lock_);
  return (sent_ - va_) & 7;
}
