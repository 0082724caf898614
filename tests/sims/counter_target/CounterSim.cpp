// Threads: see CounterSim.h.
#include "CounterSim.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "FreqCntMails.h"

namespace {

// In byte 0, this program id makes the router hand the message to every program rather than to one
// requester; the reset commands use it both as that address and as the instance byte.
constexpr std::uint8_t kBroadcast = 0xFE;

// Little-endian, as the wire carries it: bytes 0x34, 0x12 read as 0x1234.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Also little-endian; the shifts are done on uint32_t so that byte 3 cannot overflow a signed int.
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void Add8(CounterSim::Message& m, std::uint8_t v) { m.push_back(v); }
// Low byte first, the inverse of Get16, so that a value written here reads back the same.
void Add16(CounterSim::Message& m, std::uint16_t v) {
  m.push_back(static_cast<std::uint8_t>(v));
  m.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Add32(CounterSim::Message& m, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) m.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A text field of fixed width: cut, zero-padded.
void AddText(CounterSim::Message& m, const std::string& t, std::size_t width) {
  // For "V01.10" with width 16, this gives six characters and then ten zero bytes; a text of width
  // characters or more is cut and has no terminating zero.
  for (std::size_t i = 0; i < width; ++i) m.push_back(i < t.size() ? static_cast<std::uint8_t>(t[i]) : 0);
}
// Turns a configured password into the 8 bytes an access-mode request carries: "admin" becomes a,
// d, m, i, n, 0, 0, 0, and anything past 8 characters is ignored.
std::array<std::uint8_t, 8> Password(const std::string& t) {
  std::array<std::uint8_t, 8> p{};
  for (std::size_t i = 0; i < p.size() && i < t.size(); ++i) p[i] = static_cast<std::uint8_t>(t[i]);
  return p;
}

// Request size by primitive (the message carries 2 more bytes).
std::uint32_t RequestSize(std::uint16_t primitive) {
  // The sizes are counted from the primitive: 2 bytes of primitive and 1 instance byte make the
  // default of 3, so a parameter starts at mail byte 3. For example, the trigger level needs 2
  // level bytes, an edge byte and an auto byte, which gives 7; user-data writes need an address, a
  // count and 16 data bytes, which gives 22; the access mode needs a mode and an 8-byte password,
  // which gives 12.
  switch (primitive) {
    case FREQCNT_SET_CONNECTION_MODE_REQ:
    case FREQCNT_SET_IMPEDANCE_REQ:
    case FREQCNT_SET_DC_COUPLING_REQ:
    case FREQCNT_SET_GATE_TIME_REQ:
    case FREQCNT_GET_FREQUENCY_REQ:
    case FREQCNT_SET_NVS_DEFAULT_REQ:
    case FREQCNT_GET_INFO_REQ:
      return 4;
    case FREQCNT_SET_TRIGGER_LEVEL_REQ:
      return 7;
    case FREQCNT_WRITE_USERDATA_REQ:
      return 22;
    case FREQCNT_READ_USERDATA_REQ:
      return 6;
    case FREQCNT_SET_ACCESS_MODE_REQ:
      return 12;
    case FREQCNT_SET_SERIALNO_REQ:
      return 8;
    case FREQCNT_SET_REFERENCE_OFFSET_REQ:
      return 5;
    default:
      return 3;
  }
}

// Only requests are answered. The counter's requests are its even
// primitives, except the reset indication: the broadcast of a reset comes
// back to the simulator too, and answering it would send every program an
// "unsupported" mail with the frequency indication's number.
bool IsRequest(std::uint16_t primitive) {
  return primitive >= FREQCNT_FIRST_PRIMITIVE && primitive <= FREQCNT_LAST_PRIMITIVE && !(primitive & 1) &&
         primitive != FREQCNT_RESET_IND;
}

}  // namespace

CounterSim::CounterSim() = default;

// The answer goes back to the requester because it copies the request's program id and task id;
// with the primitive, the instance byte and the status, a bare confirm is 6 bytes long, and
// payload follows from index 6.
CounterSim::Message CounterSim::Confirm(const std::uint8_t* req, std::uint16_t primitive, std::uint8_t status) const {
  Message m{req[0], req[1]};
  Add16(m, primitive);
  Add8(m, req[0]);  // the program id stays in the instance byte on the wire
  Add8(m, status);
  return m;
}

// Each pending fault count is used up by one answer, and only answers are affected; the connection
// check, indications and reset broadcasts pass unchanged. When several faults are pending, they
// apply in this order, so a cut answer can also carry the shifted primitive.
void CounterSim::Queue(Message m, Clock::time_point now, bool answer) {
  if (answer) {
    if (fault_.WrongPrim && m.size() >= 4) {
      --fault_.WrongPrim;
      // The primitive P becomes P + 2, which still looks like a confirm but names a different
      // primitive.
      const std::uint16_t p = static_cast<std::uint16_t>(Get16(&m[2]) + 2);
      m[2] = static_cast<std::uint8_t>(p);
      m[3] = static_cast<std::uint8_t>(p >> 8);
    }
    if (fault_.Corrupt && m.size() > 5) {
      --fault_.Corrupt;
      // Index 5 is the status byte, so the routing bytes, the primitive and the instance byte stay
      // intact; a success status of 0 arrives as 0xFF, together with the inverted payload.
      for (std::size_t i = 5; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(~m[i]);
    }
    if (fault_.Short && m.size() > 4) {
      --fault_.Short;
      m.resize(4);  // primitive only: shorter than a mail head
    }
  }
  // The delay holds for every answer until it is changed or cleared by a reset. Because outbox_ is
  // a multimap, entries with the same due time keep the order they were inserted in.
  const auto due = now + std::chrono::milliseconds(answer ? fault_.DelayMs : 0);
  // The copy is queued before the original is moved in, so both identical answers fall due at the
  // same time, one after the other.
  if (answer && fault_.Duplicate) {
    --fault_.Duplicate;
    outbox_.emplace(due, m);
  }
  outbox_.emplace(due, std::move(m));
}

void CounterSim::Handle(const std::uint8_t* msg, std::uint32_t size, Clock::time_point now) {
  // A message without a whole primitive is ignored and not counted.
  if (size < 4) return;
  const std::uint16_t primitive = Get16(msg + 2);
  // The check is neither counted nor subject to Drop, so a test can drop requests and still see
  // the link answer.
  if (primitive == LUMO_TEST_CONNECTION_REQ) {
    // The connection check: answered with itself, whatever the faults.
    Message m{msg[0], msg[1]};
    Add16(m, LUMO_TEST_CONNECTION_REQ);
    m.insert(m.end(), msg + 4, msg + size);
    Queue(std::move(m), now, false);
    return;
  }
  // The count comes before Drop, so "count" also includes dropped messages and messages that
  // Answer will ignore.
  ++counts_[primitive];
  // Drop consumes one count for any message that reaches this point, including ones that would not
  // have been answered, such as the echoed reset indication.
  if (fault_.Drop) {
    --fault_.Drop;
    return;
  }
  Answer(msg, size, now);
}

void CounterSim::Answer(const std::uint8_t* r, std::uint32_t size, Clock::time_point now) {
  const std::uint16_t primitive = Get16(r + 2);
  const std::uint8_t* p = r + 2;  // the mail
  const std::uint16_t cfm = static_cast<std::uint16_t>(primitive + 1);
  // This is handled before IsRequest, so its primitive does not need to be in the counter's range.
  if (primitive == MERVO_FWU_GETVER_REQ) {
    if (s_.FwuVersion == 0) return;
    Message m = Confirm(r, MERVO_FWU_GETVER_CFM, 0);
    Add16(m, s_.FwuVersion);
    AddText(m, "FWU", 16);
    Queue(std::move(m), now, true);
    return;
  }
  if (!IsRequest(primitive)) return;
  // A request that is too short gets a range error instead of having its parameters read past the
  // end of the message.
  if (size < RequestSize(primitive) + 2) {
    Queue(Confirm(r, cfm, MERVO_ERR_RANGE), now, true);
    return;
  }
  // This reflects the access mode at the time of the request; a later access-mode change does not
  // affect requests already answered.
  const bool manufacturer = access_ >= MERVO_ACCESS_MODE_MANUFACTURER;
  Message m;
  switch (primitive) {
    case FREQCNT_SET_CONNECTION_MODE_REQ:
      // Out-of-range values get an error confirm and leave the setting as it was.
      if (p[3] > FREQCNT_CONMODE_BYPASS) return Queue(Confirm(r, cfm, MERVO_ERR_RANGE), now, true);
      s_.ConMode = p[3];
      m = Confirm(r, cfm, 0);
      break;
    case FREQCNT_GET_CONNECTION_MODE_REQ:
      m = Confirm(r, cfm, 0);
      Add8(m, s_.ConMode);
      break;
    case FREQCNT_SET_IMPEDANCE_REQ:
      // Any nonzero byte is stored as 1, so the get request reports only 0 or 1.
      s_.LowImp = p[3] ? 1 : 0;
      m = Confirm(r, cfm, 0);
      break;
    case FREQCNT_GET_IMPEDANCE_REQ:
      m = Confirm(r, cfm, 0);
      Add8(m, s_.LowImp);
      break;
    case FREQCNT_SET_DC_COUPLING_REQ:
      s_.DcCoupled = p[3] ? 1 : 0;
      m = Confirm(r, cfm, 0);
      break;
    case FREQCNT_GET_DC_COUPLING_REQ:
      m = Confirm(r, cfm, 0);
      Add8(m, s_.DcCoupled);
      break;
    case FREQCNT_INIT_REQ:
      // This sets only bit 0 of Status; any other bits set with "set status" stay.
      s_.Status |= 1;
      m = Confirm(r, cfm, 0);
      break;
    case FREQCNT_GET_STATUS_REQ:
      m = Confirm(r, cfm, 0);
      Add16(m, s_.Status);
      break;
    case FREQCNT_GET_VERSION_REQ:
      m = Confirm(r, cfm, 0);
      Add16(m, s_.VersionNo);
      AddText(m, s_.VersionInfo, 16);
      break;
    case FREQCNT_GET_FIRMWARE_INFO_REQ:
      m = Confirm(r, cfm, 0);
      // Five BCD date bytes, then the label padded to 64 bytes.
      m.insert(m.end(), s_.LinkDate.begin(), s_.LinkDate.end());
      AddText(m, s_.Label, 64);
      break;
    case FREQCNT_SET_GATE_TIME_REQ:
      if (p[3] > FREQCNT_GATETIME_INFINITE) return Queue(Confirm(r, cfm, MERVO_ERR_RANGE), now, true);
      s_.GateTime = p[3];
      m = Confirm(r, cfm, 0);
      break;
    case FREQCNT_GET_GATE_TIME_REQ:
      m = Confirm(r, cfm, 0);
      Add8(m, s_.GateTime);
      break;
    case FREQCNT_SET_TRIGGER_LEVEL_REQ:
      // The level is a signed 16-bit value from mail bytes 3 and 4; the Triggered flag in the
      // reply changes only through "set triggered".
      s_.TrigLvl = static_cast<std::int16_t>(Get16(p + 3));
      s_.PosEdge = p[5] ? 1 : 0;
      s_.Auto = p[6] ? 1 : 0;
      m = Confirm(r, cfm, 0);
      Add8(m, s_.Triggered);
      break;
    case FREQCNT_GET_TRIGGER_LEVEL_REQ:
      m = Confirm(r, cfm, 0);
      Add16(m, static_cast<std::uint16_t>(s_.TrigLvl));
      Add8(m, s_.Triggered);
      Add8(m, s_.PosEdge);
      Add8(m, s_.Auto);
      break;
    case FREQCNT_GET_FREQUENCY_REQ: {
      const std::uint8_t mode = p[3];
      if (mode > FREQCNT_MEASUREMODE_FREERUN_STOP) return Queue(Confirm(r, cfm, MERVO_ERR_RANGE), now, true);
      // Free runs are keyed by program id, so a second free-run request from the same program
      // replaces its task id and restarts the timing; the first indication falls due RateMs after
      // this request.
      if (mode == FREQCNT_MEASUREMODE_FREERUN)
        freeRun_[r[0]] = {r[1], now + std::chrono::milliseconds(s_.RateMs)};
      else if (mode == FREQCNT_MEASUREMODE_FREERUN_STOP)
        freeRun_.erase(r[0]);
      // Every accepted mode, including stop, is answered with the current frequency followed by
      // eight zero bytes.
      m = Confirm(r, cfm, 0);
      Add32(m, static_cast<std::uint32_t>(s_.FreqInt));
      Add32(m, s_.FreqFrac);
      for (int i = 0; i < 8; ++i) Add8(m, 0);
      break;
    }
    case FREQCNT_GET_MANUFACTURER_INFO_REQ:
      m = Confirm(r, cfm, 0);
      m.insert(m.end(), s_.ProdDate.begin(), s_.ProdDate.end());
      Add32(m, s_.MainboardSerial);
      Add16(m, s_.HwVersion);
      Add16(m, s_.TestVersion);
      break;
    case FREQCNT_WRITE_USERDATA_REQ: {
      const std::uint16_t addr = Get16(p + 3);
      const std::uint8_t count = p[5];
      if (count > 16) return Queue(Confirm(r, cfm, MERVO_ERR_RANGE), now, true);
      // Addresses wrap at 16 bits: address 0xFFFF with count 2 writes 0xFFFF and then 0x0000. The
      // size check has already made sure that all 16 data bytes are present.
      for (std::uint8_t i = 0; i < count; ++i) userData_[static_cast<std::uint16_t>(addr + i)] = p[6 + i];
      m = Confirm(r, cfm, 0);
      break;
    }
    case FREQCNT_READ_USERDATA_REQ: {
      const std::uint16_t addr = Get16(p + 3);
      const std::uint8_t count = p[5];
      if (count > 16) return Queue(Confirm(r, cfm, MERVO_ERR_RANGE), now, true);
      m = Confirm(r, cfm, 0);
      Add8(m, count);
      // The reply always carries 16 bytes; positions at or after count, and addresses never
      // written, read as 0.
      for (std::uint8_t i = 0; i < 16; ++i) {
        auto it = userData_.find(static_cast<std::uint16_t>(addr + i));
        Add8(m, i < count && it != userData_.end() ? it->second : 0);
      }
      break;
    }
    case FREQCNT_SET_ACCESS_MODE_REQ: {
      const std::uint8_t mode = p[3];
      if (mode > MERVO_ACCESS_MODE_MANUFACTURER) return Queue(Confirm(r, cfm, MERVO_ERR_RANGE), now, true);
      std::array<std::uint8_t, 8> given{};
      std::memcpy(given.data(), p + 4, 8);
      // User mode is always granted. Admin and manufacturer modes are granted only when the 8
      // bytes match the padded password. A failed attempt keeps the current mode and answers with
      // an authentication error.
      const bool ok = mode == MERVO_ACCESS_MODE_USER ||
                      (mode == MERVO_ACCESS_MODE_ADMIN && given == Password(s_.AdminPassword)) ||
                      (mode == MERVO_ACCESS_MODE_MANUFACTURER && given == Password(s_.ManufacturerPassword));
      if (ok) access_ = mode;
      m = Confirm(r, cfm, ok ? 0 : MERVO_ERR_AUTHENTICATION);
      break;
    }
    case FREQCNT_GET_ACCESS_MODE_REQ:
      m = Confirm(r, cfm, 0);
      Add8(m, access_);
      break;
    case FREQCNT_SET_SERIALNO_REQ:
      if (!manufacturer) return Queue(Confirm(r, cfm, MERVO_ERR_AUTHENTICATION), now, true);
      (p[3] ? s_.PrimSerialNo : s_.SecSerialNo) = Get32(p + 4);
      m = Confirm(r, cfm, 0);
      break;
    case FREQCNT_GET_SERIALNO_REQ:
      m = Confirm(r, cfm, 0);
      Add32(m, s_.PrimSerialNo);
      Add32(m, s_.SecSerialNo);
      break;
    case FREQCNT_SET_NVS_DEFAULT_REQ:
      // Access is checked before the range, so a caller without manufacturer access gets an
      // authentication error even for a bad mode. An accepted request clears only the user data.
      if (!manufacturer) return Queue(Confirm(r, cfm, MERVO_ERR_AUTHENTICATION), now, true);
      if (p[3] > MERVO_NVS_DEFAULTMODE_FACTORY) return Queue(Confirm(r, cfm, MERVO_ERR_RANGE), now, true);
      userData_.clear();
      m = Confirm(r, cfm, 0);
      break;
    case FREQCNT_GET_TEMPERATURE_REQ:
      m = Confirm(r, cfm, 0);
      // The signed temperature travels as its byte, so -5 is sent as 0xFB.
      Add8(m, static_cast<std::uint8_t>(s_.Temperature));
      break;
    case FREQCNT_GET_INFO_REQ: {
      m = Confirm(r, cfm, 0);
      Add8(m, p[3]);
      for (std::uint16_t v : s_.Info) Add16(m, v);
      std::uint32_t f;
      // The float's bit pattern is sent as a little-endian 32-bit value; 1.5f, for example, goes
      // out as 0x3FC00000.
      std::memcpy(&f, &s_.Info3, 4);
      Add32(m, f);
      break;
    }
    case FREQCNT_SET_SYSCLK_REQ:
      // This needs manufacturer access; an accepted request gets a bare success confirm.
      if (!manufacturer) return Queue(Confirm(r, cfm, MERVO_ERR_AUTHENTICATION), now, true);
      m = Confirm(r, cfm, 0);
      break;
    case FREQCNT_GET_SYSCLK_REQ:
      m = Confirm(r, cfm, 0);
      Add8(m, s_.Sysclk);
      break;
    case FREQCNT_SET_REFERENCE_OFFSET_REQ:
      s_.Offset = Get16(p + 3);
      m = Confirm(r, cfm, 0);
      break;
    case FREQCNT_GET_REFERENCE_OFFSET_REQ:
      m = Confirm(r, cfm, 0);
      Add16(m, s_.Offset);
      break;
    // Reached only by even primitives in the counter's range that have no case above.
    default:
      // A request the counter does not know.
      m = Confirm(r, cfm, MERVO_ERR_UNSUPPORTED);
      break;
  }
  Queue(std::move(m), now, true);
}

std::vector<CounterSim::Message> CounterSim::Due(Clock::time_point now) {
  // The loop catches up: with RateMs 100, a Next of 100 ms and now at 350 ms, it emits indications
  // stamped 100, 200 and 300 and leaves Next at 400. Each indication is queued under its own time,
  // so it sorts among the answers.
  for (auto& [pid, run] : freeRun_) {
    while (run.Next <= now) {
      Message m{pid, run.TaskId};
      Add16(m, FREQCNT_FREQUENCY_RESULT_IND);
      Add8(m, pid);
      Add8(m, 0);
      Add32(m, static_cast<std::uint32_t>(s_.FreqInt));
      Add32(m, s_.FreqFrac);
      outbox_.emplace(run.Next, std::move(m));
      ++indications_;
      // A rate of 0 is taken as 1 ms, so the catch-up loop ends.
      run.Next += std::chrono::milliseconds(std::max<std::uint32_t>(s_.RateMs, 1));
    }
  }
  std::vector<Message> out;
  // Messages leave in due-time order, and messages with equal times leave in the order they were
  // queued.
  while (!outbox_.empty() && outbox_.begin()->first <= now) {
    out.push_back(std::move(outbox_.begin()->second));
    outbox_.erase(outbox_.begin());
  }
  return out;
}

// The caller bounds its wait with this; a free run counts even when its indication has not been
// queued yet.
CounterSim::Clock::time_point CounterSim::NextDue() const {
  Clock::time_point next = Clock::time_point::max();
  if (!outbox_.empty()) next = outbox_.begin()->first;
  for (const auto& [pid, run] : freeRun_) next = std::min(next, run.Next);
  return next;
}

// User data, request counts, the access mode and pending faults all stay.
void CounterSim::ForgetRequesters() {
  freeRun_.clear();
  outbox_.clear();
}

// Pending faults are cleared as well, while user data, request counts and answers already queued
// stay.
void CounterSim::ResetState() {
  const Settings kept = s_;
  s_ = Settings();
  // The simulator's own settings survive a reset of the counter.
  s_.AdminPassword = kept.AdminPassword;
  s_.ManufacturerPassword = kept.ManufacturerPassword;
  s_.RateMs = kept.RateMs;
  s_.FwuVersion = kept.FwuVersion;
  access_ = MERVO_ACCESS_MODE_USER;
  freeRun_.clear();
  fault_ = Fault();
}

std::string CounterSim::Command(const std::string& line, Clock::time_point now) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  auto number = [&](std::uint64_t& v) { return static_cast<bool>(in >> v); };
  std::uint64_t n = 1;
  // A missing or unreadable count means 1, so "drop" drops one message and "drop 0" clears the
  // fault.
  if (cmd == "drop" || cmd == "corrupt" || cmd == "duplicate" || cmd == "wrongprim" || cmd == "short") {
    if (!(in >> n)) n = 1;
    unsigned& slot = cmd == "drop" ? fault_.Drop
                     : cmd == "corrupt" ? fault_.Corrupt
                     : cmd == "duplicate" ? fault_.Duplicate
                     : cmd == "wrongprim" ? fault_.WrongPrim
                                          : fault_.Short;
    slot = static_cast<unsigned>(n);
    return "ok";
  }
  // Unlike the other faults, this is not a count; it applies to all later answers.
  if (cmd == "delay") {
    if (!number(n)) return "error delay needs milliseconds";
    fault_.DelayMs = static_cast<std::uint32_t>(n);
    return "ok";
  }
  if (cmd == "reset" || cmd == "mervoreset") {
    // The state is reset before the broadcast is queued. The broadcast itself is not an answer, so
    // no fault or delay touches it.
    ResetState();
    Message m{kBroadcast, 0};
    Add16(m, cmd == "reset" ? std::uint16_t{FREQCNT_RESET_IND} : std::uint16_t{MERVO_RESET_IND});
    Add8(m, kBroadcast);
    Queue(std::move(m), now, false);
    return "ok";
  }
  if (cmd == "ind") {
    // ind <pid hex> <mail bytes hex...>: a raw mail to one program.
    std::string tok;
    if (!(in >> tok)) return "error ind needs a program id";
    // The tokens are hexadecimal, and the task id is always 0: "ind 1A 03 01 1A 00" queues 1A 00
    // 03 01 1A 00.
    Message m{static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)), 0};
    while (in >> tok) m.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
    Queue(std::move(m), now, false);
    return "ok";
  }
  if (cmd == "count") {
    std::string tok;
    if (!(in >> tok)) return "error count needs a primitive";
    // The primitive is given in hexadecimal, and one that was never received counts 0.
    const auto it = counts_.find(static_cast<std::uint16_t>(std::stoul(tok, nullptr, 16)));
    return std::to_string(it == counts_.end() ? 0 : it->second);
  }
  if (cmd == "indications") return std::to_string(indications_);
  if (cmd == "set") {
    std::string key, value;
    if (!(in >> key)) return "error set needs a key";
    // The value is the rest of the line with leading blanks removed, so texts and passwords may
    // contain spaces.
    std::getline(in >> std::ws, value);
    return Set(key, value);
  }
  if (cmd == "get") {
    std::string key;
    if (!(in >> key)) return "error get needs a key";
    return Get(key);
  }
  return "error unknown command " + cmd;
}

std::string CounterSim::Set(const std::string& key, const std::string& value) {
  try {
    // Base 0 accepts "0x110" as hexadecimal, "010" as octal and "42" as decimal. A value that is
    // not a number throws, and the catch below turns that into an error reply without changing
    // anything.
    auto num = [&] { return std::stol(value, nullptr, 0); };
    // Numbers are cut to the field's width without a range check, so "set conmode 300" stores 44.
    // Text keys take the value as given, even when it is empty.
    if (key == "conmode") s_.ConMode = static_cast<std::uint8_t>(num());
    else if (key == "lowimp") s_.LowImp = static_cast<std::uint8_t>(num());
    else if (key == "dc") s_.DcCoupled = static_cast<std::uint8_t>(num());
    else if (key == "gatetime") s_.GateTime = static_cast<std::uint8_t>(num());
    else if (key == "triglvl") s_.TrigLvl = static_cast<std::int16_t>(num());
    else if (key == "triggered") s_.Triggered = static_cast<std::uint8_t>(num());
    else if (key == "offset") s_.Offset = static_cast<std::uint16_t>(num());
    else if (key == "status") s_.Status = static_cast<std::uint16_t>(num());
    else if (key == "version") s_.VersionNo = static_cast<std::uint16_t>(num());
    else if (key == "versioninfo") s_.VersionInfo = value;
    else if (key == "label") s_.Label = value;
    else if (key == "mbserial") s_.MainboardSerial = static_cast<std::uint32_t>(num());
    else if (key == "hwver") s_.HwVersion = static_cast<std::uint16_t>(num());
    else if (key == "testver") s_.TestVersion = static_cast<std::uint16_t>(num());
    else if (key == "serial1") s_.PrimSerialNo = static_cast<std::uint32_t>(num());
    else if (key == "serial2") s_.SecSerialNo = static_cast<std::uint32_t>(num());
    else if (key == "temperature") s_.Temperature = static_cast<std::int8_t>(num());
    else if (key == "sysclk") s_.Sysclk = static_cast<std::uint8_t>(num());
    else if (key == "freq") s_.FreqInt = static_cast<std::int32_t>(num());
    else if (key == "frac") s_.FreqFrac = static_cast<std::uint32_t>(num());
    else if (key == "rate") s_.RateMs = static_cast<std::uint32_t>(num());
    else if (key == "fwuver") s_.FwuVersion = static_cast<std::uint16_t>(num());
    else if (key == "adminpw") s_.AdminPassword = value;
    else if (key == "manufpw") s_.ManufacturerPassword = value;
    else if (key == "linkdate" || key == "proddate") {
      // Ten hexadecimal digits, BCD: 1301291501 is 2013-01-29 15:01.
      if (value.size() != 10) return "error date needs 10 hex digits";
      auto& d = key == "linkdate" ? s_.LinkDate : s_.ProdDate;
      // Each pair of digits becomes one byte read as hexadecimal, which is how the digits stay
      // BCD.
      for (int i = 0; i < 5; ++i) d[i] = static_cast<std::uint8_t>(std::stoul(value.substr(i * 2, 2), nullptr, 16));
    } else {
      return "error unknown key " + key;
    }
  } catch (const std::exception&) {
    return "error bad value for " + key;
  }
  return "ok";
}

std::string CounterSim::Get(const std::string& key) const {
  // Fewer keys can be read than set, and some (posedge, auto, accessmode, freerun, userdata) can
  // only be read.
  if (key == "conmode") return std::to_string(s_.ConMode);
  if (key == "lowimp") return std::to_string(s_.LowImp);
  if (key == "dc") return std::to_string(s_.DcCoupled);
  if (key == "gatetime") return std::to_string(s_.GateTime);
  if (key == "triglvl") return std::to_string(s_.TrigLvl);
  if (key == "posedge") return std::to_string(s_.PosEdge);
  if (key == "auto") return std::to_string(s_.Auto);
  if (key == "offset") return std::to_string(s_.Offset);
  if (key == "serial1") return std::to_string(s_.PrimSerialNo);
  if (key == "serial2") return std::to_string(s_.SecSerialNo);
  if (key == "accessmode") return std::to_string(access_);
  if (key == "freerun") return std::to_string(freeRun_.size());
  if (key.rfind("userdata:", 0) == 0) {
    // The address after "userdata:" uses base 0, so "userdata:0x10" reads address 16; an address
    // that was never written reads 0.
    const auto it = userData_.find(static_cast<std::uint16_t>(std::stoul(key.substr(9), nullptr, 0)));
    return std::to_string(it == userData_.end() ? 0 : it->second);
  }
  return "error unknown key " + key;
}
