// The library's core as its exported calls see it: the instance factory
// (numbering, look-up, deletion, enumeration, routing of received mails),
// the glue through which requests reach an instance, the blocking mail
// handler, the global API lock and the report of errors that belong to no
// instance. The library-wide objects are built when the library loads and
// torn down when it unloads (DllCore.cpp).
// Threads: any. Lock order: ApiLock, then FactoryLock, then InstLock, then
// TrafficLogLock. FactoryLock is never held while an instance handles a
// mail, while a connection is made, or while an error is reported.
#pragma once

#include <chrono>
#include <cstdint>

#include "Base.h"
#include "DllInst.h"
#include "FreqCntTypes.h"
#include "Mail.h"
#include "PortSrvInst.h"

// The global lock of the exported calls: re-entrant, outermost, never taken
// by a receive thread. Ready from load on; never destroyed.
CCriticalSection& ApiLock();

class CDllInstFactory {
 public:
  // The number of the new instance, or 0 when all 252 are taken. The
  // connection is made outside FactoryLock: routing of received mails goes
  // on meanwhile, and two creations at once never get the same number.
  std::uint8_t CreateInst(const char* portSrvName, std::uint32_t comPort, std::uint32_t baudRate);
  std::uint8_t GetFreeInstNo();
  // Null, after reporting error 3, when no instance bears the number.
  CPtr<CDllInst> GetInst(std::uint8_t instNo);
  // Null without a report.
  CPtr<CDllInst> FindInst(std::uint8_t instNo);
  bool InstExists(std::uint8_t instNo);
  // 1 deleted; 0 in use (no report) or unknown (error 3).
  std::uint8_t DeleteInst(std::uint8_t instNo, std::uint8_t stopServer);
  std::uint8_t GetInstanceInfo(std::uint8_t restart, std::uint8_t* instNo, std::uint8_t* pid, char* name,
                               char* portSrvName, std::uint32_t* comPort, std::uint32_t* baudRate,
                               std::uint8_t* portSrvPid);
  // Routing: on the receive thread of the connection that got the mail.
  static void MailReceived(std::uint8_t* mail, std::uint16_t length, std::uint8_t taskId);
  // Deliveries ended so far; WaitForDelivery waits until one more than
  // `seen` has ended (its reference to the instance is gone), or the
  // deadline. Any thread.
  static std::uint64_t Deliveries();
  // Whether the calling thread is delivering a mail of that instance, that
  // is, runs one of its mail handlers.
  static bool DeliveringOnThisThread(std::uint8_t instNo);
  static bool WaitForDelivery(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);
  // Ends the receive thread of every connection, waiting for a delivery
  // under way; instances and connections stay (sends still leave, nothing
  // is received any more). Runs at the process's end (see DllCore.cpp) and
  // in tests that must not leave a thread behind. Not under FactoryLock.
  void StopReceiving();
  CPtr<CPortSrvInst> CreatePortSrvInst(MailReceivedFuncType rx, const char* portSrvName, std::uint32_t comPort,
                                       std::uint32_t baudRate, std::uint8_t pid, std::uint8_t instNo);
  FreqCntDefaultErrorHandlerType GetDefaultErrorHandler();
  void SetDefaultErrorHandler(FreqCntDefaultErrorHandlerType handler);
};

extern CDllInstFactory DllInstFactory;

// Glue of the request functions: the zeroed buffer of a new outgoing mail of
// the instance (null when no instance bears the number), and its sending
// with the connection's program id in byte 2.
std::uint8_t* DllCoreAllocMail(std::uint8_t instNo, std::uint8_t taskId, std::uint16_t length);
void DllCoreSendMail(std::uint8_t instNo, std::uint8_t* mail);

// An error that belongs to no instance: the default error handler, or the
// fatal message box and the end of the process with exit code 1.
void DllCoreReportError(std::uint8_t errNo, const char* function, const char* file, std::uint32_t line,
                        const char* text);

// Arms the instance's wait slot for a confirm before the request leaves, and
// waits for it. Wait gives the confirm as received, or the time-out confirm
// (status MERVO_ERR_TIMEOUT); null only when no instance bears the number
// (error 3 has been reported).
class CBlockingMailHdl {
 public:
  CBlockingMailHdl(std::uint8_t instNo, std::uint16_t expectedPrimitive);
  CPtr<CFreqCntMail> Wait();

 private:
  std::uint8_t InstNo;
};
