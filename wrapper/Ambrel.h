/* Exports of the string wrapper for the VEE host program: one port-server
   connection per process through plain calls with integer and text
   arguments. Results are VornErrorType codes unless a text is returned.
   The caller-cleans-up convention of the host is the platform's own here. */
#ifndef AMBREL_H
#define AMBREL_H

#include "VornTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(AMBREL_BUILD)
#define AMBREL_API __attribute__((visibility("default")))
#else
#define AMBREL_API
#endif

/* Directory of the client library; empty: the VORN variable names the
   library itself. Paths of 1,024 characters or more are refused. */
AMBREL_API void VeeVornSetPath(char* Path);
AMBREL_API int VeeVornInit(char* ShmName);
AMBREL_API int VeeVornTerminate(void);
AMBREL_API const char* VeeVornGetVersion(void);
AMBREL_API const char* VeeVornGetClientDllVersion(void);
AMBREL_API const char* VeeVornGetServerVersion(void);
AMBREL_API int VeeVornTlClose(void);
AMBREL_API int VeeVornTlKestrel(void);
AMBREL_API int VeeVornTlHalyard(void);
AMBREL_API int VeeVornTlUart(int Port, int BaudRate);
AMBREL_API int VeeVornSetUartStopBits(int StopBits);
AMBREL_API int VeeVornSetUartParity(int Parity);
AMBREL_API int VeeVornSetUartRts(int Rts);
AMBREL_API int VeeVornSetUartCts(int Cts);
AMBREL_API int VeeVornSetUartPacketBased(int Enabled, int RetransmitTimeout, int RetransmitCount);
AMBREL_API int VeeVornSetUartWindowBased(int Enabled);
AMBREL_API int VeeVornSetUartSingleWire(int Enabled);
AMBREL_API int VeeVornSetCommandTimeout(int Timeout);
AMBREL_API int VeeVornSetCommandDelay(int Delay);
AMBREL_API int VeeVornFlushRx(void);
AMBREL_API int VeeVornTxStr(char* pTxStr);
AMBREL_API int VeeVornTxRxStrWait(char* pTxStr, char* pPrimitive, char** pRxStr);
AMBREL_API int VeeVornTxRxStr(char* pTxStr, char** pRxStr);

#ifdef __cplusplus
}
#endif

#endif
