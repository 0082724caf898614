/* The counter library's callback types and configuration words, shared by
   the library and the programs that use it. The mails themselves are in
   FreqCntMails.h. Calls are plain C calls (the Windows calling convention of
   the original interface has no counterpart here). */
#ifndef FREQCNT_TYPES_H
#define FREQCNT_TYPES_H

#include <stdint.h>

#include "FreqCntMails.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Per-instance configuration bits; 0 when an instance is created. Other
   bits are stored and returned and do nothing. */
typedef uint32_t FreqCntConfigType;
enum {
  FREQCNT_CFG_TRAFFIC_LOG_FILE = 0x01,        /* TrafficLogFile: every mail to DbgTrafficLog.txt */
  FREQCNT_CFG_LOG_MAILS = 0x02,               /* LogMails: every mail to the log handler */
  FREQCNT_CFG_QUEUE_UNHANDLED_MAILS = 0x04,   /* QueueUnhandledMails */
  FREQCNT_CFG_BREAK_ON_TIMEOUT = 0x08,        /* BreakOnTimeout: only with a debugger attached */
  FREQCNT_CFG_TIMEOUT_IS_ERROR = 0x10         /* TimeoutIsError: error 3 on a wait's time-out */
};

/* Library-wide debug word; nothing reads it. */
typedef uint32_t FreqCntDbgCfgType;

/* Mail handler: on the instance's receive thread; the mail is the library's
   copy, valid only during the call. */
typedef void (*FreqCntMailHandlerType)(uint8_t instNo, const FreqCntMailType* mail, uint16_t length);
/* Log handler: on the receive thread for received mails, on the sending
   thread for sent ones. The text is valid only during the call. */
typedef void (*FreqCntLogHandlerType)(uint8_t instNo, uint8_t level, const char* text, uint32_t color);
/* Error handlers: on the thread of the operation that failed. */
typedef void (*FreqCntErrorHandlerType)(uint8_t instNo, uint8_t errNo, const char* instName, const char* function,
                                        const char* file, uint32_t line, const char* text);
typedef void (*FreqCntDefaultErrorHandlerType)(uint8_t errNo, const char* function, const char* file,
                                               uint32_t line, const char* text);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
