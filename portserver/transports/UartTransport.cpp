// Threads: see UartTransport.h.
#include "UartTransport.h"

#include <chrono>

namespace {
constexpr std::uint32_t kEchoPauseMs = 100;
}

UartTransport::UartTransport(TransportHost& host, UartSettings& settings, std::atomic<std::uint8_t>& frameCounter)
    : host_(host),
      settings_(settings),
      window_(UartWindow::Hooks{[this] { port_.KickTx(); }, [this] { timerChanged_.set(); },
                                [this](std::uint8_t* b, std::uint32_t* l, VornProgramIdType* s) {
                                  return host_.LumoFromClient(b, l, s);
                                },
                                [this](const std::uint8_t* p, std::uint32_t l, VornProgramIdType d) {
                                  return host_.LumoToClient(p, l, d);
                                },
                                [this](const std::string& m) { host_.LogMessage(m); }},
              &UartTransport::NowMs),
      lumo_(host, *this, &window_, frameCounter),
      port_(lumo_),
      confirm_(plat::Event::createUnnamed(false, false)),
      closing_(plat::Event::createUnnamed(true, false)),
      timerChanged_(plat::Event::createUnnamed(false, false)) {}

UartTransport::~UartTransport() { Close(); }

std::int64_t UartTransport::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int UartTransport::Open() {
  Close();
  if (!settings_.validate().empty()) return kFailed;
  if (settings_.SingleWire) {
    // The own transmission must come back on the same wire: no CTS gating,
    // and RTS held low.
    settings_.PortCfg.Bits.Cts = 0;
    settings_.PortCfg.Bits.Rts = 3;
  }
  if (settings_.PacketBasedFlowControl && settings_.RetransmitTimeout < UartSettings::kMinRetransmitTimeout)
    settings_.RetransmitTimeout = UartSettings::kMinRetransmitTimeout;

  windowBased_ = settings_.WindowBasedFlowControl;
  UartLumo::Config c;
  c.PacketBased = settings_.PacketBasedFlowControl;
  c.RetransmitTimeout = settings_.RetransmitTimeout;
  c.RetransmitCount = settings_.RetransmitCount;
  c.SingleWire = settings_.SingleWire;
  c.WindowBased = windowBased_;
  lumo_.Configure(c);
  confirm_.reset();
  closing_.reset();
  if (windowBased_) {
    window_.Open();
    timerStop_ = false;
    timer_ = std::thread([this] { TimerThread(); });
  }

  plat::ComPortOptions o;
  o.Parity = settings_.PortCfg.Bits.Parity;
  o.StopBits = settings_.PortCfg.Bits.StopBits;
  o.Cts = settings_.PortCfg.Bits.Cts != 0;
  o.Rts = settings_.PortCfg.Bits.Rts;
  const int r = port_.Open(settings_.Port, settings_.BaudRate, &o);
  if (r != plat::ComPort::kOpened) {
    Close();
    return r == plat::ComPort::kBusy ? kBusy : kFailed;
  }
  openPort_ = settings_.Port;
  return kOpened;
}

void UartTransport::Close() {
  // The order matters: no new client packet is taken from here on; the
  // confirm and the echo pause release a transmit thread that waits; then
  // the driver joins both threads, and only after that the timer goes.
  lumo_.BeginClose();
  confirm_.set();
  closing_.set();
  port_.Close();
  if (timer_.joinable()) {
    timerStop_ = true;
    timerChanged_.set();
    timer_.join();
  }
  window_.Close();
  openPort_ = 0;
}

void UartTransport::TxKick() { port_.KickTx(); }

void UartTransport::TxTimerTick() {
  if (windowBased_) window_.TimerTick();
}

void UartTransport::KickTx() { port_.KickTx(); }
void UartTransport::ClearConfirm() { confirm_.reset(); }
void UartTransport::SignalConfirm() { confirm_.set(); }
bool UartTransport::WaitConfirm(std::uint32_t ms) { return confirm_.wait(ms) == plat::WaitResult::Signalled; }
void UartTransport::EchoPause() { closing_.wait(kEchoPauseMs); }

void UartTransport::TimerThread() {
  while (!timerStop_) {
    const auto deadline = window_.TimerDeadline();
    std::uint32_t waitMs = plat::kInfinite;
    if (deadline) {
      const std::int64_t left = *deadline - NowMs();
      waitMs = left <= 0 ? 0 : std::uint32_t(left);
    }
    if (waitMs > 0 && timerChanged_.wait(waitMs) == plat::WaitResult::Signalled) continue;
    if (!timerStop_) window_.TimerTick();
  }
}

std::unique_ptr<Transport> MakeUartTransport(TransportHost& host, UartSettings& settings) {
  static std::atomic<std::uint8_t> frameCounter{0};
  return std::make_unique<UartTransport>(host, settings, frameCounter);
}
