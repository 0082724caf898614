/* Exported C interface of the client library (both builds). Plain C89:
   C comments, no declarations a C89 compiler refuses. */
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
   them itself) with VornWaitForEvent, VornWaitForEvents and VornResetEvent
   below; the library never resets them. */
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

/* Appends one message of Size bytes to the connection's send buffer:
   VORN_ERROR_SUCCESS, VORN_ERROR_NO_DATA when both send buffers are with
   the server (nothing appended; wait for DlFreeSpaceEvent and keep reading
   meanwhile), VORN_ERROR_BROKEN_CONNECTION when the server has stopped or
   ended. A message reaches the server at once only while the server holds
   no buffer of this connection; otherwise it waits in the buffer being
   filled until that buffer is full, the next send finds the server free,
   or VornSendPendingPacketsToServer hands it over. A program that sends
   and then only waits for answers calls VornSendPendingPacketsToServer
   after its last send, and again whenever DlFreeSpaceEvent is set while
   it waits. Size 0 sends a record of its length word alone. Messages
   larger than the server takes (65,536 bytes) are refused with
   VORN_ERROR_UNSPECIFIED and nothing is appended.
   One change is made to the copy in the send buffer: a message of 5 bytes
   or more whose primitive (bytes 2-3, little-endian) is one of the target
   requests 0xF031, 0xF034, 0xF062, 0xF064, 0xF066, 0xF068, 0xF0B5, 0xF0E0,
   0xF0E2, 0xF0E4, 0xF0E6, 0xF0F0, 0xF0F2, 0xF11B or 0xF11D and whose byte 4
   is 0 gets this connection's program id in byte 4, so the target knows
   whom to answer. Shorter messages, other primitives and a non-zero byte 4
   go as they are; the caller's Msg is never changed. */
CORVANE_API VornErrorType VornSendPacketToServer(VornClientType* Client, const VornLumoMessageType* Msg,
                                                 uint32_t Size);
/* Hands the partly filled send buffer to the server: VORN_ERROR_SUCCESS,
   VORN_ERROR_NO_DATA when nothing waits or the server still holds a
   buffer (call it again when DlFreeSpaceEvent is set). */
CORVANE_API VornErrorType VornSendPendingPacketsToServer(VornClientType* Client);
/* Takes one message: VORN_ERROR_SUCCESS with its size, VORN_ERROR_NO_DATA
   when none is there. Msg must have room for a whole VornLumoMessageType.
   Sends and reads ask at most four times a second whether the server
   still lives: after it was stopped or killed they answer
   VORN_ERROR_BROKEN_CONNECTION. */
CORVANE_API VornErrorType VornGetPacketFromServer(VornClientType* Client, VornLumoMessageType* Msg,
                                                  uint32_t* Size);

/* Control requests. To a server that has ended they answer
   VORN_ERROR_BROKEN_CONNECTION at once; one that waits for its answer looks
   every tenth of a second whether the server still lives, and answers the
   same once it has ended (a stopping server answers nothing more). */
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
   selects, and returns once its shared memory is ready (at most 3 s). An
   empty ShmName starts nothing and answers 12 at once. */
CORVANE_API VornErrorType VornStartServer(const char* ExePath, const char* ShmName, VornStartFlagsType Flags);

/* Timeout of the waits below that never runs out. */
#define VORN_WAIT_INFINITE 0xFFFFFFFFu

/* Waits up to Timeout ms until Event, one of Client's two handles
   (UlDataInEvent or DlFreeSpaceEvent), is set. An event stays set until
   VornResetEvent, so a reader resets UlDataInEvent, reads until
   VORN_ERROR_NO_DATA, and only then waits. Gives VORN_ERROR_SUCCESS when
   set, VORN_ERROR_NO_DATA when the time ran out, VORN_ERROR_BROKEN_CONNECTION
   when the server has ended (asked at least four times a second) and
   VORN_ERROR_UNSPECIFIED for any other handle. */
CORVANE_API VornErrorType VornWaitForEvent(VornClientType* Client, void* Event, uint32_t Timeout);
/* Clears Event, one of Client's two handles. */
CORVANE_API VornErrorType VornResetEvent(VornClientType* Client, void* Event);

/* Bits of VornWaitForEvents' mask: one per handle of the connection. */
#define VORN_EVENT_DATA_IN 0x1u    /* UlDataInEvent */
#define VORN_EVENT_FREE_SPACE 0x2u /* DlFreeSpaceEvent */

/* Waits up to Timeout ms until one of the handles that *Mask names is set,
   and writes into *Mask the named ones that are set (0 when none).
   Answers as VornWaitForEvent; a mask of no or unknown bits gives
   VORN_ERROR_UNSPECIFIED. A program that waits for room to send waits for
   both, and reads whatever comes in meanwhile: programs that send to each
   other and wait only for room stall one another. */
CORVANE_API VornErrorType VornWaitForEvents(VornClientType* Client, uint32_t* Mask, uint32_t Timeout);

/* Target requests: each sends its request, waits up to Timeout ms for the
   confirm (Timeout 0: returns right after sending) and checks its echoed
   fields. One such call (or text call below) runs at a time per process;
   the others wait for it. While one waits it takes every message of its
   connection. */
CORVANE_API VornErrorType VornSendPacketToServerAndWait(VornClientType* Client, uint32_t Timeout,
                                                        const VornLumoMessageType* Tx, uint32_t TxSize,
                                                        uint16_t Primitive, VornLumoMessageType* Rx,
                                                        uint32_t* RxSize);
CORVANE_API VornErrorType VornTestTargetConnection(VornClientType* Client, uint32_t Timeout);
CORVANE_API VornErrorType VornGetLumoVersion(VornClientType* Client, uint32_t Timeout, uint32_t* Version);
/* *Length: in, room in Text; out, the confirm's text length. */
CORVANE_API VornErrorType VornGetSwBuildInfo(VornClientType* Client, uint32_t Timeout, uint32_t* Value1,
                                             uint16_t* Value2, uint32_t* Value3, uint32_t* Value4, uint8_t* Length,
                                             char* Text);
CORVANE_API VornErrorType VornMemoryRead(VornClientType* Client, uint32_t Timeout, uint16_t Area, uint32_t Address,
                                         uint16_t Length, uint8_t* Data);
/* A Length that would not fit the message record gives VORN_ERROR_UNSPECIFIED. */
CORVANE_API VornErrorType VornMemoryWrite(VornClientType* Client, uint32_t Timeout, uint16_t Area, uint32_t Address,
                                          uint16_t Length, const uint8_t* Data);
CORVANE_API VornErrorType VornMemorySet(VornClientType* Client, uint32_t Timeout, uint16_t Area, uint32_t Address,
                                        uint32_t Count, uint8_t Value);
CORVANE_API VornErrorType VornMemorySetDefault(VornClientType* Client, uint32_t Timeout, uint16_t Area,
                                               uint32_t Address);
CORVANE_API VornErrorType VornRamRead(VornClientType* Client, uint32_t Timeout, uint32_t Address, uint8_t Length,
                                      uint8_t* Data);
/* No confirm: returns the send's result. */
CORVANE_API VornErrorType VornRamWrite(VornClientType* Client, uint32_t Address, uint8_t Length, const uint8_t* Data);
CORVANE_API VornErrorType VornRamSet(VornClientType* Client, uint32_t Timeout, uint32_t Address, uint32_t Count,
                                     uint8_t Value);
CORVANE_API VornErrorType VornNvsRead(VornClientType* Client, uint32_t Timeout, uint16_t Address, uint8_t Length,
                                      uint8_t* Data);
CORVANE_API VornErrorType VornNvsWrite(VornClientType* Client, uint32_t Timeout, uint16_t Address, uint8_t Length,
                                       const uint8_t* Data);
CORVANE_API VornErrorType VornNvsSetDefault(VornClientType* Client, uint32_t Timeout);

/* Messages as hexadecimal text: the first token is the task id, every
   further token is appended with a width set by its length (1-2 characters:
   one byte, 3-4: two, more: four, little-endian). Texts of 1,024 characters
   or more give VORN_ERROR_NO_DATA. The query writes the answer as
   "TT PPPP BB BB ... " into Out and gives VORN_ERROR_OUT_OF_MEMORY when it
   does not fit OutSize bytes with its zero. */
CORVANE_API VornErrorType VornStrSendPacket(VornClientType* Client, char* Text);
CORVANE_API VornErrorType VornStrSendPacketQuery(VornClientType* Client, uint32_t Timeout, char* Text,
                                                 uint16_t Primitive, char* Out, uint32_t OutSize);

/* The export table: ELF has neither ordinals nor '@' in symbol names, so the
   32-bit build's decorated names ("_VornConnectLocal@12") and the ordinals
   live here, one row per export, generated from one list. */
typedef struct {
  uint32_t Ordinal;
  const char* PlainName;
  const char* DecoratedName; /* "_" name "@" bytes of the 32-bit parameters */
  void (*Function)(void);    /* cast to the export's own type before calling */
} CorvaneExportType;

/* All rows, ordinals 1 to *Count in order. */
CORVANE_API const CorvaneExportType* CorvaneExportTable(uint32_t* Count);
/* The row of an ordinal, or null. */
CORVANE_API const CorvaneExportType* CorvaneExportByOrdinal(uint32_t Ordinal);
/* The row whose plain or decorated name is Name, or null. */
CORVANE_API const CorvaneExportType* CorvaneExportByName(const char* Name);

#ifdef __cplusplus
}
#endif

#endif
