// Threads: see UartTransport.h.
#include "UartTransport.h"

#include <chrono>

namespace {
// Each single-wire echo check waits this long on closing_ before judging the echo, unless Close
// sets closing_ first.
constexpr std::uint32_t kEchoPauseMs = 100;
}

// Delegates with a null record and then points settings_ at the port server's own; LoadSettings
// and StoreAdjusted use whichever pointer is set.
UartTransport::UartTransport(TransportHost& host, UartSettings& settings, std::atomic<std::uint8_t>& frameCounter)
    : UartTransport(host, static_cast<VornUartCfgType*>(nullptr), frameCounter) {
  settings_ = &settings;
}

UartTransport::UartTransport(TransportHost& host, VornUartCfgType& cfg, std::atomic<std::uint8_t>& frameCounter)
    : UartTransport(host, &cfg, frameCounter) {}

// Members are built in declaration order: window_ before lumo_, which takes its address, and lumo_
// before port_, which runs its state machines.
UartTransport::UartTransport(TransportHost& host, VornUartCfgType* cfg, std::atomic<std::uint8_t>& frameCounter)
    : host_(host),
      cfg_(cfg),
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

// Close stops the driver's threads and the timer before the members they use are destroyed.
UartTransport::~UartTransport() { Close(); }

// The steady clock does not jump with the wall clock, and the window gets this same function as
// its clock, so its deadlines and TimerThread's waits agree.
std::int64_t UartTransport::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

UartSettings UartTransport::LoadSettings() const { return settings_ ? *settings_ : UartSettings::FromCfg(*cfg_); }

void UartTransport::StoreAdjusted(const UartSettings& s) {
  if (settings_) {
    *settings_ = s;
    return;
  }
  // Only what Open adjusts: the rest of the record stays as its owner wrote it.
  cfg_->PortCfg.Bits.Cts = s.PortCfg.Bits.Cts;
  cfg_->PortCfg.Bits.Rts = s.PortCfg.Bits.Rts;
  cfg_->RetransmitTimeout = s.RetransmitTimeout;
}

int UartTransport::Open() {
  // Reopening an open transport restarts it, and clearing failure_ makes OpenFailure describe this
  // attempt only.
  Close();
  failure_.clear();
  UartSettings settings = LoadSettings();
  const std::string invalid = settings.validate();
  if (!invalid.empty()) {
    failure_ = "UART COM" + std::to_string(settings.Port) + ": " + invalid;
    return kFailed;
  }
  if (settings.SingleWire) {
    // The own transmission must come back on the same wire: no CTS gating,
    // and RTS held low.
    settings.PortCfg.Bits.Cts = 0;
    settings.PortCfg.Bits.Rts = 3;
  }
  // Raised only under packet-based flow control: a stored 5 ms becomes 10 ms, while other modes
  // keep the stored value.
  if (settings.PacketBasedFlowControl && settings.RetransmitTimeout < UartSettings::kMinRetransmitTimeout)
    settings.RetransmitTimeout = UartSettings::kMinRetransmitTimeout;
  // Stored before the port opens, so the adjusted values stay even when the open fails.
  StoreAdjusted(settings);

  windowBased_ = settings.WindowBasedFlowControl;
  UartLumo::Config c;
  c.PacketBased = settings.PacketBasedFlowControl;
  c.RetransmitTimeout = settings.RetransmitTimeout;
  c.RetransmitCount = settings.RetransmitCount;
  c.SingleWire = settings.SingleWire;
  c.WindowBased = windowBased_;
  lumo_.Configure(c);
  // Close left both events set; without these resets the first WaitConfirm would return at once
  // and the echo pause would not pause.
  confirm_.reset();
  closing_.reset();
  // The timer thread starts before the port opens; if the open fails, Close joins it again.
  if (windowBased_) {
    window_.Open();
    timerStop_ = false;
    timer_ = std::thread([this] { TimerThread(); });
  }

  plat::ComPortOptions o;
  o.Parity = settings.PortCfg.Bits.Parity;
  o.StopBits = settings.PortCfg.Bits.StopBits;
  o.Cts = settings.PortCfg.Bits.Cts != 0;
  o.Rts = settings.PortCfg.Bits.Rts;
  const int r = port_.Open(settings.Port, settings.BaudRate, &o);
  if (r != plat::ComPort::kOpened) {
    failure_ = "UART COM" + std::to_string(settings.Port) + ": " + port_.OpenFailure();
    Close();
    // Only the driver's busy code becomes kBusy; every other failure code becomes kFailed.
    return r == plat::ComPort::kBusy ? kBusy : kFailed;
  }
  openPort_ = settings.Port;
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
    // timerStop_ is set before the wake, so the woken loop exits instead of waiting again.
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
// A time-out gives false; because Close sets confirm_, a waiting transmit thread returns true and
// is released.
bool UartTransport::WaitConfirm(std::uint32_t ms) { return confirm_.wait(ms) == plat::WaitResult::Signalled; }
void UartTransport::EchoPause() { closing_.wait(kEchoPauseMs); }

void UartTransport::TimerThread() {
  while (!timerStop_) {
    const auto deadline = window_.TimerDeadline();
    std::uint32_t waitMs = plat::kInfinite;
    if (deadline) {
      // Deadline 1,500 at now 1,200 waits 300 ms; with the deadline already passed, waitMs is 0,
      // the wait is skipped and the window ticks at once. Without a deadline it waits until
      // timerChanged_ is set.
      const std::int64_t left = *deadline - NowMs();
      waitMs = left <= 0 ? 0 : std::uint32_t(left);
    }
    // A signal means the deadline changed or a stop was asked for, so the loop recomputes the wait
    // instead of ticking.
    if (waitMs > 0 && timerChanged_.wait(waitMs) == plat::WaitResult::Signalled) continue;
    if (!timerStop_) window_.TimerTick();
  }
}

namespace {
// Frames are numbered for the life of the program, across transports.
std::atomic<std::uint8_t> gFrameCounter{0};
}  // namespace

// Both factories share gFrameCounter, so the frame numbers carry on across transports and reopens.
std::unique_ptr<Transport> MakeUartTransport(TransportHost& host, UartSettings& settings) {
  return std::make_unique<UartTransport>(host, settings, gFrameCounter);
}

std::unique_ptr<Transport> MakeUartTransport(TransportHost& host, VornUartCfgType& cfg) {
  return std::make_unique<UartTransport>(host, cfg, gFrameCounter);
}
