// One counter instance: its connection, handlers, queue of unhandled mails,
// wait slot for blocking calls, configuration, logs and error reports.
// Threads: callers' threads (the exported calls, serialised by ApiLock) and
// the instance's receive thread. InstLock guards the handler table, the
// queue, the outgoing slot, the configuration, the handler fields and the
// wait slot. No callback (mail, log or error handler) and no send runs with
// InstLock held, so a callback may call exported functions without a lock
// order against the receive thread.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <utility>

#include "Base.h"
#include "FreqCntTypes.h"
#include "Mail.h"
#include "NamedObjects.h"
#include "PortSrvInst.h"

// Decoder functions an instance's logs use (installed by FreqCntIntf_Init).
using MailTextFuncType = std::string (*)(std::uint8_t instNo, const CPtr<CFreqCntMail>& mail, std::uint32_t* color);
using PrimitiveNameFuncType = std::string (*)(std::uint8_t instNo, std::uint16_t primitive);

inline constexpr std::uint16_t kDllVersion = 0x0110;

class CDllInst : public CBase {
 public:
  CDllInst(std::uint8_t instNo, CPtr<CPortSrvInst> portSrv);
  ~CDllInst();

  void SetName(const char* name);
  std::string GetInstName();
  std::uint8_t GetInstNo() const { return InstNo; }
  std::uint8_t GetPid() const { return Pid; }
  CPtr<CPortSrvInst> GetPortSrvInst() const { return PortSrv; }
  static std::uint16_t GetDllVersion() { return kDllVersion; }

  void SetConfiguration(FreqCntConfigType cfg);
  FreqCntConfigType GetConfiguration();
  // Returns the previous value.
  std::uint32_t SetMaxWaitingTime(std::uint32_t ms);

  void InstallMailHandler(FreqCntMailHandlerType handler, std::uint16_t primitive);
  void UninstallMailHandler(FreqCntMailHandlerType handler);
  void InstallLogHandler(FreqCntLogHandlerType handler);
  void InstallErrorHandler(FreqCntErrorHandlerType handler);
  void InstallMailTextFunc(MailTextFuncType fn);
  void InstallPrimitiveNameFunc(PrimitiveNameFuncType fn);

  // The index-th queued mail (0 = oldest), which stays queued; null when the
  // queue is shorter.
  CPtr<CFreqCntMail> ReadQueuedMail(std::uint16_t index);
  void RemoveQueuedMail(std::uint16_t index);
  std::uint16_t GetQueuedMailCount();
  void ClearMailQueue();

  void GetInstanceInfo(std::uint8_t* instNo, std::uint8_t* pid, char* name, char* portSrvName,
                       std::uint32_t* comPort, std::uint32_t* baudRate, std::uint8_t* portSrvPid);
  bool CheckConnection(std::uint16_t timeoutMs);

  // The zeroed buffer of a new outgoing mail; the caller fills it and calls
  // SendMail.
  std::uint8_t* AllocMail(std::uint8_t taskId, std::uint16_t length);
  void SendMail();
  // The receive path; on the connection's receive thread, through the
  // factory. Byte 2 of the mail already holds InstNo.
  void OnMailReceived(const std::uint8_t* mail, std::uint16_t length, std::uint8_t taskId);

  // Wait slot of the blocking calls.
  void SetExpectedPrimitive(std::uint16_t primitive);
  // True unless the wait timed out. The slot holds a confirm afterwards in
  // every case: the one received, or the time-out confirm.
  bool WaitForIncomingMail();
  // The end of a wait with the event's result: a confirm stored after the
  // wait ran out but before the slot is locked is kept; otherwise a time-out
  // or a failed wait leaves the time-out confirm in the slot. Tests drive it
  // with each result.
  bool SettleWait(plat::WaitResult r);
  // A copy of the slot as a received mail (capacity 73), and the slot
  // cleared.
  CPtr<CFreqCntMail> TakeRxMail();
  void ClearRxMail();

  // Logs and error reports.
  void Log(std::uint8_t level, std::uint32_t color, const char* format, ...) __attribute__((format(printf, 4, 5)));
  void LogMail(const CPtr<CFreqCntMail>& mail);
  void LogTraffic(const CPtr<CFreqCntMail>& mail);
  void ReportError(std::uint8_t errNo, const char* function, const char* file, std::uint32_t line,
                   const char* format, ...) __attribute__((format(printf, 6, 7)));

  // Working values of the firmware version check.
  std::uint16_t CurVersion = 0;
  std::uint16_t DllVersion = 0;
  std::uint16_t FwVersion = 0;

 private:
  // What the logs of one mail need, read under InstLock and used after it.
  struct LogView {
    FreqCntConfigType Configuration;
    FreqCntLogHandlerType LogHandler;
    MailTextFuncType MailText;
    PrimitiveNameFuncType PrimitiveName;
  };
  LogView ViewForLogs();
  void LogMailWith(const LogView& v, const CPtr<CFreqCntMail>& mail);
  void LogTrafficWith(const LogView& v, const CPtr<CFreqCntMail>& mail);
  void LogBoth(const LogView& v, const CPtr<CFreqCntMail>& mail);
  void ReportText(std::uint8_t errNo, const char* function, const char* file, std::uint32_t line, const char* text);
  // To the instance's error handler, when one is installed (whether it
  // was); the instance's name for the caller's own report.
  bool ToErrorHandler(std::uint8_t errNo, const char* function, const char* file, std::uint32_t line,
                      const char* text, std::string* name);
  // To the instance's error handler, else the default one, else nowhere:
  // for what a supervision tick meets, which must never end the process.
  void ReportToHandlers(std::uint8_t errNo, const char* function, const char* file, std::uint32_t line,
                        const char* text);

  FreqCntConfigType Configuration = 0;
  std::uint8_t InstNo;
  std::uint8_t Pid;
  CPtr<CPortSrvInst> PortSrv;
  std::uint8_t Waiting = 0;
  plat::Event MailEvent;
  std::uint16_t ExpectedPrimitive = 0;
  std::uint8_t RxBuf[FREQCNT_MAIL_SIZE] = {};
  std::uint16_t RxLength = 0;
  std::uint8_t RxTaskId = 0;
  std::list<CPtr<CFreqCntMail>> UnhandledMailQueue;
  CPtr<CFreqCntMail> OutMail;
  std::deque<std::pair<std::uint16_t, FreqCntMailHandlerType>> MailHandlers;
  FreqCntLogHandlerType LogHandlerFunc = nullptr;
  FreqCntErrorHandlerType ErrorHandlerFunc = nullptr;
  MailTextFuncType MailTextFunc = nullptr;
  PrimitiveNameFuncType PrimitiveNameFunc = nullptr;
  std::uint32_t MaxWaitingTime = 0;
  CCriticalSection InstLock;
  CCriticalSection TrafficLogLock;
  std::atomic<std::uint8_t> Valid{0};
};
