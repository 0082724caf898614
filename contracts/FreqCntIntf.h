/* The counter library's interface management, decoding and firmware
   exports. Every call that takes an instance number reports a number that
   no instance bears as error 3 ": unknown instance number!" through the
   default error handler (without one: a message box and the end of the
   process with exit code 1) and then returns 0, null or nothing. The
   interface test calls are declared in Tachyra.h. */
#ifndef FREQCNT_INTF_H
#define FREQCNT_INTF_H

#include <stdint.h>

#include "FreqCntMails.h"
#include "FreqCntTypes.h"

#include "TachyraExport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates an instance with its own port-server connection (starting the
   server named portSrvName when none answers; comPort 0: PC simulation, 255:
   the server's COM port, else that COM port at 38,400 baud) and maxWaitMs as
   the blocking calls' waiting time (0: no limit). *pInstNo gets its number
   (1 to 252), or 0 when all are taken. Result: 0 ready; 3 the instrument
   answered no version request; 7 its firmware's version differs from the
   library's; 2 no number free. With maxWaitMs 0 the instrument is not asked
   and the result is 0. */
TACHYRA_API uint8_t FreqCntIntf_Init(uint8_t* pInstNo, const char* instName, const char* portSrvName,
                                     uint32_t comPort, uint32_t maxWaitMs);
/* 1 deleted; 0 unknown number (reported) or the instance is in use.
   stopServer: stop the port server at unload when at most one connection
   is left. */
TACHYRA_API uint8_t FreqCntIntf_DeleteInstance(uint8_t inst, uint8_t stopServer);
TACHYRA_API void FreqCntIntf_InstallMailHandler(uint8_t inst, FreqCntMailHandlerType fn, uint16_t primitive);
TACHYRA_API void FreqCntIntf_UninstallMailHandler(uint8_t inst, FreqCntMailHandlerType fn);
TACHYRA_API void FreqCntIntf_InstallLogHandler(uint8_t inst, FreqCntLogHandlerType fn);
TACHYRA_API void FreqCntIntf_InstallErrorHandler(uint8_t inst, FreqCntErrorHandlerType fn);
TACHYRA_API void FreqCntIntf_InstallDefaultErrorHandler(FreqCntDefaultErrorHandlerType fn);
/* The index-th queued mail (0 oldest), left queued; valid until it is
   removed. Null past the end. */
TACHYRA_API const FreqCntMailType* FreqCntIntf_ReadQueuedMail(uint8_t inst, uint16_t index);
TACHYRA_API void FreqCntIntf_RemoveQueuedMail(uint8_t inst, uint16_t index);
TACHYRA_API uint16_t FreqCntIntf_GetQueuedMailCount(uint8_t inst);
TACHYRA_API void FreqCntIntf_ClearMailQueue(uint8_t inst);
TACHYRA_API void FreqCntIntf_SetConfiguration(uint8_t inst, FreqCntConfigType cfg);
TACHYRA_API FreqCntConfigType FreqCntIntf_GetConfiguration(uint8_t inst);
TACHYRA_API void FreqCntIntf_SetDbgCfg(FreqCntDbgCfgType cfg);
/* Returns the previous waiting time. */
TACHYRA_API uint32_t FreqCntIntf_SetMaxWaitingTime(uint8_t inst, uint32_t ms);
/* 0x0110 */
TACHYRA_API uint16_t FreqCntIntf_GetDllVersion(void);
/* 0 (no report) when no instance has the number; else fills every output
   given (names with their zero: instName as long as the name given to Init,
   portSrvName up to 81 bytes) and returns 1. */
TACHYRA_API uint8_t FreqCntIntf_GetThisInstanceInfo(uint8_t inst, uint8_t* pid, char* instName, char* portSrvName,
                                                    uint32_t* comPort, uint32_t* baudRate, uint8_t* portSrvPid);
/* Enumerates the instances in the order of creation: restart non-zero
   starts from the first; 1 and the outputs filled, or 0 past the last. */
TACHYRA_API uint8_t FreqCntIntf_GetInstanceInfo(uint8_t restart, uint8_t* instNo, uint8_t* pid, char* instName,
                                                char* portSrvName, uint32_t* comPort, uint32_t* baudRate,
                                                uint8_t* portSrvPid);
/* 1 when the target answers the connection check within timeoutMs. */
TACHYRA_API uint8_t FreqCntIntf_CheckConnection(uint8_t inst, uint16_t timeoutMs);
/* Test reports: error 0 of the instance / without an instance. */
TACHYRA_API void FreqCntIntf_DbgMakeError(uint8_t inst);
TACHYRA_API void FreqCntIntf_DbgMakeErrorDefault(void);

/* Decoding; no lock, any thread. text receives the primitive's name (room
   for 34 bytes), the status's name (25 bytes) or the mail's text (400
   bytes); the first two return text. */
TACHYRA_API char* FreqCntIntf_DecodePrimitive(uint16_t primitive, char* text);
TACHYRA_API char* FreqCntIntf_DecodeErrorCode(uint8_t code, char* text);
TACHYRA_API void FreqCntIntf_DecodeMail(const FreqCntMailType* mail, char* text, uint32_t* color);

/* Firmware: 1 when a firmware file newer than the installed version lies in
   the installation directory (*pCurVer installed, *pAvailVer newest
   found). StartFwu runs the update and ends the process (exit code 0 after
   a good run, else 1); it returns only when the update cannot start. */
TACHYRA_API uint8_t FreqCntIntf_CheckFwu(uint8_t inst, uint16_t* pCurVer, uint16_t* pAvailVer);
TACHYRA_API void FreqCntIntf_StartFwu(uint8_t inst, const char* arg);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
