// Exported C interface of the client library (both builds).
#ifndef CORVANE_H
#define CORVANE_H

#include "VornTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(CORVANE_BUILD)
#define CORVANE_API __attribute__((visibility("default")))
#else
#define CORVANE_API
#endif

/* The caller sees the two event handles; it may wait on them (and resets
   them itself), the library never resets them. */
typedef struct {
  void* UlDataInEvent;     /* up-link data in: the server handed over a buffer */
  void* DlFreeSpaceEvent;  /* down-link free space: the server released a buffer */
  void* Private;
} VornClientType;

CORVANE_API VornClientType* VornConnectLocal(VornErrorType* Error, const char* ShmName,
                                             VornProgramIdType ProgramId);
CORVANE_API VornClientType* VornConnectLocalAutoPid(VornErrorType* Error, const char* ShmName,
                                                    VornProgramIdType* ProgramIdOut);
CORVANE_API void VornDisconnect(VornClientType* Client);

/* Messages larger than the server takes (65,536 bytes) or empty ones are
   refused with VORN_ERROR_UNSPECIFIED and nothing is appended. */
CORVANE_API VornErrorType VornSendPacketToServer(VornClientType* Client, const VornLumoMessageType* Msg,
                                                 uint32_t Size);
CORVANE_API VornErrorType VornSendPendingPacketsToServer(VornClientType* Client);
CORVANE_API VornErrorType VornGetPacketFromServer(VornClientType* Client, VornLumoMessageType* Msg,
                                                  uint32_t* Size);

CORVANE_API VornErrorType VornStopServer(VornClientType* Client);
CORVANE_API VornErrorType VornSetTransportLayer(VornClientType* Client, VornTlIdType TlId,
                                                const VornTlParametersType* TlParameters);
CORVANE_API VornErrorType VornGetTransportLayer(VornClientType* Client, VornTlIdType* TlId,
                                                VornTlParametersType* TlParameters);
CORVANE_API VornErrorType VornGetServerVersion(VornClientType* Client, VornVersionInfoType* Version);
CORVANE_API VornErrorType VornGetConnectionCount(VornClientType* Client, uint32_t* Count);
CORVANE_API VornErrorType VornGetClientDllVersion(VornVersionInfoType* Version);
CORVANE_API const char* VornGetErrorString(VornErrorType Error);
/* Starts the server program ExePath under ShmName with the options Flags
   selects, and returns once its shared memory is ready (at most 3 s). */
CORVANE_API VornErrorType VornStartServer(const char* ExePath, const char* ShmName, VornStartFlagsType Flags);

#ifdef __cplusplus
}
#endif

#endif
