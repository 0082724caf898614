// Threads: any; no state.
#include "PellowTexts.h"

#include <cstdio>
#include <cstring>

namespace pellow {

namespace {

// Little-endian: the bytes 01 02 00 00 give 0x0201 = 513.
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// A fixed-size text field of a record: up to its first zero byte.
template <std::size_t N>
QString FieldText(const char (&field)[N]) {
  // strnlen stops at N, so a field filled to its last byte with no zero gives all N characters and
  // nothing beyond the array is read.
  return QString::fromLatin1(field, static_cast<qsizetype>(strnlen(field, N)));
}

// Passes five bytes to a format; with "%02x" a BCD byte such as 0x25 prints as its digits, "25".
QString Bcd5(const char* format, const std::uint8_t* d) {
  return QString::asprintf(format, d[0], d[1], d[2], d[3], d[4]);
}

}  // namespace

QString WindowTitle() { return QString::asprintf("Pellow (v%04x)", kProgramVersion); }
QString SplashVersionText() { return QStringLiteral("Version ") + QString::asprintf("%04x", kProgramVersion); }

// The search starts at 1 so the program's name is never matched. It is a prefix match: with key
// "port", "-port=3" gives "3", "/port COM3" gives "COM3", and "-portable" gives "able".
std::optional<std::string> GetCmdLineOption(const std::vector<std::string>& args, const std::string& key) {
  const std::string dash = "-" + key;
  const std::string slash = "/" + key;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::size_t cut = 0;
    if (arg.compare(0, dash.size(), dash) == 0) cut = dash.size();
    else if (arg.compare(0, slash.size(), slash) == 0) cut = slash.size();
    else continue;
    std::string rest = arg.substr(cut);
    // Only one leading '=' is dropped: "-port==3" gives "=3".
    if (!rest.empty()) return rest[0] == '=' ? rest.substr(1) : rest;
    // A matching last argument with nothing after the key gives "".
    return i + 1 < args.size() ? args[i + 1] : std::string();
  }
  return std::nullopt;
}

// Examples: "300" wraps to 300 & 0xFF = 44, and "-1" becomes 0u - 1, whose low byte is 255.
std::uint8_t ComPortFromOption(const std::string& value) {
  std::size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || (value[i] >= '\t' && value[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  std::uint32_t n = 0;  // wraps like the low bits of any larger number
  // Reading stops at the first character that is not a digit, so "3x" gives 3.
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) n = n * 10 + std::uint32_t(value[i] - '0');
  return static_cast<std::uint8_t>(negative ? 0u - n : n);
}

// Layout: byte 3 is the status, bytes 4 to 7 are the signed whole hertz, and bytes 8 to 11 are the
// fraction in units of 1e-9 Hz.
FrequencyView FrequencyText(const std::uint8_t* mail, std::size_t length) {
  // The length is checked twice, because a status-only mail needs just 4 bytes while the values
  // need 12.
  if (length < 4) return {FrequencyView::TooShort, {}};
  const std::uint8_t status = mail[3];
  // A busy status leaves the current display as it is.
  if (status == MERVO_ERR_BUSY) return {FrequencyView::Keep, {}};
  if (status != MERVO_ERR_NO_ERROR) return {FrequencyView::Error, QStringLiteral("Error")};
  if (length < 12) return {FrequencyView::TooShort, {}};
  const auto whole = static_cast<std::int32_t>(Le32(mail + 4));
  const std::uint32_t frac = Le32(mail + 8);
  // Only the point and six digits of the fraction's text are used: a
  // fraction that rounds up to 1 is not carried into the whole hertz.
  const QString fracText = QString::asprintf("%f", double(frac) / 1e9);
  // Example: whole 10 with frac 999999600 gives "1.000000", whose tail ".000000" makes "10.000000
  // Hz".
  const QString tail = fracText.mid(fracText.indexOf(QLatin1Char('.')));
  return {FrequencyView::Show, QString::asprintf("%d%s Hz", whole, tail.toLatin1().constData())};
}

QString ErrorReportText(std::uint8_t errNo, const char* file, std::uint32_t line, const char* text) {
  char buf[1000];
  // snprintf cuts the report at 999 characters; a null file or text prints as empty.
  std::snprintf(buf, sizeof buf, "File: %s\nLine: %d\nError no: 0x%x\nDescription: %s\n\n", file ? file : "",
                int(line), unsigned(errNo), text ? text : "");
  return QString::fromLatin1(buf);
}

QString DefaultErrorReportText(std::uint8_t errNo, const char* function, const char* file, std::uint32_t line,
                               const char* text) {
  char buf[10000];
  // Same as the pane report but with the function's name and a 10,000-byte buffer.
  std::snprintf(buf, sizeof buf,
                "An error occurred but no instance could be found to relate it to!\n\nFunction: %s\nFile: %s\nLine: "
                "%d\nErrorNo: 0x%X\nError:\n\n\t%s\n\n",
                function ? function : "", file ? file : "", int(line), unsigned(errNo), text ? text : "");
  return QString::fromLatin1(buf);
}

QString StoredServerNameNote(const QString& stored, const std::string& problem, const QString& used) {
  QString why = QString::fromStdString(problem);
  // "Name is empty" becomes "name is empty" so it reads as part of the sentence.
  if (!why.isEmpty()) why[0] = why[0].toLower();  // inside the sentence
  return QStringLiteral("The stored port server name \"%1\" cannot name a server (%2); this start uses the default "
                        "name \"%3\".")
      .arg(stored, why, used);
}

bool ReportMeansNoPortServer(std::uint8_t errNo, const char* function, const char* text) {
  // Only error number 1 raised from that one constructor can mean that there is no port server.
  if (errNo != 1 || !function || std::strcmp(function, "CPortSrvInst::CPortSrvInst") != 0) return false;
  // The connection's two transport-layer reports come once it stands.
  const std::string t = text ? text : "";
  for (const char* connected : {"Initializing portserver ", "Vorn client reported an error "})
    if (t.rfind(connected, 0) == 0) return false;
  return true;
}

QString NoPortServerText(const QString& reason) {
  QString text = QStringLiteral("Could not find or start port server!");
  if (!reason.isEmpty()) text += QStringLiteral("\n\n") + reason;
  return text;
}

const char* ErrorTypeName(std::uint32_t code) {
  static const char* const names[] = {"MERVO_ERR_NO_ERROR",      "MERVO_ERR_UNSUPPORTED", "MERVO_ERR_BUSY",
                                      "MERVO_ERR_TIMEOUT",       "MERVO_ERR_RANGE",       "MERVO_ERR_NO_ACCESS",
                                      "MERVO_ERR_AUTHENTICATION", "MERVO_ERR_VERSION",    "MERVO_ERR_SYSINT_FAULT"};
  // Only the low byte selects the name: 0x106 gives index 6, "MERVO_ERR_AUTHENTICATION"; 9 and
  // above are unknown.
  const std::uint8_t c = code & 0xFF;
  return c < std::size(names) ? names[c] : "unknown MervoErrorType";
}

const char* AccessModeTypeName(std::uint32_t mode) {
  static const char* const names[] = {"MERVO_ACCESS_MODE_USER", "MERVO_ACCESS_MODE_ADMIN",
                                      "MERVO_ACCESS_MODE_MANUFACTURER"};
  // Low byte again: 0, 1 and 2 have names, and everything else is unknown.
  const std::uint8_t m = mode & 0xFF;
  return m < std::size(names) ? names[m] : "unknown MervoAccessModeType";
}

QString AuthenticationWarningText(std::uint8_t accessMode) {
  char buf[1000];
  std::snprintf(buf, sizeof buf,
                "This functionality requires an accessmode of at least \n\n\t%s\n\nYou are currently not "
                "authenticated to use this function. Set the access mode first.\n ",
                AccessModeTypeName(accessMode));
  return QString::fromLatin1(buf);
}

ManufacturerTexts ManufacturerInfoTexts(const FreqCntGetManufacturerInfoCfmType& cfm) {
  if (cfm.ErrorCode != MERVO_ERR_NO_ERROR) {
    const QString e = QStringLiteral("Error!");
    // Any error gives "Error!" in all four fields.
    return {e, e, e, e};
  }
  const std::uint16_t hw = cfm.HwVersion;
  const std::uint16_t test = cfm.TestVersion;
  const std::uint32_t serial = cfm.MainboardSerial;
  // HwVersion 0x0102 prints "v01.02"; a serial of 255 prints "255/0x000000ff".
  return {Bcd5("20%02x-%02x-%02x %02x:%02x", cfm.ProdDate), QString::asprintf("v%02x.%02x", hw >> 8, hw & 0xFF),
          QString::asprintf("v%02x.%02x", test >> 8, test & 0xFF), QString::asprintf("%u/0x%08x", serial, serial)};
}

QString FirmwareVersionText(std::uint8_t errorCode, std::uint16_t versionNo) {
  // Only a timeout shows "Error!"; 0x0110 shows "V0110".
  if (errorCode == MERVO_ERR_TIMEOUT) return QStringLiteral("Error!");
  if (versionNo == 0) return QStringLiteral("N/a");
  return QString::asprintf("V%04x", versionNo);
}

QString FirmwareNameText(const FreqCntGetVersionCfmType& cfm) {
  return cfm.ErrorCode == MERVO_ERR_TIMEOUT ? QStringLiteral("Error") : FieldText(cfm.VersionInfo);
}

QString LinkDateText(const FreqCntGetFirmwareInfoCfmType& cfm) {
  if (cfm.ErrorCode == MERVO_ERR_TIMEOUT) return QStringLiteral("Error!");
  const std::uint8_t* d = cfm.LinkDate;
  // The bytes print as hex with no padding, so BCD bytes read as decimals; 0x2000 + d[0] makes the
  // four-digit year, and 0x05 prints as "5".
  return QString::asprintf("%x/%x %x %x:%x", d[2], d[1], 0x2000 + d[0], d[3], d[4]);
}

QString FirmwareLabelText(const FreqCntGetFirmwareInfoCfmType& cfm) {
  if (cfm.ErrorCode == MERVO_ERR_TIMEOUT) return QStringLiteral("Error!");
  const QString label = FieldText(cfm.Label);
  // A label whose first byte is zero is empty and is reported as not an official release.
  return label.isEmpty() ? QStringLiteral("Not an official release!") : label;
}

QString DllVersionText(std::uint8_t versionErrorCode, std::uint16_t dllVersion) {
  return FirmwareVersionText(versionErrorCode, dllVersion);
}

QString TemperatureText(const FreqCntGetTemperatureCfmType& cfm) {
  if (cfm.ErrorCode == MERVO_ERR_TIMEOUT) return QStringLiteral("Error!");
  // 0xB0 is the degree sign, so 25 shows as "25 °C".
  return QString::number(int(cfm.Temperature)) + QLatin1Char(' ') + QChar(0xB0) + QLatin1Char('C');
}

// 255 gives "255 / 0xff".
QString SerialPairText(std::uint32_t serial) { return QString::asprintf("%u / 0x%x", serial, serial); }

std::optional<std::uint32_t> ParseSerialNo(const QString& text) {
  bool ok = false;
  // Base 0 follows C prefixes: "0x1F" gives 31 and "017" gives 15; surrounding blanks are trimmed
  // first.
  const uint value = text.trimmed().toUInt(&ok, 0);
  if (!ok) return std::nullopt;
  return value;
}

std::optional<std::array<QString, 4>> DebugInfoLines(std::uint8_t infoType, const FreqCntGetInfoCfmType& cfm) {
  const unsigned i0 = cfm.Info0, i1 = cfm.Info1, i2 = cfm.Info2;
  // Info3 is widened to double because "%f" expects a double.
  const double i3 = cfm.Info3;
  switch (infoType) {
    case 0:
      return std::array<QString, 4>{QString::asprintf("ADC6: 0x%x", i0), QString::asprintf("ADC7: 0x%x", i1),
                                    QString::asprintf("Dac trigger lvl: %d mV", int(i2)),
                                    QString::asprintf("Input lvl: %01.2f mV", i3)};
    case 1:
      return std::array<QString, 4>{QString::asprintf("ADC temp: 0x%x", i0),
                                    QString::asprintf("Input trigger lvl: %d mV", int(i1)),
                                    QString::asprintf("Tf temp offset: %d", int(i2)),
                                    QString::asprintf("Tf temp gain: %f", i3)};
    default:
      return std::nullopt;
  }
}

QString UserDataCellText(int mode, std::uint8_t byte) {
  switch (mode) {
    // The byte 65 shows as "0x41", "65" or "A" in the three modes.
    case 0: return QString::asprintf("0x%02x", byte);
    case 1: return QString::asprintf("%d", byte);
    // A zero byte has no character to show (a C "%c" would end the text).
    case 2: return byte ? QString(QChar(byte)) : QString();
    default: return {};
  }
}

QString UserDataErasedText(int mode) {
  // The erased byte 0xFF in every mode, so a Write after a Fill erases in
  // ASCII mode as well: Latin-1 0xFF is the character y with diaeresis.
  return UserDataCellText(mode, 0xFF);
}

std::optional<std::uint8_t> UserDataCellValue(int mode, const QString& text) {
  // An empty cell is skipped.
  if (text.isEmpty()) return std::nullopt;
  bool ok = false;
  ushort value = 0;
  switch (mode) {
    case 1:
      value = text.toUShort(&ok, 10);
      break;
    case 0: {
      QString digits = text.trimmed();
      // The "0x" prefix is optional in either case, so "ff" and "0xFF" both give 255.
      if (digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) digits = digits.mid(2);
      value = digits.isEmpty() ? 0 : digits.toUShort(&ok, 16);
      break;
    }
    case 2:
      // Only the first character counts; a character above Latin-1 has no Latin-1 form and gives
      // 0.
      return static_cast<std::uint8_t>(text.at(0).toLatin1());
    default:
      return std::nullopt;
  }
  if (!ok) return std::nullopt;
  // The value is cut to its low byte, so "0x1FF" writes 0xFF.
  return static_cast<std::uint8_t>(value & 0xFF);
}

MervoPasswordType PasswordBytes(const QString& text) {
  // Zero-initialised, so a shorter password is padded with zero bytes.
  MervoPasswordType pw{};
  // left(8) caps the length; toLatin1 turns characters outside Latin-1 into '?'.
  const QByteArray bytes = text.left(8).toLatin1();
  std::memcpy(pw.Password, bytes.constData(), static_cast<std::size_t>(bytes.size()));
  return pw;
}

}  // namespace pellow
