// The shared memory of one port server: a header for control requests and
// ten channel areas, each with an up-link (server -> client) and a down-link
// (client -> server) double buffer. Everything a client could have written is
// untrusted by the server, and vice versa.
#ifndef VORN_SHM_H
#define VORN_SHM_H

#include "VornTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VORN_SHM_VERSION = 12,
  VORN_BUFFER_SIZE = 70000,
  VORN_SHM_SIZE = 2800560,
  VORN_SHM_HEADER_SIZE = 120,
  VORN_CHANNEL_SIZE = 280044,
  /* Largest down-link record the server takes (its packet buffer). */
  VORN_MAX_DOWNLINK_PACKET = 65536,
  /* Largest up-link record a client takes: the whole message record. */
  VORN_MAX_UPLINK_PACKET = 65537,
};

/* Request codes (header Command). */
enum {
  VORN_CMD_CONNECT = 1,
  VORN_CMD_DISCONNECT = 2,
  VORN_CMD_STOP_SERVER = 3,
  VORN_CMD_SET_TL = 4,
  VORN_CMD_GET_TL = 5,
  VORN_CMD_GET_VERSION = 6,
  VORN_CMD_GET_CONNECTION_COUNT = 7,
};

/* Status codes (header Status). */
enum {
  VORN_STATUS_OK = 0x1000,
  VORN_STATUS_REFUSED = 0x1001,
  VORN_STATUS_PENDING = 0x1002,
  VORN_STATUS_FAILED = 0x1003,
  VORN_STATUS_BUSY = 0x1004,
};

typedef struct {
  uint32_t ContentSize;  /* writer sets it on commit, reader clears it on release */
  uint8_t Data[VORN_BUFFER_SIZE];
} VornBufferType;

typedef struct {
  int32_t FreeBuffersCount;  /* both sides, interlocked only: 2 empty .. 0 both committed */
  uint32_t RdCount;          /* reader: buffers released; bit 0 picks the next to read */
  uint32_t WrCount;          /* writer: buffers committed; bit 0 picks the next to fill */
  VornBufferType Buffer1;
  VornBufferType Buffer2;
} VornDoubleBufferType;

typedef struct {
  VornDoubleBufferType UpLink;    /* server writes, client reads */
  VornDoubleBufferType DownLink;  /* client writes, server reads */
  uint32_t Active;                /* server: 1 while a client holds the channel */
} VornChannelType;

typedef struct {
  uint32_t Version;          /* server, written last at start */
  uint32_t RequestCounter;   /* client, interlocked increment per request */
  uint32_t Command;          /* client */
  uint32_t ProgramId;        /* client; server writes the assigned id */
  VornTlIdType TlId;         /* client (set) or server (get) */
  VornTlParametersType TlParameters;  /* client (set) or server (get) */
  uint32_t ResponseCounter;  /* server: the RequestCounter it answered */
  uint32_t Status;           /* server */
  uint32_t Result;           /* server */
  VornVersionInfoType ServerVersion;  /* server */
} VornShmHeaderType;

#ifdef __cplusplus
}  /* extern "C" */

static_assert(sizeof(VornBufferType) == 70004);
static_assert(offsetof(VornBufferType, Data) == 4);
static_assert(sizeof(VornDoubleBufferType) == 140020);
static_assert(offsetof(VornDoubleBufferType, RdCount) == 4);
static_assert(offsetof(VornDoubleBufferType, WrCount) == 8);
static_assert(offsetof(VornDoubleBufferType, Buffer1) == 12);
static_assert(offsetof(VornDoubleBufferType, Buffer2) == 70016);
static_assert(sizeof(VornChannelType) == VORN_CHANNEL_SIZE);
static_assert(offsetof(VornChannelType, DownLink) == 140020);
static_assert(offsetof(VornChannelType, Active) == 280040);
static_assert(sizeof(VornShmHeaderType) == VORN_SHM_HEADER_SIZE);
static_assert(offsetof(VornShmHeaderType, RequestCounter) == 4);
static_assert(offsetof(VornShmHeaderType, Command) == 8);
static_assert(offsetof(VornShmHeaderType, ProgramId) == 12);
static_assert(offsetof(VornShmHeaderType, TlId) == 16);
static_assert(offsetof(VornShmHeaderType, TlParameters) == 20);
static_assert(offsetof(VornShmHeaderType, ResponseCounter) == 92);
static_assert(offsetof(VornShmHeaderType, Status) == 96);
static_assert(offsetof(VornShmHeaderType, Result) == 100);
static_assert(offsetof(VornShmHeaderType, ServerVersion) == 104);
static_assert(int(VORN_SHM_HEADER_SIZE) + int(VORN_MAX_PROGRAMS) * int(VORN_CHANNEL_SIZE) == int(VORN_SHM_SIZE));
#endif

#endif
