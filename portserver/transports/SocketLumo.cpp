// Threads: see SocketLumo.h.
#include "SocketLumo.h"

#include <algorithm>
#include <cstring>

namespace {

// Decimal digits only, at most `digits` of them, within [min, max].
bool parseNumber(const std::string& text, std::size_t digits, unsigned long min, unsigned long max,
                 unsigned long* out) {
  if (text.empty() || text.size() > digits) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

// The receive side's lines are built by hand rather than printed: under a
// flood of garbage they come by the thousand.
std::string sizeError(unsigned code, unsigned count, unsigned wanted) {
  return std::to_string(code) + ": Socket RX size error: " + std::to_string(count) + ", " + std::to_string(wanted);
}

std::string hexByte(std::uint8_t b) {
  static const char digits[] = "0123456789ABCDEF";
  return {digits[b >> 4], digits[b & 15]};
}

}  // namespace

bool ParseSocketPort(const std::string& text, std::uint16_t* port) {
  unsigned long v = 0;
  if (!parseNumber(text, 5, 1, 65535, &v)) return false;
  *port = std::uint16_t(v);
  return true;
}

bool ParseTraceId(const std::string& text, std::uint8_t* id) {
  unsigned long v = 0;
  if (!parseNumber(text, 3, 0, 255, &v)) return false;
  *id = std::uint8_t(v);
  return true;
}

SocketLumo::SocketLumo(TransportHost& host, SocketSignals& signals, std::uint8_t& frameCounter)
    : host_(host), signals_(signals), frameCounter_(frameCounter) {}

void SocketLumo::Configure(const SocketConfig& config) {
  config_ = config;
  signals_.StopRxTimer();
  rxState_ = RxState::Hunting;
  synced_ = false;
  ClearPump();
}

void SocketLumo::ClearPump() {
  // Nothing wanted: the next pump asks the state machine for its first
  // request.
  wanted_ = place_ = got_ = 0;
  muxState_ = 0;
  chunkLeft_ = 0;
}

void SocketLumo::SetConnection(SocketLink* link) {
  if (link == link_) return;
  link_ = link;
  // A half-read frame of the old stream cannot continue in a new one.
  signals_.StopRxTimer();
  rxState_ = RxState::Hunting;
  synced_ = false;
  ClearPump();
  if (outPos_ > 0 && outPos_ < outSize_) {
    // Part of this frame went to the connection that is gone; its rest
    // would mean nothing to the next peer.
    host_.LogMessage("Socket: a frame of " + std::to_string(outSize_) + " bytes was cut short by the lost connection");
  }
  // A frame the old connection did not take goes with it, as every frame
  // taken while there is no connection: a peer that connects later must
  // not act on requests made before it was there.
  out_ = nullptr;
  outSize_ = outPos_ = 0;
}

// ---- receive ----------------------------------------------------------------

std::uint32_t SocketLumo::RxReset() {
  signals_.StopRxTimer();
  rxState_ = RxState::Hunting;
  wanted_ = 1;
  return 0;
}

std::uint32_t SocketLumo::RxStateMachine(bool data, std::uint32_t count) {
  switch (rxState_) {
    case RxState::Hunting:
      if (!data) return RxReset();
      if (count != wanted_) {
        host_.LogMessage(sizeError(378, count, wanted_));
        return RxReset();
      }
      if (rx_[0] == lumo::kSync) {
        synced_ = true;
        signals_.StartRxTimer();
        rxState_ = RxState::Length;
        wanted_ = 2;
        return 1;
      }
      // Only the first stray byte after a frame is worth a line: a run of
      // garbage would flood the log.
      if (synced_) host_.LogMessage("390: Socket sync error: " + hexByte(rx_[0]));
      synced_ = false;
      return RxReset();
    case RxState::Length: {
      if (!data || count != wanted_) {
        host_.LogMessage(sizeError(410, count, wanted_));
        return RxReset();
      }
      const std::uint32_t l = (std::uint32_t(rx_[1]) << 8) | rx_[2];
      if (l < kMinRxLength || l > lumo::kMaxRxLength) {
        host_.LogMessage("427: Socket RX length error: " + std::to_string(l));
        if (l >= kMinRxLength) return RxReset();
        // A frame too short to carry a packet is still a frame: its own few
        // bytes are passed over rather than hunted through, since its
        // Control byte (the peer's counter << 4) is a Sync byte once in 16
        // frames and would start a bogus frame that swallows the next one.
        // The receive timer keeps running for them, as for any frame.
        rxState_ = RxState::Skip;
        wanted_ = l + 1;
        return 3;
      }
      signals_.StartRxTimer();
      lengthField_ = l;
      rxState_ = RxState::Body;
      wanted_ = l + 1;
      return 3;
    }
    case RxState::Body:
      if (count != wanted_) {
        host_.LogMessage(sizeError(469, count, wanted_));
        return RxReset();
      }
      RxFrame();
      return RxReset();
    case RxState::Skip:
      return RxReset();
  }
  return RxReset();
}

void SocketLumo::RxFrame() {
  const std::uint32_t size = lengthField_ + lumo::kHeaderSize;
  host_.LogData(1, rx_.data(), std::min(size, lumo::kRxLogLimit));
  const bool good = lumo::Checksum(rx_.data() + 3, lengthField_) == rx_[3 + lengthField_];
  if (good || config_.IgnoreChecksum) host_.LumoToClient(rx_.data() + 4, lengthField_ - 1, rx_[4]);
}

std::uint64_t SocketLumo::SkipUntil(std::uint8_t wanted, std::uint64_t limit) {
  const std::uint64_t seen = link_->Peek(look_.data(), std::min<std::uint64_t>(limit, look_.size()));
  const auto* at = static_cast<const std::uint8_t*>(std::memchr(look_.data(), wanted, seen));
  const std::uint64_t skip = at ? std::uint64_t(at - look_.data()) : seen;
  return skip ? link_->Read(look_.data(), skip) : 0;
}

std::uint64_t SocketLumo::RxRead(std::uint64_t limit) {
  if (wanted_ == 0) {
    place_ = RxStateMachine(false, 0);
    got_ = 0;
  }
  if (rxState_ == RxState::Hunting && got_ == 0) {
    // Garbage up to the next Sync in one pass: its first byte goes through
    // the state machine (the sync error after a frame), the rest could
    // only be dropped one by one.
    if (const std::uint64_t n = SkipUntil(lumo::kSync, limit)) {
      rx_[place_] = look_[0];
      place_ = RxStateMachine(true, 1);
      return n;
    }
  }
  const std::uint64_t n = link_->Read(rx_.data() + place_ + got_, std::min<std::uint64_t>(limit, wanted_ - got_));
  got_ += std::uint32_t(n);
  if (got_ == wanted_) {
    place_ = RxStateMachine(true, got_);
    got_ = 0;
  }
  return n;
}

void SocketLumo::RxPump() {
  if (!link_ || link_->BytesAvailable() == 0) return;
  std::uint64_t last = 1;
  for (int pass = 0; pass < kPumpPasses && last > 0 && link_; ++pass) {
    if (!config_.Multiplexer) {
      last = RxRead(~std::uint64_t(0));
      continue;
    }
    switch (muxState_) {
      case 0: {
        // Chunks of other ids are not skipped whole: their length and
        // payload bytes are examined as well, up to the next byte that is
        // our id, in one read.
        if ((last = SkipUntil(config_.TraceId, ~std::uint64_t(0)))) break;
        std::uint8_t id = 0;
        last = link_->Read(&id, 1);
        if (last && id == config_.TraceId) muxState_ = 1;
        break;
      }
      case 1: {
        std::uint8_t n = 0;
        last = link_->Read(&n, 1);
        if (!last) break;
        chunkLeft_ = n;
        // An empty chunk ends here: waiting in state 2 for payload that will
        // never come would read nothing on every kick, for ever.
        muxState_ = n ? 2 : 0;
        break;
      }
      default:
        last = RxRead(chunkLeft_);
        chunkLeft_ -= std::uint32_t(last);
        if (chunkLeft_ == 0) muxState_ = 0;
        break;
    }
  }
  signals_.PostRxKick();
}

void SocketLumo::RxTimeout() {
  host_.LogMessage("Socket RX Timeout");
  signals_.StopRxTimer();
  rxState_ = RxState::Hunting;
  ClearPump();
}

// ---- transmit ---------------------------------------------------------------

bool SocketLumo::TakeClientPacket(std::uint32_t* length) {
  return lumo::TakeFramablePacket(
      [this](std::uint8_t* b, std::uint32_t* l, VornProgramIdType* s) { return host_.LumoFromClient(b, l, s); },
      [this](const std::string& m) { host_.LogMessage(m); }, "Socket", frame_.Packet(), length);
}

const lumo::FrameBuffer* SocketLumo::TxStateMachine() {
  if (txState_ != TxState::Ready) {
    txState_ = TxState::Idle;
    std::uint32_t n = 0;
    if (TakeClientPacket(&n)) {
      ++frameCounter_;
      frame_.Build(n, std::uint8_t(frameCounter_ << 4));
      txState_ = TxState::Ready;
    }
  }
  if (txState_ != TxState::Ready) return nullptr;
  txState_ = TxState::Sent;
  host_.LogData(0, frame_.Data(), frame_.Size());
  return &frame_;
}

void SocketLumo::StageFrame(const lumo::FrameBuffer& frame) {
  outPos_ = 0;
  if (!config_.Multiplexer) {
    out_ = frame.Data();
    outSize_ = frame.Size();
    return;
  }
  chunks_.clear();
  const std::uint8_t* p = frame.Data();
  for (std::uint32_t left = frame.Size(); left > 0;) {
    const std::uint32_t c = std::min(left, kMaxChunk);
    chunks_.push_back(config_.TraceId);
    chunks_.push_back(std::uint8_t(c));
    chunks_.insert(chunks_.end(), p, p + c);
    p += c;
    left -= c;
  }
  out_ = chunks_.data();
  outSize_ = chunks_.size();
}

void SocketLumo::TxPump() {
  for (int frames = 0;;) {
    if (link_ && outPos_ < outSize_) {
      // The rest of a frame goes first: the stream is never broken inside one.
      outPos_ += link_->Write(out_ + outPos_, outSize_ - outPos_);
      if (outPos_ < outSize_) return;  // the write-ready event continues
      out_ = nullptr;
      outSize_ = outPos_ = 0;
    }
    if (frames == kPumpPasses) {
      signals_.PostTxKick();  // the rest after other main-thread work
      return;
    }
    const lumo::FrameBuffer* frame = TxStateMachine();
    if (!frame) return;
    ++frames;
    // Without a connection the frame counts as sent and is dropped (its
    // "TX:" line is written): the clients are never held up by a missing
    // peer, and a peer that comes later gets no stale requests. Only a
    // connection whose send queue is full pushes back.
    if (link_) StageFrame(*frame);
  }
}
