// An instance's logs (log handler, traffic log file) and error reports.
// Threads: the sending thread or the receive thread; handlers are called
// with no instance lock held. TrafficLogLock keeps one instance's lines
// whole; the file is opened and closed for every line.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "DllCore.h"
#include "DllInst.h"
#include "Files.h"
#include "MessageBox.h"

namespace {

constexpr std::size_t kLogTextSize = 2000;
constexpr std::size_t kTrafficLineSize = 1000;
constexpr std::size_t kErrorTextSize = 1000;
// The fatal report must hold the instance name, function, file and text, each up to its own
// buffer, so it gets the largest buffer.
constexpr std::size_t kFatalTextSize = 20000;
constexpr const char* kTrafficLogFile = "DbgTrafficLog.txt";
constexpr std::uint8_t kMailLogLevel = 3;

// Appends to a bounded line; what does not fit is cut.
void Append(std::string& line, const char* text) {
  // A line is capped at kTrafficLineSize − 1 = 999 characters, so with the newline added later it
  // never exceeds 1000. For example, a 995-character line gets only 4 characters of "abcdefg".
  if (line.size() >= kTrafficLineSize - 1) return;
  line.append(text, 0, kTrafficLineSize - 1 - line.size());
}

// The bytes of a set-access-mode request that hold the password.
bool IsPasswordByte(std::uint16_t primitive, std::size_t index) {
  // Bytes 4 through 11, eight in all, are masked in the traffic log. The other bytes of that
  // primitive, and every byte of other primitives, are written as they are.
  return primitive == FREQCNT_SET_ACCESS_MODE_REQ && index >= 4 && index <= 11;
}

}  // namespace

CDllInst::LogView CDllInst::ViewForLogs() {
  LockGuard g(&InstLock);
  // The snapshot lets the logs run with no lock held, while the handlers may be reinstalled
  // meanwhile.
  return {Configuration, LogHandlerFunc, MailTextFunc, PrimitiveNameFunc};
}

void CDllInst::LogBoth(const LogView& v, const CPtr<CFreqCntMail>& mail) {
  if (v.Configuration & FREQCNT_CFG_LOG_MAILS) LogMailWith(v, mail);
  if (v.Configuration & FREQCNT_CFG_TRAFFIC_LOG_FILE) LogTrafficWith(v, mail);
}

void CDllInst::Log(std::uint8_t level, std::uint32_t color, const char* format, ...) {
  // Without a log handler, nothing is formatted at all.
  const FreqCntLogHandlerType handler = ViewForLogs().LogHandler;
  if (!handler) return;
  char text[kLogTextSize];
  va_list ap;
  va_start(ap, format);
  // vsnprintf cuts the text at 1999 characters and always terminates it.
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  handler(InstNo, level, text, color);
}

void CDllInst::LogMail(const CPtr<CFreqCntMail>& mail) { LogMailWith(ViewForLogs(), mail); }

void CDllInst::LogTraffic(const CPtr<CFreqCntMail>& mail) { LogTrafficWith(ViewForLogs(), mail); }

void CDllInst::LogMailWith(const LogView& v, const CPtr<CFreqCntMail>& mail) {
  // With no log handler the mail log is skipped, even when FREQCNT_CFG_LOG_MAILS is set.
  if (!v.LogHandler || mail.IsNull()) return;
  const std::uint16_t primitive = mail->GetLength() >= 2 ? mail->GetPrimitive() : 0;
  const bool in = mail->IsIncoming() != 0;
  char text[kLogTextSize];
  if (v.MailText) {
    std::uint32_t color = 0;
    std::string t = v.MailText(InstNo, mail, &color);
    // The decoder's text is cut to 1999 characters, the same bound as the formatted lines.
    if (t.size() >= kLogTextSize) t.resize(kLogTextSize - 1);
    // Passed as it is: a text made from the instrument's bytes is never a format.
    v.LogHandler(InstNo, kMailLogLevel, t.c_str(), color);
    return;
  }
  if (v.PrimitiveName) {
    const std::string name = v.PrimitiveName(InstNo, primitive);
    std::snprintf(text, sizeof text, in ? "Mail in:  %s, Pid=0x%x, Dest=0x%x" : "Mail out: %s, Pid=0x%x, Dest=0x%x",
                  name.c_str(), unsigned(Pid), unsigned(mail->GetTaskId()));
  } else {
    std::snprintf(text, sizeof text,
                  in ? "Mail in:  Primitive=0x%x, Pid=0x%x, Dest=0x%x" : "Mail out: Primitive=0x%x, Pid=0x%x, Dest=0x%x",
                  unsigned(primitive), unsigned(Pid), unsigned(mail->GetTaskId()));
  }
  v.LogHandler(InstNo, kMailLogLevel, text, 0);
}

void CDllInst::LogTrafficWith(const LogView& v, const CPtr<CFreqCntMail>& mail) {
  if (mail.IsNull()) return;
  const std::uint16_t primitive = mail->GetLength() >= 2 ? mail->GetPrimitive() : 0;
  const bool in = mail->IsIncoming() != 0;
  std::string line;
  char buf[kTrafficLineSize];
  // The decoder's text replaces the header. The data bytes below are still appended directly after
  // it.
  if (v.MailText) {
    std::uint32_t color = 0;
    Append(line, v.MailText(InstNo, mail, &color).c_str());
  } else if (v.PrimitiveName) {
    const std::string name = v.PrimitiveName(InstNo, primitive);
    std::snprintf(buf, sizeof buf,
                  in ? "Mail in:  %s, Pid=0x%x, Tid=0x%x, Data: " : "Mail out: %s, Pid=0x%x, Tid=0x%x, Data: ",
                  name.c_str(), unsigned(Pid), unsigned(mail->GetTaskId()));
    Append(line, buf);
  } else {
    std::snprintf(buf, sizeof buf,
                  in ? "Mail in:  Primitive=0x%x, Pid=0x%x, Dest=0x%x" : "Mail out: Primitive=0x%x, Pid=0x%x, Dest=0x%x",
                  unsigned(primitive), unsigned(Pid), unsigned(mail->GetTaskId()));
    Append(line, buf);
  }
  // Byte listing starts at index 2, after the primitive. A mail of 2 bytes or fewer shows "none".
  if (mail->GetLength() <= 2) {
    Append(line, "none");
  } else {
    for (std::size_t i = 2; i < mail->GetLength(); ++i) {
      if (IsPasswordByte(primitive, i)) {
        Append(line, " **,");
      } else {
        std::snprintf(buf, sizeof buf, " %02X,", unsigned(mail->GetData()[i]));
        Append(line, buf);
      }
    }
  }
  line += '\n';
  // Only the file append is serialised: the line is built beforehand with no lock, so concurrent
  // mails of one instance never interleave within a line.
  LockGuard g(&TrafficLogLock);
  // A file that cannot be opened loses the line; the mail goes on all the same.
  // The lines hold every mail's bytes: a new file is for its user alone;
  // one the user opened to others keeps its mode.
  const int fd = plat::appendFileNoFollow(kTrafficLogFile, plat::kPacketLogMode);
  if (fd >= 0) {
    plat::writeAll(fd, line.data(), line.size());
    plat::closeFile(fd);
  }
}

void CDllInst::ReportError(std::uint8_t errNo, const char* function, const char* file, std::uint32_t line,
                           const char* format, ...) {
  char text[kErrorTextSize];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  ReportText(errNo, function, file, line, text);
}

bool CDllInst::ToErrorHandler(std::uint8_t errNo, const char* function, const char* file, std::uint32_t line,
                              const char* text, std::string* name) {
  // The handler and the name are read together under the lock, so both belong to the same moment.
  // The handler then runs unlocked.
  LockGuard g(&InstLock);
  const FreqCntErrorHandlerType handler = ErrorHandlerFunc;
  *name = GetName();
  g.Unlock();
  if (!handler) return false;
  handler(InstNo, errNo, name->c_str(), function, file, line, text);
  return true;
}

void CDllInst::ReportToHandlers(std::uint8_t errNo, const char* function, const char* file, std::uint32_t line,
                                const char* text) {
  std::string name;
  // Unlike ReportText, this path falls back to the default handler, and with none it reports
  // nowhere.
  if (ToErrorHandler(errNo, function, file, line, text, &name)) return;
  if (const FreqCntDefaultErrorHandlerType fallback = DllInstFactory.GetDefaultErrorHandler())
    fallback(errNo, function, file, line, text);
}

void CDllInst::ReportText(std::uint8_t errNo, const char* function, const char* file, std::uint32_t line,
                          const char* text) {
  std::string name;
  // With no instance handler this goes straight to the fatal box. The default error handler is not
  // consulted here, unlike in ReportToHandlers and DllCoreReportError.
  if (ToErrorHandler(errNo, function, file, line, text, &name)) return;
  std::string box(kFatalTextSize, '\0');
  std::snprintf(box.data(), box.size(),
                "An error occurred but no errorhandler was installed!\n\nInstance: %s\nFunction: %s\nFile: %s\nLine: "
                "%d\nErrorNo: 0x%X\nError:\n\n\t%s\n\n",
                name.c_str(), function, file, static_cast<int>(line), unsigned(errNo), text);
  FatalErrorBox("Mervo DLL fatal error", box.c_str());
}
