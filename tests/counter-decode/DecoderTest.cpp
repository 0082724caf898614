// The mail printer's texts, its bounds and its independence from the
// calling program's locale and threads.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "MailDecoder.h"

using namespace decode;

namespace {

// Starts from an all-zero record and sets its bytes from Raw[0] in order, so every byte after the
// list is zero.
FreqCntMailType mail(std::initializer_list<int> bytes) {
  FreqCntMailType m{};
  std::size_t i = 0;
  for (const int b : bytes) m.Raw[i++] = static_cast<std::uint8_t>(b);
  return m;
}

// Expected texts are written with "|" for a field line's start.
std::string lines(const std::string& s) {
  std::string out;
  // Each "|" becomes a newline and 11 spaces, the layout the printer gives a field line.
  for (const char c : s) out += c == '|' ? std::string("\n           ") : std::string(1, c);
  return out;
}

std::string text(const FreqCntMailType& m, std::uint32_t* color) {
  char buf[kMailTextRoom];
  // The buffer has the printer's full room. The length the call returns must equal the string's
  // length, so the text ends with exactly one zero.
  const std::size_t n = MailToText(&m, buf, sizeof buf, color);
  EXPECT_EQ(n, std::strlen(buf)) << "reported length";
  return buf;
}

FreqCntMailType withText(FreqCntMailType m, std::size_t at, const std::string& s) {
  // Copies the text without a terminator, so a text as long as its field leaves no zero inside the
  // field.
  std::memcpy(&m.Raw[at], s.data(), s.size());
  return m;
}

}  // namespace

TEST(DecoderTest, MailTexts) {
  // The label is 64 characters: the GetFirmwareInfo record is 73 bytes and the label starts at
  // offset 9. The "%s" and "%n" must come out as they are, which shows the label is never used as
  // a format string.
  const std::string label64 = "L%s%n" + std::string(59, 'x');  // fills the field, no zero; no format
  // The text is 16 characters: the GetVersion record is 22 bytes and the text starts at offset 6.
  const std::string info16 = "v1.10 build 0042";
  struct Case {
    const char* legend;
    FreqCntMailType m;
    std::string expected;
    std::uint32_t color;
  };
  // The color is 4 where a status line shows an error code other than zero, or an unknown one. It
  // is 5 otherwise, including where a nonzero error only hides the fields (the serial number
  // case). Worked values: 00 65 CD 1D read low byte first is 0x1DCD6500, or 500000000. The
  // mainboard bytes 00 28 6B EE give 0xEE6B2800, or 4000000000. The float bytes 00 00 C0 3F give
  // 1.5, and 0xF6 as a signed byte is -10.
  const Case cases[] = {
      {"confirm with its value", mail({0x33, 0x72, 1, 0, 6}),
       " FREQCNT_GET_GATE_TIME_CFM|ErrorCode: MERVO_ERR_NO_ERROR|GateTime: FREQCNT_GATETIME_1S", 5},
      {"confirm with an error shows no value", mail({0x33, 0x72, 1, 2, 6}),
       " FREQCNT_GET_GATE_TIME_CFM|ErrorCode: MERVO_ERR_BUSY", 4},
      {"named instrument primitive without a record", mail({0x00, 0x50, 1}),
       " MERVO_RESET_INDError: unknown primitive 0x5000!", 5},
      {"numbered instrument primitive", mail({0x0C, 0x58, 1}),
       " PULSE_ACTION_DIGOUT_12_INDError: unknown primitive 0x580c!", 5},
      {"unknown primitive", mail({0x34, 0x12, 1}), " Unknown primitive 0x1234!Error: unknown primitive 0x1234!", 5},
      {"unnamed counter primitive", mail({0xA0, 0x72, 1}),
       " unknown FreqCntPrimitiveTypeError: unknown primitive 0x72a0!", 5},
      {"key code", mail({0x01, 0x00, 'A'}), " Unknown primitive 0x0001!         Key: A  (65/0x41)", 5},
      {"key code 0 leaves no zero in the text", mail({0x01, 0x00, 0}),
       " Unknown primitive 0x0001!         Key:   (0/0x0)", 5},
      {"user data, count 0", mail({0x70, 0x72, 1, 2, 1, 0, 0xA1, 0xA2, 0xA3}),
       " FREQCNT_WRITE_USERDATA_REQ|Addr: 258|ByteCount: 0|Data: 0xa1", 5},
      {"user data, count 3", mail({0x70, 0x72, 1, 2, 1, 3, 0xA1, 0xA2, 0xA3, 0xA4}),
       " FREQCNT_WRITE_USERDATA_REQ|Addr: 258|ByteCount: 3|Data: 0xa1 a2 a3", 5},
      {"user data, count 16 shows five", mail({0x70, 0x72, 1, 0, 0, 16, 1, 2, 3, 4, 5, 6, 7}),
       " FREQCNT_WRITE_USERDATA_REQ|Addr: 0|ByteCount: 16|Data: 0x1 2 3 4 5", 5},
      {"read user data confirm", mail({0x73, 0x72, 1, 0, 2, 0x0F, 0x10}),
       " FREQCNT_READ_USERDATA_CFM|ErrorCode: MERVO_ERR_NO_ERROR|ByteCount: 2|Data: 0xf 10", 5},
      {"serial numbers after an error: no status line, colour kept", mail({0x87, 0x72, 1, 5, 1, 2, 3, 4}),
       " FREQCNT_GET_SERIALNO_CFM|InstNo: 1/0x1", 5},
      {"serial numbers", mail({0x87, 0x72, 18, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0, 0, 0}),
       " FREQCNT_GET_SERIALNO_CFM|InstNo: 18/0x12|PrimSerialNo: -1/0xffffffff|SecSerialNo: 16/0x10", 5},
      {"signed trigger level", mail({0x34, 0x72, 1, 0x38, 0xFF, 1, 0}),
       " FREQCNT_SET_TRIGGER_LEVEL_REQ|TrigLvl: -200 mV|PosEdge: 1|Auto: 0", 5},
      {"trigger level confirm", mail({0x37, 0x72, 1, 0, 0xE8, 0x03, 1, 0, 1}),
       " FREQCNT_GET_TRIGGER_LEVEL_CFM|ErrorCode: MERVO_ERR_NO_ERROR|TrigLvl: 1000 mV|Triggered: 1|PosEdge: 0|Auto: 1",
       5},
      {"firmware label filling its field, and the link date",
       withText(mail({0x27, 0x72, 1, 0, 0x13, 0x01, 0x29, 0x15, 0x01}), 9, label64),
       " FREQCNT_GET_FIRMWARE_INFO_CFM|ErrorCode: MERVO_ERR_NO_ERROR|Label: " + label64 +
           "|LinkDate: |   Year: 2013|   Month: 1|   Day: 29|   Hour: 15|   Minute: 1",
       5},
      {"no firmware label", mail({0x27, 0x72, 1, 0, 0x20, 0x12, 0x31, 0x23, 0x59}),
       " FREQCNT_GET_FIRMWARE_INFO_CFM|ErrorCode: MERVO_ERR_NO_ERROR|Label: none|LinkDate: |   Year: 2020|   Month: "
       "12|   Day: 31|   Hour: 23|   Minute: 59",
       5},
      {"version text filling its field", withText(mail({0x25, 0x72, 1, 0, 0x10, 0x01}), 6, info16),
       " FREQCNT_GET_VERSION_CFM|ErrorCode: MERVO_ERR_NO_ERROR|VersionNo: v110|VersionInfo: " + info16, 5},
      {"password masked", withText(mail({0x80, 0x72, 7, 1}), 4, "secret12"),
       " FREQCNT_SET_ACCESS_MODE_REQ|InstNo: 7/0x7|AccessMode: MERVO_ACCESS_MODE_ADMIN|Password: ********", 5},
      {"access mode refused", mail({0x83, 0x72, 2, 6, 1}),
       " FREQCNT_GET_ACCESS_MODE_CFM|InstNo: 2/0x2|ErrorCode: MERVO_ERR_AUTHENTICATION", 4},
      {"frequency", mail({0x41, 0x72, 1, 0, 0xE8, 0x03, 0, 0, 0x00, 0x65, 0xCD, 0x1D}),
       " FREQCNT_GET_FREQUENCY_CFM|ErrorCode: MERVO_ERR_NO_ERROR|Result_Int: 1000|Result_Frac: 500000000", 5},
      {"frequency indication has no status line", mail({0x51, 0x72, 1, 3, 5, 0, 0, 0, 1, 0, 0, 0}),
       " FREQCNT_FREQUENCY_RESULT_IND|Result_Int: 5|Result_Frac: 1", 5},
      {"manufacturer information",
       mail({0x65, 0x72, 1, 0, 0x13, 0x01, 0x29, 0x15, 0x01, 0x00, 0x28, 0x6B, 0xEE, 0x02, 0x01, 0x03, 0x00}),
       " FREQCNT_GET_MANUFACTURER_INFO_CFM|ErrorCode: MERVO_ERR_NO_ERROR|ProdDate: |   Year: 2013|   Month: 1|   "
       "Day: 29|   Hour: 15|   Minute: 1|HwVersion: v0102|TestVersion: v0003|MainboardSerial: 4000000000",
       5},
      {"enumeration out of range", mail({0x30, 0x72, 1, 13}),
       " FREQCNT_SET_GATE_TIME_REQ|GateTime: unknown FreqCntGateTimeType", 5},
      {"status bit", mail({0x23, 0x72, 1, 0, 0x03, 0x00}),
       " FREQCNT_GET_STATUS_CFM|ErrorCode: MERVO_ERR_NO_ERROR|Initdone: 1", 5},
      {"signed temperature", mail({0x91, 0x72, 1, 0, 0xF6}),
       " FREQCNT_GET_TEMPERATURE_CFM|ErrorCode: MERVO_ERR_NO_ERROR|Temperature: -10", 5},
      {"diagnostics with a float", mail({0x93, 0x72, 1, 0, 1, 1, 0, 2, 0, 0xFF, 0xFF, 0x00, 0x00, 0xC0, 0x3F}),
       " FREQCNT_GET_INFO_CFM|ErrorCode: MERVO_ERR_NO_ERROR|InfoType: 1|Info0: 1|Info1: 2|Info2: 65535|Info3: "
       "1.500000",
       5},
      {"non-volatile default by number", mail({0x88, 0x72, 1, 1}), " FREQCNT_SET_NVS_DEFAULT_REQ|Mode: 1", 5},
      {"status only confirm with an unknown status", mail({0x19, 0x72, 1, 200}),
       " FREQCNT_INIT_CFM|ErrorCode: unknown MervoErrorType", 4},
      {"request without fields", mail({0x18, 0x72, 1}), " FREQCNT_INIT_REQ", 5},
      {"reset indication", mail({0x50, 0x72, 1}), " FREQCNT_RESET_IND", 5},
      {"reference offset unsigned", mail({0x98, 0x72, 1, 0xFF, 0xFF}), " FREQCNT_SET_REFERENCE_OFFSET_REQ|Offset: 65535",
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    std::uint32_t color = 0;
    EXPECT_EQ(text(c.m, &color), lines(c.expected));
    // The color is checked apart from the text, since some cases share a text layout but differ in
    // color.
    EXPECT_EQ(color, c.color);
  }
}

TEST(DecoderTest, NamesAndFallbacks) {
  EXPECT_STREQ(FreqCntPrimitiveName(0x7241), "FREQCNT_GET_FREQUENCY_CFM");
  EXPECT_STREQ(FreqCntPrimitiveName(0x5000), "unknown FreqCntPrimitiveType");
  EXPECT_STREQ(InstrumentPrimitiveName(0x581A), "PULSE_ACTION_EXPANSION_CONTROL_3_IND");
  // Only instrument primitives have a name here. A counter primitive gives a null pointer, while
  // FreqCntPrimitiveName gives its fallback text.
  EXPECT_EQ(InstrumentPrimitiveName(0x7241), nullptr);
  struct Case {
    const char* (*fn)(std::uint8_t);
    std::uint8_t last;
    const char* lastName;
    const char* fallback;
  };
  const Case cases[] = {
      {FreqCntConnectionModeName, 3, "FREQCNT_CONMODE_BYPASS", "unknown FreqCntConnectionModeType"},
      {FreqCntGateTimeName, 12, "FREQCNT_GATETIME_INFINITE", "unknown FreqCntGateTimeType"},
      {FreqCntMeasureModeName, 3, "FREQCNT_MEASUREMODE_FREERUN_STOP", "unknown FreqCntMeasureModeType"},
      {MervoErrorName, 8, "MERVO_ERR_SYSINT_FAULT", "unknown MervoErrorType"},
      {MervoAccessModeName, 2, "MERVO_ACCESS_MODE_MANUFACTURER", "unknown MervoAccessModeType"},
      {MervoNvsDefaultModeName, 1, "MERVO_NVS_DEFAULTMODE_FACTORY", "unknown MervoNvsDefaultModeType"},
      {MervoFirmwareName, 10, "MERVO_FIRMWARE_EXPANSION_4B", "unknown MervoFirmwareType"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fallback);
    EXPECT_STREQ(c.fn(c.last), c.lastName);
    EXPECT_STREQ(c.fn(c.last + 1), c.fallback);
    EXPECT_STREQ(c.fn(255), c.fallback);
  }
  // The decoding exports' callers size their buffers by the longest names.
  std::size_t longestPrimitive = 0, named = 0, longestError = 0;
  // Walks all 65536 primitives. named counts those whose name does not start with "unknown", and
  // must come to the 60 counter primitives listed in the next test.
  for (unsigned p = 0; p <= 0xFFFF; ++p) {
    const char* n = FreqCntPrimitiveName(static_cast<std::uint16_t>(p));
    longestPrimitive = std::max(longestPrimitive, std::strlen(n));
    named += std::strncmp(n, "unknown", 7) != 0;
  }
  for (unsigned e = 0; e <= 255; ++e) longestError = std::max(longestError, std::strlen(MervoErrorName(e)));
  EXPECT_EQ(named, 60u);
  // The longest primitive name and the longest error name, which callers of the decoding exports
  // size their buffers by.
  EXPECT_EQ(longestPrimitive, 33u);
  EXPECT_EQ(longestError, 24u);
}

TEST(DecoderTest, ReadsNoByteBeyondTheRecordAndStaysUnder400Characters) {
  // Each record ends at a page that cannot be read: a read past it crashes.
  const long page = sysconf(_SC_PAGESIZE);
  auto* area = static_cast<std::uint8_t*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  // The second page cannot be read, so any byte read past the first page's end faults and ends the
  // test process.
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  // Record sizes of every counter primitive, and 2 bytes (the primitive
  // alone) for those the printer reads nothing else of.
  struct Size {
    std::uint16_t primitive;
    std::size_t size;
  };
  // The sizes of all 60 counter primitives, plus four other primitives given as 2 bytes. The
  // largest is 0x7227 at 73.
  const Size sizes[] = {
      {0x7200, 4}, {0x7201, 4}, {0x7202, 3},  {0x7203, 5},  {0x7204, 4}, {0x7205, 4},  {0x7206, 3},  {0x7207, 5},
      {0x7208, 4}, {0x7209, 4}, {0x720A, 3},  {0x720B, 5},  {0x7218, 3}, {0x7219, 4},  {0x7222, 3},  {0x7223, 6},
      {0x7224, 3}, {0x7225, 22}, {0x7226, 3}, {0x7227, 73}, {0x7230, 4}, {0x7231, 4},  {0x7232, 3},  {0x7233, 5},
      {0x7234, 7}, {0x7235, 5}, {0x7236, 3},  {0x7237, 9},  {0x7240, 4}, {0x7241, 20}, {0x7250, 3},  {0x7251, 12},
      {0x7264, 3}, {0x7265, 17}, {0x7270, 22}, {0x7271, 4}, {0x7272, 6}, {0x7273, 21}, {0x7280, 12}, {0x7281, 4},
      {0x7282, 3}, {0x7283, 5}, {0x7284, 8},  {0x7285, 4},  {0x7286, 3}, {0x7287, 12}, {0x7288, 4},  {0x7289, 4},
      {0x7290, 3}, {0x7291, 5}, {0x7292, 4},  {0x7293, 15}, {0x7294, 3}, {0x7295, 4},  {0x7296, 3},  {0x7297, 5},
      {0x7298, 5}, {0x7299, 4}, {0x729A, 3},  {0x729B, 6},  {0x5000, 2}, {0x5FFF, 2},  {0x1234, 2},  {0x72A0, 2},
  };
  std::size_t longest = 0;
  for (const Size& s : sizes) {
    // Zero, 0xFF and 'A' give the smallest and largest numbers, and text fields with and without a
    // zero.
    for (const int fill : {0x00, 0xFF, int{'A'}}) {
      SCOPED_TRACE(::testing::Message() << std::hex << s.primitive << " fill " << fill);
      // Places the record so its last byte is the last readable byte before the protected page.
      std::uint8_t* rec = area + page - s.size;
      std::memset(rec, fill, s.size);
      // The primitive is stored low byte first, as in the records the printer reads.
      rec[0] = s.primitive & 0xFF;
      rec[1] = s.primitive >> 8;
      char buf[kMailTextRoom];
      std::uint32_t color = 0;
      const std::size_t n = MailToText(reinterpret_cast<const FreqCntMailType*>(rec), buf, sizeof buf, &color);
      EXPECT_EQ(n, std::strlen(buf));
      longest = std::max(longest, n);
    }
  }
  // The longest text from any size and fill must stay under kDecodeRoom.
  EXPECT_LT(longest, kDecodeRoom);
  munmap(area, 2 * page);
}

TEST(DecoderTest, TextIsCutToItsRoomAndMail7WritesNothing) {
  const FreqCntMailType m = mail({0x33, 0x72, 1, 0, 6});
  char small[12];
  std::uint32_t color = 0;
  // With 12 bytes, the text is cut to 11 characters plus the terminator, and the return is the
  // count written, not the full length.
  EXPECT_EQ(MailToText(&m, small, sizeof small, &color), 11u);
  EXPECT_STREQ(small, " FREQCNT_GE");

  char buf[16] = "untouched";
  const FreqCntMailType seven = mail({0x07, 0x00, 1});
  // Primitive 0x0007 gives no text, returns 0, leaves the buffer as it was, and still sets the
  // color to 5.
  EXPECT_EQ(MailToText(&seven, buf, sizeof buf, &color), 0u);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_EQ(color, 5u);
  // In the log it is the arrow alone.
  EXPECT_STREQ(MailText(true, &m, &color), ("->" + lines(" FREQCNT_GET_GATE_TIME_CFM|ErrorCode: MERVO_ERR_NO_ERROR|"
                                                         "GateTime: FREQCNT_GATETIME_1S"))
                                               .c_str());
  // The direction arrow comes first: "->" for true, "<-" for false. For 0x0007, only the arrow is
  // left.
  EXPECT_STREQ(MailText(false, &seven, &color), "<-");
}

TEST(DecoderTest, ThreadsFormatTheirOwnTexts) {
  const FreqCntMailType a = mail({0x33, 0x72, 1, 0, 6});
  const FreqCntMailType b = mail({0x34, 0x72, 1, 0x38, 0xFF, 1, 0});
  std::uint32_t color = 0;
  // The reference texts are copied into strings before the threads start, so later calls cannot
  // change them.
  const std::string ta = MailText(true, &a, &color), tb = MailText(false, &b, &color);
  int wrongA = 0, wrongB = 0;
  std::thread other([&] {
    for (int i = 0; i < 20000; ++i) {
      std::uint32_t c = 0;
      // Each thread keeps comparing its own text while the other thread formats a different mail.
      // Any mixing of the two texts counts as a wrong result.
      const char* t = MailText(false, &b, &c);
      wrongB += tb != t;
    }
  });
  for (int i = 0; i < 20000; ++i) {
    std::uint32_t c = 0;
    const char* t = MailText(true, &a, &c);
    wrongA += ta != t;
  }
  other.join();
  EXPECT_EQ(wrongA, 0);
  EXPECT_EQ(wrongB, 0);
}

TEST(DecoderTest, NumbersInTheCLocaleWhateverTheCallersLocale) {
  // A German locale (decimal comma), made for this test in a directory of
  // its own.
  namespace fs = std::filesystem;
  // The process id in the directory name keeps runs that happen at the same time apart.
  const fs::path dir = fs::temp_directory_path() / ("decoder-locale-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Builds the German locale into the test's own directory. LOCPATH then makes setlocale look for
  // it there.
  qhtest::ChildProcess def({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", (dir / "de_DE.UTF-8").string()});
  const int made = def.waitExit();
  setenv("LOCPATH", dir.c_str(), 1);
  const bool german = made == 0 && std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  char probe[16];
  std::snprintf(probe, sizeof probe, "%f", 1.5);
  std::string decoded;
  if (german) {
    std::uint32_t color = 0;
    // The float bytes 00 00 C0 BF give -1.5, which must still print with a point.
    decoded = text(mail({0x93, 0x72, 1, 0, 1, 1, 0, 2, 0, 3, 0, 0x00, 0x00, 0xC0, 0xBF}), &color);
  }
  // Restores the C locale and the environment, and removes the directory, before any skip or
  // assertion, so a failure leaves the process and the file system as they were.
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!german) GTEST_SKIP() << "localedef could not make de_DE.UTF-8 (package locales missing)";
  ASSERT_STREQ(probe, "1,500000");  // the locale is in force
  EXPECT_NE(decoded.find("Info3: -1.500000"), std::string::npos) << decoded;
}
