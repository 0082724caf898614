// The texts Pellow shows for what the instrument and the library report,
// and the reading of its command line and of the user's input. Pure
// functions of their arguments: the window only puts the results in place.
// Threads: any.
#pragma once

#include <QString>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FreqCntMails.h"
#include "FreqCntRequests.h"

namespace pellow {

// Program version; the splash shows "0110", the title "Pellow (v0110)".
inline constexpr std::uint16_t kProgramVersion = 0x0110;
QString WindowTitle();
QString SplashVersionText();

// Command line: the value of the first argument after the program's name
// that begins with "-" + key, or else "/" + key (byte for byte). A rest of
// "=value" loses its "="; an empty rest takes the next argument ("" when
// none). nullopt when no argument matches.
std::optional<std::string> GetCmdLineOption(const std::vector<std::string>& args, const std::string& key);
// atoi of the value (leading blanks, a sign, digits up to the first other
// character; 0 without digits), cut to 8 bits.
std::uint8_t ComPortFromOption(const std::string& value);

// Frequency display of a frequency confirm or indication: the mail's bytes.
struct FrequencyView {
  enum Kind { Keep, Error, Show, TooShort } What;
  QString Text;  // with Show: "%d%s Hz"
};
FrequencyView FrequencyText(const std::uint8_t* mail, std::size_t length);

// The error pane's report, at most 999 characters.
QString ErrorReportText(std::uint8_t errNo, const char* file, std::uint32_t line, const char* text);

// A report of the default handler (one that belongs to no instance), in the
// words the library's own box has for it when no handler is installed; at
// most 9,999 characters.
QString DefaultErrorReportText(std::uint8_t errNo, const char* function, const char* file, std::uint32_t line,
                               const char* text);
// The one line of a start that found the stored port server name unusable
// (`problem`: why no server can bear it) and uses `used` instead.
QString StoredServerNameNote(const QString& stored, const std::string& problem, const QString& used);

// Start-up: whether a report of the library while it opened the instance
// says that no port server could be reached: the connection itself failed
// (the library loaded, connected, started the server), as opposed to the
// setting of the server's transport layer once connected.
bool ReportMeansNoPortServer(std::uint8_t errNo, const char* function, const char* text);
// The fatal box of a start without a port server; the library's reason,
// when known, follows the sentence.
QString NoPortServerText(const QString& reason);

const char* ErrorTypeName(std::uint32_t code);
const char* AccessModeTypeName(std::uint32_t mode);
QString AuthenticationWarningText(std::uint8_t accessMode);

// Info tab.
struct ManufacturerTexts {
  QString ProdDate, HwVersion, TestVersion, SysSerial;
};
ManufacturerTexts ManufacturerInfoTexts(const FreqCntGetManufacturerInfoCfmType& cfm);

// System tab.
QString FirmwareVersionText(std::uint8_t errorCode, std::uint16_t versionNo);
QString FirmwareNameText(const FreqCntGetVersionCfmType& cfm);
QString LinkDateText(const FreqCntGetFirmwareInfoCfmType& cfm);
QString FirmwareLabelText(const FreqCntGetFirmwareInfoCfmType& cfm);
QString DllVersionText(std::uint8_t versionErrorCode, std::uint16_t dllVersion);
QString TemperatureText(const FreqCntGetTemperatureCfmType& cfm);
QString SerialPairText(std::uint32_t serial);
// C conventions (0x hex, leading 0 octal); nullopt when it does not convert.
std::optional<std::uint32_t> ParseSerialNo(const QString& text);

// Test tab: the four debug-info lines of info type 0 or 1; nullopt else.
std::optional<std::array<QString, 4>> DebugInfoLines(std::uint8_t infoType, const FreqCntGetInfoCfmType& cfm);

// UserData tab; modes 0 hexadecimal, 1 decimal, 2 ASCII.
QString UserDataCellText(int mode, std::uint8_t byte);
QString UserDataErasedText(int mode);
// The byte a cell's text writes by the checked mode; nullopt: skip the cell.
std::optional<std::uint8_t> UserDataCellValue(int mode, const QString& text);

// Access-mode password: Latin-1 bytes of the text, zero-padded to 8.
MervoPasswordType PasswordBytes(const QString& text);

}  // namespace pellow
