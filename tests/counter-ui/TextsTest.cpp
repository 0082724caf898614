// What Pellow reads from its command line and shows for the instrument's
// answers, as tables of cases.
#include <gtest/gtest.h>

#include <cstring>

#include "PellowTexts.h"

using namespace pellow;

TEST(PellowTexts, TitleAndSplash) {
  EXPECT_EQ(WindowTitle(), QStringLiteral("Pellow (v0110)"));
  EXPECT_EQ(SplashVersionText(), QStringLiteral("Version 0110"));
}

// Each row names a key that already ends in '='. An option matches when an argument is '-' or '/'
// followed by exactly that key, compared case-sensitively, and the first match after the program
// name wins.
TEST(PellowTexts, CommandLineOptions) {
  struct Row {
    const char* legend;
    std::vector<std::string> args;
    const char* key;
    std::optional<std::string> value;
  };
  // When nothing follows the key, the next argument is the value ("-psn=" "Bench"). At the end of
  // the list the value is empty rather than absent. A second '=' straight after the key is
  // expected to be dropped, so "-psn==Bench" still gives Bench.
  const Row rows[] = {
      {"dash", {"Pellow", "-psn=Bench"}, "psn=", "Bench"},
      {"slash", {"Pellow", "/psn=Bench"}, "psn=", "Bench"},
      {"double equals", {"Pellow", "-psn==Bench"}, "psn=", "Bench"},
      {"value in next argument", {"Pellow", "-psn=", "Bench"}, "psn=", "Bench"},
      {"last argument empty", {"Pellow", "-psn="}, "psn=", ""},
      {"case matters", {"Pellow", "-PSN=Bench"}, "psn=", std::nullopt},
      {"without equals", {"Pellow", "-psnBench"}, "psn=", std::nullopt},
      {"first match wins", {"Pellow", "-in=One", "/in=Two"}, "in=", "One"},
      {"program name not looked at", {"-psn=Self"}, "psn=", std::nullopt},
      {"absent", {"Pellow", "-in=x"}, "com=", std::nullopt},
  };
  // The legend streamed into each expectation names the failing row, since every row shares this
  // one source line.
  for (const Row& r : rows) EXPECT_EQ(GetCmdLineOption(r.args, r.key), r.value) << r.legend;
}

// Port numbers keep only the low byte of the leading decimal number: "300" is 300 - 256 = 44, "-1"
// becomes 255 and "256" becomes 0. Leading spaces and a '+' are accepted, trailing letters are
// ignored, and text with no number gives 0.
TEST(PellowTexts, ComPortNumbers) {
  const std::pair<const char*, int> rows[] = {{"300", 44}, {"x", 0}, {"", 0},    {"  7", 7},
                                              {"+12z", 12}, {"-1", 255}, {"3", 3}, {"256", 0}};
  for (const auto& [text, port] : rows) EXPECT_EQ(ComPortFromOption(text), port) << text;
}

namespace {
// Builds a mail with the primitive in bytes 0-1 (low byte first), the status in byte 3, the signed
// whole hertz in bytes 4-7 and the fraction in bytes 8-11, both copied in host byte order. Byte 2
// stays zero.
std::vector<std::uint8_t> FrequencyMail(std::uint16_t prim, std::uint8_t status, std::int32_t whole,
                                        std::uint32_t frac, std::size_t length = 20) {
  // The buffer is first made large enough for every field so the writes below stay in bounds. The
  // resize after them then cuts the mail to `length`, which is how rows get mails too short for
  // their values or their status.
  std::vector<std::uint8_t> m(std::max<std::size_t>(length, 12));
  m[0] = prim & 0xFF, m[1] = prim >> 8, m[3] = status;
  std::memcpy(&m[4], &whole, 4);
  std::memcpy(&m[8], &frac, 4);
  m.resize(length);
  return m;
}
}  // namespace

TEST(PellowTexts, FrequencyDisplay) {
  struct Row {
    const char* legend;
    std::vector<std::uint8_t> mail;
    FrequencyView::Kind kind;
    const char* text;
  };
  // The fraction counts units of 1e-9 Hz and is shown to six places, so 250000000 gives .250000.
  // Status 2 leaves the display as it is (Keep) and status 3 shows Error. An 8-byte mail lacks the
  // fraction and a 3-byte mail lacks the status, and both are TooShort. A 4-byte mail with status
  // 1 is still Error, so the status is judged before the length of the values.
  const Row rows[] = {
      {"indication", FrequencyMail(0x7251, 0, 1000, 250000000, 12), FrequencyView::Show, "1000.250000 Hz"},
      {"confirm", FrequencyMail(0x7241, 0, 1000, 250000000), FrequencyView::Show, "1000.250000 Hz"},
      {"rounding not carried", FrequencyMail(0x7251, 0, 7, 999999999), FrequencyView::Show, "7.000000 Hz"},
      {"negative", FrequencyMail(0x7251, 0, -5, 0), FrequencyView::Show, "-5.000000 Hz"},
      {"busy keeps", FrequencyMail(0x7241, 2, 1, 0), FrequencyView::Keep, ""},
      {"timeout", FrequencyMail(0x7241, 3, 1, 0), FrequencyView::Error, "Error"},
      {"no values", FrequencyMail(0x7251, 0, 1, 0, 8), FrequencyView::TooShort, ""},
      {"no status", FrequencyMail(0x7251, 0, 1, 0, 3), FrequencyView::TooShort, ""},
      {"short error still shown", FrequencyMail(0x7251, 1, 1, 0, 4), FrequencyView::Error, "Error"},
  };
  for (const Row& r : rows) {
    // The parser gets a raw pointer and a byte count, so it sees only the bytes left after the
    // resize.
    const FrequencyView v = FrequencyText(r.mail.data(), r.mail.size());
    EXPECT_EQ(v.What, r.kind) << r.legend;
    EXPECT_EQ(v.Text, QString::fromLatin1(r.text)) << r.legend;
  }
}

TEST(PellowTexts, InfoTab) {
  FreqCntGetManufacturerInfoCfmType m{};
  // These same five bytes are used again in SystemTab, where LinkDateText gives "29/1 2013 15:1"
  // without the zero padding shown here.
  const std::uint8_t date[5] = {0x13, 0x01, 0x29, 0x15, 0x01};
  std::memcpy(m.ProdDate, date, 5);
  m.MainboardSerial = 4711;
  // A version shows its high byte and its low byte as two lowercase hex digits each: 0x0102 gives
  // v01.02 and 0x0A03 gives v0a.03.
  m.HwVersion = 0x0102;
  m.TestVersion = 0x0A03;
  ManufacturerTexts t = ManufacturerInfoTexts(m);
  EXPECT_EQ(t.ProdDate, QStringLiteral("2013-01-29 15:01"));
  EXPECT_EQ(t.HwVersion, QStringLiteral("v01.02"));
  EXPECT_EQ(t.TestVersion, QStringLiteral("v0a.03"));
  // The serial shows in decimal, then a slash and eight hex digits: 4711 is 0x00001267.
  EXPECT_EQ(t.SysSerial, QStringLiteral("4711/0x00001267"));
  m.ErrorCode = MERVO_ERR_UNSUPPORTED;  // any error, not only a time-out
  t = ManufacturerInfoTexts(m);
  for (const QString& s : {t.ProdDate, t.HwVersion, t.TestVersion, t.SysSerial}) EXPECT_EQ(s, QStringLiteral("Error!"));
}

TEST(PellowTexts, SystemTab) {
  // The first argument is the read's status. Status 1 still shows the version, status 3 gives
  // "Error!", and a version of 0 with status 0 gives "N/a".
  EXPECT_EQ(FirmwareVersionText(0, 0x0110), QStringLiteral("V0110"));
  EXPECT_EQ(FirmwareVersionText(1, 0x0110), QStringLiteral("V0110")) << "only a time-out is a failure";
  EXPECT_EQ(FirmwareVersionText(0, 0), QStringLiteral("N/a"));
  EXPECT_EQ(FirmwareVersionText(3, 0x0110), QStringLiteral("Error!"));
  EXPECT_EQ(DllVersionText(3, 0x0110), QStringLiteral("Error!")) << "follows the firmware read";

  FreqCntGetVersionCfmType v{};
  std::memcpy(v.VersionInfo, "0123456789ABCDEF", 16);  // no terminating zero
  // All 16 bytes come through even though no zero ends them.
  EXPECT_EQ(FirmwareNameText(v), QStringLiteral("0123456789ABCDEF"));
  v.ErrorCode = 3;
  EXPECT_EQ(FirmwareNameText(v), QStringLiteral("Error"));

  FreqCntGetFirmwareInfoCfmType f{};
  const std::uint8_t link[5] = {0x13, 0x01, 0x29, 0x15, 0x01};
  std::memcpy(f.LinkDate, link, 5);
  EXPECT_EQ(LinkDateText(f), QStringLiteral("29/1 2013 15:1"));
  // A label left zeroed gives the unofficial-release text. Once a label is copied in together with
  // its terminating zero, it is shown as it is.
  EXPECT_EQ(FirmwareLabelText(f), QStringLiteral("Not an official release!"));
  std::memcpy(f.Label, "REL_1", 6);
  EXPECT_EQ(FirmwareLabelText(f), QStringLiteral("REL_1"));

  // Temperature is a signed byte, so -5 keeps its sign. The text ends in a space, the degree sign
  // and C.
  const std::pair<int, QString> temps[] = {{23, QString::fromUtf8("23 \u00B0C")}, {-5, QString::fromUtf8("-5 \u00B0C")}};
  for (const auto& [deg, text] : temps) {
    FreqCntGetTemperatureCfmType c{};
    c.Temperature = static_cast<std::int8_t>(deg);
    EXPECT_EQ(TemperatureText(c), text);
  }
  // The hex part here has no zero padding, unlike the serial on the Info tab.
  EXPECT_EQ(SerialPairText(100001), QStringLiteral("100001 / 0x186a1"));
}

TEST(PellowTexts, SerialNumberInput) {
  const std::pair<const char*, std::optional<std::uint32_t>> rows[] = {
      {"12345", 12345u}, {"0000012345", 5349u}, {"0000000089", std::nullopt}, {"0", 0u}, {"", std::nullopt}};
  for (const auto& [text, value] : rows) EXPECT_EQ(ParseSerialNo(QString::fromLatin1(text)), value) << text;
}

TEST(PellowTexts, DebugInfoLines) {
  FreqCntGetInfoCfmType c{};
  // Info2 is shown unsigned, so 0xFFFF prints as 65535, and Info3 is shown as a float.
  c.Info0 = 0x1A, c.Info1 = 0x2B, c.Info2 = 0xFFFF, c.Info3 = 1.5f;
  // The first argument picks the labels. Type 0 shows Info3 to two places, type 1 shows it to six
  // places and prints Info2 without mV, and type 2 gives no lines at all.
  auto lines = DebugInfoLines(0, c);
  ASSERT_TRUE(lines);
  EXPECT_EQ((*lines)[0], QStringLiteral("ADC6: 0x1a"));
  EXPECT_EQ((*lines)[1], QStringLiteral("ADC7: 0x2b"));
  EXPECT_EQ((*lines)[2], QStringLiteral("Dac trigger lvl: 65535 mV"));
  EXPECT_EQ((*lines)[3], QStringLiteral("Input lvl: 1.50 mV"));
  c.Info1 = 1200, c.Info2 = 7;
  lines = DebugInfoLines(1, c);
  ASSERT_TRUE(lines);
  EXPECT_EQ((*lines)[0], QStringLiteral("ADC temp: 0x1a"));
  EXPECT_EQ((*lines)[1], QStringLiteral("Input trigger lvl: 1200 mV"));
  EXPECT_EQ((*lines)[2], QStringLiteral("Tf temp offset: 7"));
  EXPECT_EQ((*lines)[3], QStringLiteral("Tf temp gain: 1.500000"));
  EXPECT_FALSE(DebugInfoLines(2, c));
}

TEST(PellowTexts, NamesAndReports) {
  EXPECT_STREQ(ErrorTypeName(3), "MERVO_ERR_TIMEOUT");
  EXPECT_STREQ(ErrorTypeName(0x103), "MERVO_ERR_TIMEOUT") << "low 8 bits";
  EXPECT_STREQ(ErrorTypeName(9), "unknown MervoErrorType");
  EXPECT_STREQ(AccessModeTypeName(2), "MERVO_ACCESS_MODE_MANUFACTURER");
  EXPECT_STREQ(AccessModeTypeName(3), "unknown MervoAccessModeType");
  // The report has one labelled line each for the file, the line, the error number in hex and the
  // description, and ends with a blank line.
  EXPECT_EQ(ErrorReportText(0x13, "a.cpp", 12, "broken"),
            QStringLiteral("File: a.cpp\nLine: 12\nError no: 0x13\nDescription: broken\n\n"));
  const std::string longText(3000, 'x');
  // A 3000-character description is cut so that the whole report is 999 characters long.
  EXPECT_EQ(ErrorReportText(1, "f", 1, longText.c_str()).size(), 999);
}

TEST(PellowTexts, StartReportsThatMeanNoPortServer) {
  struct Case {
    const char* legend;
    std::uint8_t errNo;
    const char* function;
    const char* text;
    bool noServer;
  };
  // In this table every row that means no server has error number 1 and this constructor, and the
  // transport-layer reports among them do not count. Error number 2, another function or a null
  // function each give false, while a null text gives true.
  const char* ctor = "CPortSrvInst::CPortSrvInst";
  const Case cases[] = {
      {"client library missing", 1, ctor, "Error 0x2: Could not load Corvane DLL:/x/libCorvane64.so", true},
      {"server could not start", 1, ctor, "Failed to start Qvx Quell Port Server: server not found", true},
      {"connect failed", 1, ctor, "Failed to connect to Qvx Quell Port Server: timeout", true},
      {"no VORN", 1, ctor, "Failed to connect to Qvx Quell Port Server: VORN environment variable not defined!", true},
      {"transport layer unread", 1, ctor, "Initializing portserver Q: vorn client reported an error 5\n", false},
      {"transport layer kept", 1, ctor, "Vorn client reported an error 14\n\n\tError msg: x\n\nThe transport "
                                        "layer could not be disabled!", false},
      {"transport layer disabled (a warning)", 2, ctor, "Vorn client reported an error 14", false},
      {"other function", 1, "CDllInstFactory::GetInst", ": unknown instance number!", false},
      {"no function", 1, nullptr, "Error 0x2: Could not load Corvane DLL:", false},
      {"no text", 1, ctor, nullptr, true},
  };
  for (const Case& c : cases) EXPECT_EQ(ReportMeansNoPortServer(c.errNo, c.function, c.text), c.noServer) << c.legend;
  // With no library text the notice stands alone. Otherwise the library's text follows it after a
  // blank line.
  EXPECT_EQ(NoPortServerText(QString()), QStringLiteral("Could not find or start port server!"));
  EXPECT_EQ(NoPortServerText(QStringLiteral("Error 0x2: Could not load")),
            QStringLiteral("Could not find or start port server!\n\nError 0x2: Could not load"));
}

TEST(PellowTexts, UserDataCells) {
  // Mode 0 shows hex, mode 1 decimal and mode 2 the character itself, so 0x0A shows as a newline
  // in mode 2.
  EXPECT_EQ(UserDataCellText(0, 0x0A), QStringLiteral("0x0a"));
  EXPECT_EQ(UserDataCellText(1, 0x0A), QStringLiteral("10"));
  EXPECT_EQ(UserDataCellText(2, 0x0A), QStringLiteral("\n"));
  EXPECT_EQ(UserDataErasedText(0), QStringLiteral("0xff"));
  EXPECT_EQ(UserDataErasedText(1), QStringLiteral("255"));
  struct Row {
    int mode;
    const char* text;
    std::optional<std::uint8_t> byte;
  };
  // Parsing mirrors the display. Decimal keeps the low byte, so 300 gives 44. Hex accepts digits
  // with or without 0x, but not 0x alone. Character mode takes the first character, so "AB" gives
  // 0x41. Empty text fails.
  const Row rows[] = {{1, "300", 44},        {1, "12", 12},  {1, "x", std::nullopt}, {0, "zz", std::nullopt},
                      {0, "0x1f", 0x1F},     {0, "ff", 0xFF}, {2, "A", 0x41},        {2, "AB", 0x41},
                      {0, "", std::nullopt}, {0, "0x", std::nullopt}};
  for (const Row& r : rows)
    EXPECT_EQ(UserDataCellValue(r.mode, QString::fromLatin1(r.text)), r.byte) << r.mode << " " << r.text;
  // Fill and then Write erase to 0xFF in every mode.
  for (int mode : {0, 1, 2}) EXPECT_EQ(UserDataCellValue(mode, UserDataErasedText(mode)), 0xFF) << mode;
}

TEST(PellowTexts, PasswordBytes) {
  const MervoPasswordType empty = PasswordBytes(QString());
  // Text shorter than eight bytes is padded with zeros, and a null string gives eight zero bytes.
  EXPECT_EQ(std::memcmp(empty.Password, "\0\0\0\0\0\0\0\0", 8), 0);
  const MervoPasswordType pw = PasswordBytes(QStringLiteral("admin"));
  EXPECT_EQ(std::memcmp(pw.Password, "admin\0\0\0", 8), 0);
}
