// Threads: any; MailText's buffer is per thread.
#include "MailDecoder.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace decode {

namespace {

// One row of a name table: the value a mail or constant carries and the text printed for it.
struct Named {
  std::uint16_t value;
  const char* name;
};

// Pairs an enumerator with its own spelling, so each table row prints exactly the identifier it
// was built from.
#define FREQCNT_NAME(p) {p, #p}
// Searched linearly by FreqCntPrimitiveName. The row order does not affect the result unless two
// enumerators share a value, in which case the earlier row's name is returned.
constexpr Named kPrimitives[] = {
    FREQCNT_NAME(FREQCNT_SET_CONNECTION_MODE_REQ),   FREQCNT_NAME(FREQCNT_SET_CONNECTION_MODE_CFM),
    FREQCNT_NAME(FREQCNT_GET_CONNECTION_MODE_REQ),   FREQCNT_NAME(FREQCNT_GET_CONNECTION_MODE_CFM),
    FREQCNT_NAME(FREQCNT_SET_IMPEDANCE_REQ),         FREQCNT_NAME(FREQCNT_SET_IMPEDANCE_CFM),
    FREQCNT_NAME(FREQCNT_GET_IMPEDANCE_REQ),         FREQCNT_NAME(FREQCNT_GET_IMPEDANCE_CFM),
    FREQCNT_NAME(FREQCNT_SET_DC_COUPLING_REQ),       FREQCNT_NAME(FREQCNT_SET_DC_COUPLING_CFM),
    FREQCNT_NAME(FREQCNT_GET_DC_COUPLING_REQ),       FREQCNT_NAME(FREQCNT_GET_DC_COUPLING_CFM),
    FREQCNT_NAME(FREQCNT_INIT_REQ),                  FREQCNT_NAME(FREQCNT_INIT_CFM),
    FREQCNT_NAME(FREQCNT_GET_STATUS_REQ),            FREQCNT_NAME(FREQCNT_GET_STATUS_CFM),
    FREQCNT_NAME(FREQCNT_GET_VERSION_REQ),           FREQCNT_NAME(FREQCNT_GET_VERSION_CFM),
    FREQCNT_NAME(FREQCNT_GET_FIRMWARE_INFO_REQ),     FREQCNT_NAME(FREQCNT_GET_FIRMWARE_INFO_CFM),
    FREQCNT_NAME(FREQCNT_SET_GATE_TIME_REQ),         FREQCNT_NAME(FREQCNT_SET_GATE_TIME_CFM),
    FREQCNT_NAME(FREQCNT_GET_GATE_TIME_REQ),         FREQCNT_NAME(FREQCNT_GET_GATE_TIME_CFM),
    FREQCNT_NAME(FREQCNT_SET_TRIGGER_LEVEL_REQ),     FREQCNT_NAME(FREQCNT_SET_TRIGGER_LEVEL_CFM),
    FREQCNT_NAME(FREQCNT_GET_TRIGGER_LEVEL_REQ),     FREQCNT_NAME(FREQCNT_GET_TRIGGER_LEVEL_CFM),
    FREQCNT_NAME(FREQCNT_GET_FREQUENCY_REQ),         FREQCNT_NAME(FREQCNT_GET_FREQUENCY_CFM),
    FREQCNT_NAME(FREQCNT_RESET_IND),                 FREQCNT_NAME(FREQCNT_FREQUENCY_RESULT_IND),
    FREQCNT_NAME(FREQCNT_GET_MANUFACTURER_INFO_REQ), FREQCNT_NAME(FREQCNT_GET_MANUFACTURER_INFO_CFM),
    FREQCNT_NAME(FREQCNT_WRITE_USERDATA_REQ),        FREQCNT_NAME(FREQCNT_WRITE_USERDATA_CFM),
    FREQCNT_NAME(FREQCNT_READ_USERDATA_REQ),         FREQCNT_NAME(FREQCNT_READ_USERDATA_CFM),
    FREQCNT_NAME(FREQCNT_SET_ACCESS_MODE_REQ),       FREQCNT_NAME(FREQCNT_SET_ACCESS_MODE_CFM),
    FREQCNT_NAME(FREQCNT_GET_ACCESS_MODE_REQ),       FREQCNT_NAME(FREQCNT_GET_ACCESS_MODE_CFM),
    FREQCNT_NAME(FREQCNT_SET_SERIALNO_REQ),          FREQCNT_NAME(FREQCNT_SET_SERIALNO_CFM),
    FREQCNT_NAME(FREQCNT_GET_SERIALNO_REQ),          FREQCNT_NAME(FREQCNT_GET_SERIALNO_CFM),
    FREQCNT_NAME(FREQCNT_SET_NVS_DEFAULT_REQ),       FREQCNT_NAME(FREQCNT_SET_NVS_DEFAULT_CFM),
    FREQCNT_NAME(FREQCNT_GET_TEMPERATURE_REQ),       FREQCNT_NAME(FREQCNT_GET_TEMPERATURE_CFM),
    FREQCNT_NAME(FREQCNT_GET_INFO_REQ),              FREQCNT_NAME(FREQCNT_GET_INFO_CFM),
    FREQCNT_NAME(FREQCNT_SET_SYSCLK_REQ),            FREQCNT_NAME(FREQCNT_SET_SYSCLK_CFM),
    FREQCNT_NAME(FREQCNT_GET_SYSCLK_REQ),            FREQCNT_NAME(FREQCNT_GET_SYSCLK_CFM),
    FREQCNT_NAME(FREQCNT_SET_REFERENCE_OFFSET_REQ),  FREQCNT_NAME(FREQCNT_SET_REFERENCE_OFFSET_CFM),
    FREQCNT_NAME(FREQCNT_GET_REFERENCE_OFFSET_REQ),  FREQCNT_NAME(FREQCNT_GET_REFERENCE_OFFSET_CFM),
};
// Thirty rows of two entries each. The assertion fails the build if a row loses or gains an entry.
static_assert(sizeof(kPrimitives) / sizeof(kPrimitives[0]) == 60);

// Names for values outside the counter's own range. A value not listed here makes
// InstrumentPrimitiveName return nullptr.
constexpr Named kInstrument[] = {
    FREQCNT_NAME(MERVO_RESET_IND),          FREQCNT_NAME(MERVO_FIRST_PRIMITIVE_VALUE),
    FREQCNT_NAME(MERVO_LAST_PRIMITIVE_VALUE),
    {0x5800, "PULSE_ACTION_DIGOUT_0_IND"},  {0x5801, "PULSE_ACTION_DIGOUT_1_IND"},
    {0x5802, "PULSE_ACTION_DIGOUT_2_IND"},  {0x5803, "PULSE_ACTION_DIGOUT_3_IND"},
    {0x5804, "PULSE_ACTION_DIGOUT_4_IND"},  {0x5805, "PULSE_ACTION_DIGOUT_5_IND"},
    {0x5806, "PULSE_ACTION_DIGOUT_6_IND"},  {0x5807, "PULSE_ACTION_DIGOUT_7_IND"},
    {0x5808, "PULSE_ACTION_DIGOUT_8_IND"},  {0x5809, "PULSE_ACTION_DIGOUT_9_IND"},
    {0x580A, "PULSE_ACTION_DIGOUT_10_IND"}, {0x580B, "PULSE_ACTION_DIGOUT_11_IND"},
    {0x580C, "PULSE_ACTION_DIGOUT_12_IND"}, {0x580D, "PULSE_ACTION_DIGOUT_13_IND"},
    {0x580E, "PULSE_ACTION_DIGOUT_14_IND"}, {0x580F, "PULSE_ACTION_DIGOUT_15_IND"},
    {0x5810, "PULSE_ACTION_FRONT_LED_0_IND"}, {0x5811, "PULSE_ACTION_FRONT_LED_1_IND"},
    {0x5812, "PULSE_ACTION_FRONT_LED_2_IND"},
    {0x5813, "PULSE_ACTION_FIXTURE_CONTROL_0_IND"}, {0x5814, "PULSE_ACTION_FIXTURE_CONTROL_1_IND"},
    {0x5815, "PULSE_ACTION_FIXTURE_CONTROL_2_IND"}, {0x5816, "PULSE_ACTION_FIXTURE_CONTROL_3_IND"},
    {0x5817, "PULSE_ACTION_EXPANSION_CONTROL_0_IND"}, {0x5818, "PULSE_ACTION_EXPANSION_CONTROL_1_IND"},
    {0x5819, "PULSE_ACTION_EXPANSION_CONTROL_2_IND"}, {0x581A, "PULSE_ACTION_EXPANSION_CONTROL_3_IND"},
    FREQCNT_NAME(TIMEOUT_PSU_RETRANS),      FREQCNT_NAME(TIMEOUT_COP_RETRANS),
    FREQCNT_NAME(GET_ACCESS_MODE_REQ),      FREQCNT_NAME(GET_ACCESS_MODE_CFM),
    FREQCNT_NAME(MERVO_FWU_GETVER_REQ),     FREQCNT_NAME(MERVO_FWU_GETVER_CFM),
};
#undef FREQCNT_NAME

// Linear scan that returns the first row whose value matches. With no match, or with n == 0, it
// returns the caller's fallback, which may be nullptr.
const char* find(const Named* table, std::size_t n, std::uint16_t v, const char* fallback) {
  for (std::size_t i = 0; i < n; ++i)
    if (table[i].value == v) return table[i].name;
  return fallback;
}

// N comes from the array itself, so the bound cannot drift from the list. For example, the
// gate-time list has 13 entries, so v = 13 or more gives the fallback.
template <std::size_t N>
const char* listed(const char* const (&names)[N], std::uint8_t v, const char* fallback) {
  return v < N ? names[v] : fallback;
}

// Leading blanks that start every body line and the key-code text, so those lines sit under the
// header.
constexpr char kIndent[] = "         ";

// Bounded appends at the end of a caller's buffer: always zero-terminated,
// cut where the room ends. Formats are the printer's own constants; texts
// from the instrument enter only as arguments.
class Out {
 public:
  // With room 0 nothing is ever written, because every later append sees len_ + 1 >= room_ and
  // returns at once.
  Out(char* text, std::size_t room) : text_(text), room_(room) {
    if (room_ > 0) text_[0] = '\0';
  }
  // Each variadic entry point starts and ends its own va_list and hands it to append, which
  // consumes it exactly once.
  [[gnu::format(printf, 2, 3)]] void put(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    append(format, ap);
    va_end(ap);
  }
  // "\n<indent>  <label>" and a value to follow.
  [[gnu::format(printf, 3, 4)]] void line(const char* label, const char* format, ...) {
    // The label goes through put as an argument, so a '%' inside a label is printed literally
    // rather than read as a conversion.
    put("\n%s  %s", kIndent, label);
    va_list ap;
    va_start(ap, format);
    append(format, ap);
    va_end(ap);
  }
  // A float as "%f" writes it in the C locale, whatever locale the calling
  // program has set (a decimal comma would change the text).
  void fixed(double v) {
    // One byte is held back below for the terminating zero that to_chars does not write.
    char buf[400];
    // If the value does not fit, to_chars reports an error and the buffer is cut back to an empty
    // text, so nothing is printed for the value.
    const auto r = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::fixed, 6);
    *(r.ec == std::errc() ? r.ptr : buf) = '\0';
    put("%s", buf);
  }
  // The characters kept so far, excluding the terminator and any zero bytes that were dropped.
  std::size_t length() const { return len_; }

 private:
  // Appends one formatted piece after len_, truncating it where room_ ends.
  void append(const char* format, va_list ap) {
    // A full buffer has only its terminator left, and further pieces are dropped silently.
    if (len_ + 1 >= room_) return;
    // The return value n is the length the whole piece would have had, and can exceed what
    // actually fit.
    const int n = std::vsnprintf(text_ + len_, room_ - len_, format, ap);
    // A negative result (format error) or an empty piece leaves the text and len_ as they were.
    if (n <= 0) return;
    // A character from the instrument may be a zero byte (a key code of
    // 0): it is left out, so the text goes on past it and its length is
    // the one reported.
    char* s = text_ + len_;
    // vsnprintf stores at most room_ - len_ - 1 characters. Example: room 10, len 7 and a
    // 5-character piece give n = 5 but written = 2, so len_ becomes 9 and every later append stops
    // at the first check.
    const std::size_t written = std::min(static_cast<std::size_t>(n), room_ - 1 - len_);
    std::size_t kept = 0;
    // Compacts the piece in place so that no zero byte stays inside the text.
    for (std::size_t i = 0; i < written; ++i)
      if (s[i] != '\0') s[kept++] = s[i];
    s[kept] = '\0';
    len_ += kept;
  }

  // The caller's buffer. Out never owns or frees it.
  char* text_;
  // Total bytes available, including the terminator.
  std::size_t room_;
  // Always below room_ once room_ > 0, so text_[len_] is the terminating zero.
  std::size_t len_ = 0;
};

// Mail fields are read by byte offset into Raw, with no alignment assumed.
std::uint8_t u8(const FreqCntMailType* m, std::size_t at) { return m->Raw[at]; }
// Little-endian: bytes 0x34, 0x12 give 0x1234.
std::uint16_t u16(const FreqCntMailType* m, std::size_t at) {
  return static_cast<std::uint16_t>(m->Raw[at] | m->Raw[at + 1] << 8);
}
// Little-endian like u16: Raw[at] is the lowest byte and Raw[at + 3] the highest.
std::uint32_t u32(const FreqCntMailType* m, std::size_t at) {
  return static_cast<std::uint32_t>(m->Raw[at]) | static_cast<std::uint32_t>(m->Raw[at + 1]) << 8 |
         static_cast<std::uint32_t>(m->Raw[at + 2]) << 16 | static_cast<std::uint32_t>(m->Raw[at + 3]) << 24;
}
// Reinterprets the same four bytes as signed, so 0xFFFFFFFF prints as -1.
int i32(const FreqCntMailType* m, std::size_t at) { return static_cast<std::int32_t>(u32(m, at)); }

// The status line; true when the values may follow (status 0).
bool status(Out& o, const FreqCntMailType* m, std::uint32_t* color) {
  // In a confirm, byte 3 holds the error code and the values start at byte 4. Requests keep their
  // first parameter in byte 3.
  const std::uint8_t e = u8(m, 3);
  o.line("ErrorCode: ", "%s", MervoErrorName(e));
  // The colour is only ever raised to the error colour here and never reset, so a value set
  // earlier by the caller survives a zero code.
  if (e != 0) *color = kColorError;
  return e == 0;
}

// Five bytes from `at` are printed with %x, so each byte shows as its hex digits. For example,
// month byte 0x11 prints "11", and the year byte gets 0x2000 added so that "20" precedes its two
// digits.
void date(Out& o, const FreqCntMailType* m, std::size_t at) {
  o.line("   Year: ", "%x", u8(m, at) + 0x2000);
  o.line("   Month: ", "%x", u8(m, at + 1));
  o.line("   Day: ", "%x", u8(m, at + 2));
  o.line("   Hour: ", "%x", u8(m, at + 3));
  o.line("   Minute: ", "%x", u8(m, at + 4));
}

// "Data: 0x.." and the further bytes up to min(ByteCount, 5) in all.
void data(Out& o, const FreqCntMailType* m, std::size_t countAt, std::size_t dataAt) {
  // The byte count is capped at five bytes shown.
  const unsigned shown = u8(m, countAt) < 5 ? u8(m, countAt) : 5;
  // The first data byte is printed even when ByteCount is 0. A count of 3 prints the byte at
  // dataAt and the two after it.
  o.line("Data: ", "0x%x", u8(m, dataAt));
  for (unsigned i = 1; i < shown; ++i) o.put(" %x", u8(m, dataAt + i));
}

// Byte 2 is printed both in decimal and in hex.
void instNo(Out& o, const FreqCntMailType* m) { o.line("InstNo: ", "%d/0x%x", u8(m, 2), u8(m, 2)); }

// Text fields of the instrument end at their zero or at the field's end.
int bounded(const FreqCntMailType* m, std::size_t at, std::size_t size) {
  // Searches at most `size` bytes, so a field filled to its end without a zero still stops at the
  // field boundary.
  const void* z = std::memchr(&m->Raw[at], 0, size);
  // Used as the precision of "%.*s", so vsnprintf reads no further than this count. A zero in the
  // first byte gives 0 and an empty value.
  return static_cast<int>(z ? static_cast<const std::uint8_t*>(z) - &m->Raw[at] : size);
}

// The lines after the header; false for a primitive without a record.
bool body(Out& o, const FreqCntMailType* m, std::uint32_t* color) {
  // Dispatch on the little-endian primitive in bytes 0–1. Every listed case returns true, even
  // when it prints nothing after the header.
  switch (u16(m, 0)) {
    // Requests print their parameters from byte 3 onward with no status line.
    case FREQCNT_SET_CONNECTION_MODE_REQ:
      o.line("Mode: ", "%s", FreqCntConnectionModeName(u8(m, 3)));
      return true;
    // The GET confirms print their value only when status() reports code 0. On an error only the
    // ErrorCode line appears, in the error colour.
    case FREQCNT_GET_CONNECTION_MODE_CFM:
      if (status(o, m, color)) o.line("Mode: ", "%s", FreqCntConnectionModeName(u8(m, 4)));
      return true;
    case FREQCNT_SET_IMPEDANCE_REQ:
      o.line("LowImp: ", "%d", u8(m, 3));
      return true;
    case FREQCNT_GET_IMPEDANCE_CFM:
      if (status(o, m, color)) o.line("LowImp: ", "%d", u8(m, 4));
      return true;
    case FREQCNT_SET_DC_COUPLING_REQ:
      o.line("DcCoupled: ", "%d", u8(m, 3));
      return true;
    case FREQCNT_GET_DC_COUPLING_CFM:
      if (status(o, m, color)) o.line("DcCoupled: ", "%d", u8(m, 4));
      return true;
    case FREQCNT_GET_STATUS_CFM:
      if (status(o, m, color)) o.line("Initdone: ", "%d", u8(m, 4) & 1);
      return true;
    case FREQCNT_GET_VERSION_CFM:
      if (status(o, m, color)) {
        o.line("VersionNo: ", "v%x", u16(m, 4));
        // A 16-byte text field starting at byte 6, bounded as described above.
        o.line("VersionInfo: ", "%.*s", bounded(m, 6, 16), reinterpret_cast<const char*>(&m->Raw[6]));
      }
      return true;
    case FREQCNT_GET_FIRMWARE_INFO_CFM:
      if (status(o, m, color)) {
        // A zero first byte in the 64-byte label field prints "none" rather than an empty label.
        if (u8(m, 9) == 0)
          o.line("Label: ", "none");
        else
          o.line("Label: ", "%.*s", bounded(m, 9, 64), reinterpret_cast<const char*>(&m->Raw[9]));
        // A label with an empty value, with the date's five lines following beneath it. The date
        // occupies bytes 4–8, just before the label at byte 9.
        o.line("LinkDate: ", "%s", "");
        date(o, m, 4);
      }
      return true;
    case FREQCNT_SET_GATE_TIME_REQ:
      o.line("GateTime: ", "%s", FreqCntGateTimeName(u8(m, 3)));
      return true;
    case FREQCNT_GET_GATE_TIME_CFM:
      if (status(o, m, color)) o.line("GateTime: ", "%s", FreqCntGateTimeName(u8(m, 4)));
      return true;
    case FREQCNT_SET_TRIGGER_LEVEL_REQ:
      // Read as signed 16 bits, so bytes 0x38, 0xFF give -200 mV.
      o.line("TrigLvl: ", "%d mV", static_cast<std::int16_t>(u16(m, 3)));
      o.line("PosEdge: ", "%d", u8(m, 5));
      o.line("Auto: ", "%d", u8(m, 6));
      return true;
    case FREQCNT_SET_TRIGGER_LEVEL_CFM:
      if (status(o, m, color)) o.line("Triggered: ", "%d", u8(m, 4));
      return true;
    case FREQCNT_GET_TRIGGER_LEVEL_CFM:
      if (status(o, m, color)) {
        o.line("TrigLvl: ", "%d mV", static_cast<std::int16_t>(u16(m, 4)));
        o.line("Triggered: ", "%d", u8(m, 6));
        o.line("PosEdge: ", "%d", u8(m, 7));
        o.line("Auto: ", "%d", u8(m, 8));
      }
      return true;
    case FREQCNT_GET_FREQUENCY_REQ:
      o.line("Mode: ", "%s", FreqCntMeasureModeName(u8(m, 3)));
      return true;
    case FREQCNT_GET_FREQUENCY_CFM:
      // On an error only the status line is printed. With code 0 it falls through and shares the
      // result lines, which sit at the same offsets (4 and 8) in both mails.
      if (!status(o, m, color)) return true;
      [[fallthrough]];
    case FREQCNT_FREQUENCY_RESULT_IND:
      o.line("Result_Int: ", "%d", i32(m, 4));
      o.line("Result_Frac: ", "%d", i32(m, 8));
      return true;
    case FREQCNT_GET_MANUFACTURER_INFO_CFM:
      if (status(o, m, color)) {
        // The date fills bytes 4–8, the serial bytes 9–12 and the two versions bytes 13–16. The
        // printing order differs from the byte order.
        o.line("ProdDate: ", "%s", "");
        date(o, m, 4);
        o.line("HwVersion: ", "v%04x", u16(m, 13));
        o.line("TestVersion: ", "v%04x", u16(m, 15));
        o.line("MainboardSerial: ", "%u", u32(m, 9));
      }
      return true;
    case FREQCNT_WRITE_USERDATA_REQ:
      o.line("Addr: ", "%d", u16(m, 3));
      o.line("ByteCount: ", "%d", u8(m, 5));
      // The data bytes start at 6, right after the count at 5.
      data(o, m, 5, 6);
      return true;
    case FREQCNT_READ_USERDATA_REQ:
      o.line("Addr: ", "%d", u16(m, 3));
      o.line("ByteCount: ", "%d", u8(m, 5));
      return true;
    case FREQCNT_READ_USERDATA_CFM:
      if (status(o, m, color)) {
        o.line("ByteCount: ", "%d", u8(m, 4));
        data(o, m, 4, 5);
      }
      return true;
    case FREQCNT_SET_ACCESS_MODE_REQ:
      instNo(o, m);
      o.line("AccessMode: ", "%s", MervoAccessModeName(u8(m, 3)));
      o.line("Password: ", "%s", "********");  // the password bytes are never shown
      return true;
    case FREQCNT_GET_ACCESS_MODE_REQ:
      instNo(o, m);
      return true;
    case FREQCNT_GET_ACCESS_MODE_CFM:
      instNo(o, m);
      if (status(o, m, color)) o.line("AccessMode: ", "%s", MervoAccessModeName(u8(m, 4)));
      return true;
    case FREQCNT_SET_SERIALNO_REQ:
      o.line("SetPrimary: ", "%d", u8(m, 3));
      // The same four bytes are shown once as signed decimal and once as hex.
      o.line("SerialNo: ", "%d/0x%x", i32(m, 4), u32(m, 4));
      return true;
    case FREQCNT_GET_SERIALNO_CFM:
      instNo(o, m);  // no status line, so the colour stays
      // Byte 3 is compared with zero directly instead of through status(), so no ErrorCode line is
      // printed. With a nonzero value only the InstNo line appears.
      if (u8(m, 3) == 0) {
        o.line("PrimSerialNo: ", "%d/0x%x", i32(m, 4), u32(m, 4));
        o.line("SecSerialNo: ", "%d/0x%x", i32(m, 8), u32(m, 8));
      }
      return true;
    case FREQCNT_SET_NVS_DEFAULT_REQ:
      o.line("Mode: ", "%d", u8(m, 3));
      return true;
    case FREQCNT_GET_TEMPERATURE_CFM:
      // Signed byte, so 0xF6 prints -10.
      if (status(o, m, color)) o.line("Temperature: ", "%d", static_cast<std::int8_t>(u8(m, 4)));
      return true;
    case FREQCNT_GET_INFO_REQ:
      o.line("InfoType: ", "%d", u8(m, 3));
      return true;
    case FREQCNT_GET_INFO_CFM:
      if (status(o, m, color)) {
        o.line("InfoType: ", "%d", u8(m, 4));
        o.line("Info0: ", "%u", u16(m, 5));
        o.line("Info1: ", "%u", u16(m, 7));
        o.line("Info2: ", "%u", u16(m, 9));
        // memcpy copies the four bytes at offset 11 into a float in host byte order, with no
        // alignment required of the mail.
        float info3;
        std::memcpy(&info3, &m->Raw[11], sizeof info3);
        o.line("Info3: ", "%s", "");
        // Printed through fixed() with six decimals, for example "21.500000", independent of the
        // program's locale.
        o.fixed(info3);
      }
      return true;
    case FREQCNT_GET_SYSCLK_CFM:
      if (status(o, m, color)) o.line("Value: ", "%d", u8(m, 4));
      return true;
    case FREQCNT_SET_REFERENCE_OFFSET_REQ:
      o.line("Offset: ", "%d", u16(m, 3));
      return true;
    case FREQCNT_GET_REFERENCE_OFFSET_CFM:
      if (status(o, m, color)) o.line("Offset: ", "%d", u16(m, 4));
      return true;
    // These confirms carry nothing but the status byte.
    case FREQCNT_SET_CONNECTION_MODE_CFM:
    case FREQCNT_SET_IMPEDANCE_CFM:
    case FREQCNT_SET_DC_COUPLING_CFM:
    case FREQCNT_INIT_CFM:
    case FREQCNT_SET_GATE_TIME_CFM:
    case FREQCNT_WRITE_USERDATA_CFM:
    case FREQCNT_SET_ACCESS_MODE_CFM:
    case FREQCNT_SET_SERIALNO_CFM:
    case FREQCNT_SET_NVS_DEFAULT_CFM:
    case FREQCNT_SET_SYSCLK_CFM:
    case FREQCNT_SET_REFERENCE_OFFSET_CFM:
      status(o, m, color);
      return true;
    // Requests with no parameters, and the reset indication, show only the header.
    case FREQCNT_GET_CONNECTION_MODE_REQ:
    case FREQCNT_GET_IMPEDANCE_REQ:
    case FREQCNT_GET_DC_COUPLING_REQ:
    case FREQCNT_INIT_REQ:
    case FREQCNT_GET_STATUS_REQ:
    case FREQCNT_GET_VERSION_REQ:
    case FREQCNT_GET_FIRMWARE_INFO_REQ:
    case FREQCNT_GET_GATE_TIME_REQ:
    case FREQCNT_GET_TRIGGER_LEVEL_REQ:
    case FREQCNT_GET_MANUFACTURER_INFO_REQ:
    case FREQCNT_GET_SERIALNO_REQ:
    case FREQCNT_GET_TEMPERATURE_REQ:
    case FREQCNT_SET_SYSCLK_REQ:
    case FREQCNT_GET_SYSCLK_REQ:
    case FREQCNT_GET_REFERENCE_OFFSET_REQ:
    case FREQCNT_RESET_IND:
      return true;
    // The character is printed with %c. A key code of 0 therefore yields a zero byte that append
    // drops, leaving the decimal and hex forms.
    case 0x0001: {
      // A key code in byte 2, on the header's line.
      const std::uint8_t key = u8(m, 2);
      o.put("%sKey: %c  (%d/0x%x)", kIndent, key, key, key);
      return true;
    }
    // MailToText turns false into an error text after the header.
    default:
      return false;
  }
}

}  // namespace

// The fallback is returned for any value missing from the table, including values inside the
// counter's range.
const char* FreqCntPrimitiveName(std::uint16_t primitive) {
  return find(kPrimitives, sizeof kPrimitives / sizeof kPrimitives[0], primitive, "unknown FreqCntPrimitiveType");
}

// Each enumeration is a dense list indexed by its value. Adding an entry at the end extends the
// valid range without further changes.
const char* FreqCntConnectionModeName(std::uint8_t v) {
  static const char* const names[] = {"FREQCNT_CONMODE_INTREF", "FREQCNT_CONMODE_INTREFOUT", "FREQCNT_CONMODE_EXTREF",
                                      "FREQCNT_CONMODE_BYPASS"};
  return listed(names, v, "unknown FreqCntConnectionModeType");
}

const char* FreqCntGateTimeName(std::uint8_t v) {
  static const char* const names[] = {
      "FREQCNT_GATETIME_10MS",  "FREQCNT_GATETIME_20MS", "FREQCNT_GATETIME_50MS", "FREQCNT_GATETIME_100MS",
      "FREQCNT_GATETIME_200MS", "FREQCNT_GATETIME_500MS", "FREQCNT_GATETIME_1S",  "FREQCNT_GATETIME_2S",
      "FREQCNT_GATETIME_5S",    "FREQCNT_GATETIME_10S",  "FREQCNT_GATETIME_20S",  "FREQCNT_GATETIME_50S",
      "FREQCNT_GATETIME_INFINITE"};
  // Values 0–12 are named; 13 and above give the fallback.
  return listed(names, v, "unknown FreqCntGateTimeType");
}

const char* FreqCntMeasureModeName(std::uint8_t v) {
  static const char* const names[] = {"FREQCNT_MEASUREMODE_NORMAL", "FREQCNT_MEASUREMODE_NOWAIT",
                                      "FREQCNT_MEASUREMODE_FREERUN", "FREQCNT_MEASUREMODE_FREERUN_STOP"};
  return listed(names, v, "unknown FreqCntMeasureModeType");
}

// Index 0 is the no-error name that status() prints for a successful confirm.
const char* MervoErrorName(std::uint8_t v) {
  static const char* const names[] = {"MERVO_ERR_NO_ERROR", "MERVO_ERR_UNSUPPORTED",   "MERVO_ERR_BUSY",
                                      "MERVO_ERR_TIMEOUT",  "MERVO_ERR_RANGE",         "MERVO_ERR_NO_ACCESS",
                                      "MERVO_ERR_AUTHENTICATION", "MERVO_ERR_VERSION", "MERVO_ERR_SYSINT_FAULT"};
  return listed(names, v, "unknown MervoErrorType");
}

const char* MervoAccessModeName(std::uint8_t v) {
  static const char* const names[] = {"MERVO_ACCESS_MODE_USER", "MERVO_ACCESS_MODE_ADMIN",
                                      "MERVO_ACCESS_MODE_MANUFACTURER"};
  return listed(names, v, "unknown MervoAccessModeType");
}

const char* MervoNvsDefaultModeName(std::uint8_t v) {
  static const char* const names[] = {"MERVO_NVS_DEFAULTMODE_USER", "MERVO_NVS_DEFAULTMODE_FACTORY"};
  return listed(names, v, "unknown MervoNvsDefaultModeType");
}

const char* MervoFirmwareName(std::uint8_t v) {
  static const char* const names[] = {
      "MERVO_FIRMWARE_TARGET",       "MERVO_FIRMWARE_COPROCESSOR",  "MERVO_FIRMWARE_POWERSUPPLY",
      "MERVO_FIRMWARE_EXPANSION_1A", "MERVO_FIRMWARE_EXPANSION_1B", "MERVO_FIRMWARE_EXPANSION_2A",
      "MERVO_FIRMWARE_EXPANSION_2B", "MERVO_FIRMWARE_EXPANSION_3A", "MERVO_FIRMWARE_EXPANSION_3B",
      "MERVO_FIRMWARE_EXPANSION_4A", "MERVO_FIRMWARE_EXPANSION_4B"};
  return listed(names, v, "unknown MervoFirmwareType");
}

// Unlike the other lookups, this passes nullptr as the fallback, so MailToText can tell "no name"
// from a name.
const char* InstrumentPrimitiveName(std::uint16_t primitive) {
  return find(kInstrument, sizeof kInstrument / sizeof kInstrument[0], primitive, nullptr);
}

// Only the ErrorCode line is printed. The colour is left as the caller had it unless the code is
// nonzero.
std::size_t PrintErrorCodeLine(const FreqCntMailType* cfm, char* text, std::size_t room, std::uint32_t* color) {
  Out o(text, room);
  status(o, cfm, color);
  return o.length();
}

std::size_t MailToText(const FreqCntMailType* mail, char* text, std::size_t room, std::uint32_t* color) {
  *color = kColorNormal;
  // The colour is set to normal before anything else, so even a skipped mail reports normal.
  const std::uint16_t primitive = u16(mail, 0);
  // This returns before Out is built, so the buffer is not touched, not even with a terminating
  // zero.
  if (primitive == 0x0007) return 0;  // a mail the printer leaves out
  Out o(text, room);
  // Values from 0x7200 to 0x72FF are looked up in the counter's table, and all others in the
  // instrument's. A value in neither gets a hex text such as " Unknown primitive 0x1234!".
  if (primitive >= 0x7200 && primitive <= 0x72FF)
    o.put(" %s", FreqCntPrimitiveName(primitive));
  else if (const char* name = InstrumentPrimitiveName(primitive))
    o.put(" %s", name);
  else
    o.put(" Unknown primitive 0x%04x!", primitive);
  // The error text is appended when body() does not know the primitive, so the name line and the
  // error both appear.
  if (!body(o, mail, color)) o.put("Error: unknown primitive 0x%04x!", primitive);
  // Only the characters kept, so the result is at most room - 1.
  return o.length();
}

const char* MailText(bool incoming, const FreqCntMailType* mail, std::uint32_t* color) {
  // One buffer per thread, overwritten by that thread's next call.
  thread_local char buffer[kMailTextRoom];
  // Three bytes are copied: the two arrow characters and a zero. A mail of primitive 0x0007
  // therefore leaves just the arrow as the text.
  std::memcpy(buffer, incoming ? "->" : "<-", 3);
  // The offset and reduced room keep the whole text, arrow included, within kMailTextRoom.
  MailToText(mail, buffer + 2, sizeof buffer - 2, color);
  return buffer;
}

}  // namespace decode
