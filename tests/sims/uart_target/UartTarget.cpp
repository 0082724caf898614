// Threads: see UartTarget.h.
#include "UartTarget.h"

#include <cstdlib>

#include "SimArgs.h"

namespace {

constexpr std::uint8_t kSync = 0x10;
// Primitive of a confirmation under packet flow control, sent little-endian after the first two
// bytes of the confirmed packet.
constexpr std::uint16_t kConfirmPrimitive = 0xF0F5;
// How long window mode waits after its last information frame before sending every unacknowledged
// one again.
constexpr auto kResendAfter = std::chrono::milliseconds(1000);

// Low byte of the sum of v[from] through v[to - 1].
std::uint8_t Sum(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t to) {
  unsigned s = 0;
  for (std::size_t i = from; i < to; ++i) s += v[i];
  return std::uint8_t(s);
}

}  // namespace

const char* UartTargetUsage() {
  return "uart_target --com-dir DIR [--port N] [--flow none|packet|window] [--echo]\n"
         "            [--drop-first N] [--drop-every N] [--no-confirm-first N]\n"
         "            [--corrupt-first N] [--delay-ms N]\n"
         "Links a pseudo-terminal as DIR/COM<N>, prints \"READY COM<N> <path>\" and\n"
         "answers every packet (primitive + 1) until SIGTERM or SIGINT.\n";
}

// The choice error for --flow is set only when a value was read, so an error from a missing value
// is kept. ComDir and the port range are checked after all options, so their errors appear only
// once every option has parsed.
bool ParseUartTargetOptions(const std::vector<std::string>& args, UartTargetOptions& out, std::string& error) {
  qhtest::SimArgs in(args);
  std::string a, v;
  bool ok = true;
  while (ok && in.Next(a)) {
    if (a == "--com-dir") ok = in.Value(out.ComDir);
    else if (a == "--port") ok = in.Number(out.Port);
    else if (a == "--flow") {
      ok = in.Value(v);
      if (v == "none") out.FlowControl = UartTargetOptions::Flow::None;
      else if (v == "packet") out.FlowControl = UartTargetOptions::Flow::Packet;
      else if (v == "window") out.FlowControl = UartTargetOptions::Flow::Window;
      else if (ok) {
        in.error = "--flow: none, packet or window";
        ok = false;
      }
    } else if (a == "--echo") out.Echo = true;
    else if (a == "--drop-first") ok = in.Number(out.DropFirst);
    else if (a == "--drop-every") ok = in.Number(out.DropEvery);
    else if (a == "--no-confirm-first") ok = in.Number(out.NoConfirmFirst);
    else if (a == "--corrupt-first") ok = in.Number(out.CorruptFirst);
    else if (a == "--delay-ms") ok = in.Number(out.DelayMs);
    else ok = in.Unknown();
  }
  if (!ok) {
    error = in.error;
    return false;
  }
  if (out.ComDir.empty()) {
    error = "--com-dir is required";
    return false;
  }
  if (out.Port < 1 || out.Port > 255) {
    error = "--port: 1 to 255";
    return false;
  }
  return true;
}

// Stopping first joins any running loop and closes its pseudo-terminal before the options and
// terminal are replaced. On failure no thread starts.
bool UartTarget::Start(const UartTargetOptions& options) {
  Stop();
  options_ = options;
  if (!plat::PtyPair::Create(pty_) || !pty_.LinkAs(options.ComDir, options.Port)) return false;
  stop_ = false;
  lastInfo_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void UartTarget::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  pty_.Close();
}

// Echoed bytes go back before they are parsed, so an echo always precedes any answer to them.
void UartTarget::Loop() {
  std::uint8_t buf[4096];
  while (!stop_) {
    // The short read time-out only paces the window's resend check.
    const int n = pty_.Read(buf, sizeof buf, 50);
    if (n > 0) {
      if (options_.Echo) pty_.Write(buf, std::size_t(n));
      OnBytes(buf, n);
    }
    if (options_.FlowControl == UartTargetOptions::Flow::Window && !unacked_.empty() &&
        std::chrono::steady_clock::now() - lastInfo_ >= kResendAfter) {
      // Every unacknowledged frame is sent again. SendInfo resets lastInfo_, so the next resend is
      // another second away.
      for (const auto& [ns, packet] : unacked_) {
        SendInfo(ns, packet);
        Update([](Stats& s) { ++s.Resent; });
      }
    }
  }
}

// A Sync byte, length 00 03, then Control, two packet bytes and a checksum make 7 bytes, that is
// length + 4. A length of 0 or over 1024 means this Sync was noise, so only that byte is dropped
// and the scan goes on.
void UartTarget::OnBytes(const std::uint8_t* bytes, int n) {
  in_.insert(in_.end(), bytes, bytes + n);
  for (;;) {
    // Resynchronise on the next Sync byte.
    std::size_t start = 0;
    while (start < in_.size() && in_[start] != kSync) ++start;
    in_.erase(in_.begin(), in_.begin() + long(start));
    if (in_.size() < 3) return;
    const std::size_t length = (std::size_t(in_[1]) << 8) | in_[2];
    if (length == 0 || length > 1024) {
      in_.erase(in_.begin());
      continue;
    }
    if (in_.size() < length + 4) return;
    const bool good = Sum(in_, 3, 3 + length) == in_[3 + length];
    const std::uint8_t control = in_[3];
    std::vector<std::uint8_t> packet(in_.begin() + 4, in_.begin() + long(3 + length));
    in_.erase(in_.begin(), in_.begin() + long(length + 4));
    Update([&](Stats& s) {
      ++s.FramesIn;
      if (!good) ++s.BadChecksums;
    });
    if (!good) {
      // Only one reject is outstanding at a time; the next in-sequence information frame clears
      // rejectSent_.
      if (options_.FlowControl == UartTargetOptions::Flow::Window && !rejectSent_) {
        rejectSent_ = true;
        SendFrame(std::uint8_t(0x90 | vr_), {});
        Update([](Stats& s) { ++s.RejectsOut; });
      }
      continue;
    }
    // Losses hit frames that carry a packet, so that a loss tests the
    // resend of data rather than of link control.
    if (!packet.empty()) {
      ++received_;
      // With DropFirst 2 and DropEvery 3, data frames 1 and 2 are dropped, then 5, 8, 11 and so
      // on. Dropped frames are not recorded in Controls.
      const bool drop = received_ <= options_.DropFirst ||
                        (options_.DropEvery && received_ > options_.DropFirst &&
                         (received_ - options_.DropFirst) % options_.DropEvery == 0);
      if (drop) {
        Update([](Stats& s) { ++s.Dropped; });
        continue;
      }
    }
    Update([&](Stats& s) { s.Controls.push_back(control); });
    OnFrame(control, packet);
  }
}

std::vector<std::uint8_t> UartTarget::AnswerTo(const std::vector<std::uint8_t>& packet) {
  std::vector<std::uint8_t> answer = packet;
  if (answer.size() >= 4) {
    const std::uint16_t primitive = std::uint16_t((answer[2] | (answer[3] << 8)) + 1);
    answer[2] = std::uint8_t(primitive);
    answer[3] = std::uint8_t(primitive >> 8);
  }
  return answer;
}

void UartTarget::OnFrame(std::uint8_t control, const std::vector<std::uint8_t>& packet) {
  if (options_.FlowControl == UartTargetOptions::Flow::Window) {
    OnWindowFrame(control, packet);
    return;
  }
  Update([](Stats& s) { ++s.PacketsIn; });
  if (options_.FlowControl == UartTargetOptions::Flow::Packet) {
    // Skipping the confirmation also skips the answer.
    if (options_.NoConfirmFirst > 0) {
      --options_.NoConfirmFirst;
      return;  // as if the frame was lost: the server must send it again
    }
    // Missing bytes of a short packet are 0; an empty packet is confirmed but not answered.
    std::vector<std::uint8_t> cfm = {packet.empty() ? std::uint8_t(0) : packet[0],
                                     packet.size() > 1 ? packet[1] : std::uint8_t(0),
                                     std::uint8_t(kConfirmPrimitive), std::uint8_t(kConfirmPrimitive >> 8)};
    SendFrame(std::uint8_t(++counter_ << 4), cfm);
    Update([](Stats& s) { ++s.Confirms; });
  }
  if (packet.empty()) return;
  if (options_.DelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(options_.DelayMs));
  SendFrame(std::uint8_t(++counter_ << 4), AnswerTo(packet));
  Update([](Stats& s) { ++s.Answers; });
}

// With va_ 6 and nr 1, k is 3 and three entries go. An nr equal to va_ removes none.
void UartTarget::AckUpTo(std::uint8_t nr) {
  // N(R) acknowledges everything before it; one outside the window is stale.
  const std::size_t k = std::size_t((nr - va_) & 7);
  if (k > unacked_.size()) return;
  for (std::size_t i = 0; i < k; ++i) unacked_.pop_front();
  va_ = nr;
}

void UartTarget::OnWindowFrame(std::uint8_t control, const std::vector<std::uint8_t>& packet) {
  // Both top bits set means link control. Only a set-up (bit 0x08) is handled: it resets all
  // sequence state and is answered with 0xC0. Other such frames are ignored.
  if ((control & 0xC0) == 0xC0) {
    if (control & 0x08) {
      Update([](Stats& s) { ++s.LinkSetUps; });
      vs_ = va_ = vr_ = 0;
      rejectSent_ = false;
      unacked_.clear();
      SendFrame(0xC0, {});
    }
    return;
  }
  // Supervisory frame: its low three bits acknowledge. Type 0 with the poll bit is answered with
  // our N(R); type 1 is a reject and resends everything unacknowledged.
  if (control & 0x80) {
    const std::uint8_t nr = control & 7;
    AckUpTo(nr);
    switch ((control >> 4) & 3) {
      case 0:
        if (control & 0x08) SendFrame(std::uint8_t(0x80 | vr_), {});
        break;
      case 1:
        Update([](Stats& s) { ++s.RejectsIn; });
        for (const auto& [ns, p] : unacked_) {
          SendInfo(ns, p);
          Update([](Stats& s) { ++s.Resent; });
        }
        break;
      default:
        break;
    }
    PumpWindow();
    return;
  }
  // Information frame: N(R) is in bits 0 to 2 and N(S) in bits 4 to 6. An out-of-sequence frame is
  // not accepted and draws a single reject.
  AckUpTo(control & 7);
  const std::uint8_t ns = (control >> 4) & 7;
  if (ns != vr_) {
    if (!rejectSent_) {
      rejectSent_ = true;
      SendFrame(std::uint8_t(0x90 | vr_), {});
      Update([](Stats& s) { ++s.RejectsOut; });
    }
    return;
  }
  rejectSent_ = false;
  vr_ = (vr_ + 1) & 7;
  Update([](Stats& s) { ++s.PacketsIn; });
  // The poll bit asks for an immediate acknowledgement carrying the new vr_.
  if (control & 0x08) SendFrame(std::uint8_t(0x80 | vr_), {});
  if (!packet.empty()) {
    if (options_.DelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(options_.DelayMs));
    waiting_.push_back(AnswerTo(packet));
  }
  PumpWindow();
}

void UartTarget::PumpWindow() {
  // At most three answers are unacknowledged at once; the rest wait in waiting_ until
  // acknowledgements free room. Answers counts each answer when it is first sent, not on resends.
  while (!waiting_.empty() && unacked_.size() < 3) {
    unacked_.emplace_back(vs_, std::move(waiting_.front()));
    waiting_.pop_front();
    SendInfo(vs_, unacked_.back().second);
    vs_ = (vs_ + 1) & 7;
    Update([](Stats& s) { ++s.Answers; });
  }
}

void UartTarget::SendInfo(std::uint8_t ns, const std::vector<std::uint8_t>& packet) {
  lastInfo_ = std::chrono::steady_clock::now();
  // N(S) goes in bits 4 to 6, the 0x08 bit is always set, and vr_ acknowledges in the low bits: ns
  // 2 and vr_ 5 give 0x2D.
  SendFrame(std::uint8_t((ns << 4) | 0x08 | vr_), packet);
}

void UartTarget::SendFrame(std::uint8_t control, const std::vector<std::uint8_t>& packet) {
  const std::size_t length = packet.size() + 1;
  std::vector<std::uint8_t> f = {kSync, std::uint8_t(length >> 8), std::uint8_t(length), control};
  f.insert(f.end(), packet.begin(), packet.end());
  f.push_back(Sum(f, 3, f.size()));
  // sent_ counts every frame, link control included, so the first CorruptFirst frames of any kind
  // carry a checksum spoiled by 0x5A.
  if (sent_++ < options_.CorruptFirst) f.back() ^= 0x5A;
  pty_.Write(f.data(), f.size());
}
