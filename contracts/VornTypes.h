/* Records and codes of the client channel that the port server and both
   builds of the client library share. Plain C layout: fixed-width integers
   and byte arrays only, so 32-bit and 64-bit processes agree on every
   offset. C89: C comments, no comma after an enum's last value. */
#ifndef VORN_TYPES_H
#define VORN_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t VornProgramIdType;
typedef uint32_t VornTlIdType;
typedef uint32_t VornStartFlagsType;

enum {
  VORN_PID_AUTO = 0x80,      /* connect: let the server assign an id */
  VORN_PID_BROADCAST = 0xFE, /* target packet for every program id 0 to 253 */
  VORN_MAX_PROGRAMS = 10,
  VORN_MAX_SERVER_NAME = 80
};

/* Error codes returned by the client library. Values are never reused. */
typedef enum {
  VORN_ERROR_SUCCESS = 0,
  VORN_ERROR_NO_DATA = 1,
  VORN_ERROR_PID_TAKEN = 2,
  VORN_ERROR_SERVER_NOT_FOUND = 3,
  VORN_ERROR_OUT_OF_MEMORY = 4,
  VORN_ERROR_BROKEN_CONNECTION = 5,
  VORN_ERROR_RESOURCE_CONFLICT = 6,
  VORN_ERROR_NAME_TOO_LONG = 7,
  VORN_ERROR_SERVER_TIMEOUT = 8,
  VORN_ERROR_VERSION_CONFLICT = 9,
  VORN_ERROR_CONNECTION_REFUSED = 10,
  VORN_ERROR_UNSUPPORTED_PID = 11,
  VORN_ERROR_FAILED_TO_START_SERVER = 12,
  VORN_ERROR_FAILED_TO_STOP_SERVER = 13,
  VORN_ERROR_FAILED_TO_SET_TL = 14,
  VORN_ERROR_FAILED_TO_SET_TL_BUSY = 15,
  VORN_ERROR_INVALID_TL = 16,
  VORN_ERROR_FAILED_TO_GET_TL = 17,
  VORN_ERROR_FAILED_TO_GET_VERSION = 18,
  VORN_ERROR_UNSPECIFIED = 19
} VornErrorType;

/* Transport-layer ids. */
enum {
  VORN_TL_DISABLED = 0,
  VORN_TL_UART = 1,
  VORN_TL_USB_KESTREL = 2,
  VORN_TL_USB_HALYARD = 3,
  VORN_TL_LOOPBACK = 4,
  VORN_TL_PC_SIMULATION = 5,
  VORN_TL_SOCKET = 6,
  VORN_TL_USB_HID = 7
};

/* Server start flags: which options a started server gets. */
enum {
  VORN_START_KEEP_SERVER_CONFIG = 0x01,
  VORN_START_STEALTH = 0x02,
  VORN_START_LOG_NONE = 0x04,
  VORN_START_LOG_BIN = 0x08,
  VORN_START_LOG_DATA = 0x10,
  VORN_START_LOG_DATA_TO_SCREEN = 0x20
};

typedef struct {
  uint32_t Major;
  uint32_t Minor;
  uint32_t Build;
  uint32_t CheckedBuild;
} VornVersionInfoType;

/* PortCfg bits: Parity 0-1, StopBits 2-3, Cts 4, Rts 5-6, Reserved 7-31. */
typedef union {
  struct {
    uint32_t Parity : 2;
    uint32_t StopBits : 2;
    uint32_t Cts : 1;
    uint32_t Rts : 2;
    uint32_t Reserved : 25;
  } Bits;
  uint32_t Val;
} VornUartPortCfgType;

typedef struct {
  uint32_t Port;
  uint32_t BaudRate;
  VornUartPortCfgType PortCfg;
  uint32_t PacketBasedFlowControl;
  uint32_t RetransmitTimeout;
  uint32_t RetransmitCount;
  uint32_t SingleWire;
  uint32_t WindowBasedFlowControl;
} VornUartCfgType;

typedef struct {
  char IP[16];          /* dotted address, at most 15 characters and a zero */
  uint32_t Port;
  uint32_t Protocol;    /* 0 raw frames, 1 trace multiplexer */
  uint32_t Id;          /* trace-multiplexer channel id */
  uint32_t Options;     /* bit 0: ignore the frame checksum */
  uint32_t SocketType;  /* 0 client, 1 server */
} VornSocketCfgType;

typedef struct {
  VornUartCfgType UartCfg;
  uint32_t ClientPid;   /* the client that plays the target in PC simulation */
  VornSocketCfgType SocketCfg;
} VornTlParametersType;

/* One packet: program id, task id, then the body whose first 16 bits are the
   primitive number. */
#pragma pack(push, 1)
typedef struct {
  uint8_t ProgramId;
  uint8_t TaskId;
  union {
    uint8_t Data[65536];
    uint16_t Message;
  } Message;
} VornLumoMessageType;
#pragma pack(pop)

#ifdef __cplusplus
}  /* extern "C" */

#include <cstddef>
static_assert(sizeof(VornVersionInfoType) == 16, "client library record layout");
static_assert(sizeof(VornUartPortCfgType) == 4, "client library record layout");
static_assert(sizeof(VornUartCfgType) == 32, "client library record layout");
static_assert(offsetof(VornUartCfgType, BaudRate) == 4, "client library record layout");
static_assert(offsetof(VornUartCfgType, PortCfg) == 8, "client library record layout");
static_assert(offsetof(VornUartCfgType, PacketBasedFlowControl) == 12, "client library record layout");
static_assert(offsetof(VornUartCfgType, RetransmitTimeout) == 16, "client library record layout");
static_assert(offsetof(VornUartCfgType, RetransmitCount) == 20, "client library record layout");
static_assert(offsetof(VornUartCfgType, SingleWire) == 24, "client library record layout");
static_assert(offsetof(VornUartCfgType, WindowBasedFlowControl) == 28, "client library record layout");
static_assert(sizeof(VornSocketCfgType) == 36, "client library record layout");
static_assert(offsetof(VornSocketCfgType, Port) == 16, "client library record layout");
static_assert(offsetof(VornSocketCfgType, Protocol) == 20, "client library record layout");
static_assert(offsetof(VornSocketCfgType, Id) == 24, "client library record layout");
static_assert(offsetof(VornSocketCfgType, Options) == 28, "client library record layout");
static_assert(offsetof(VornSocketCfgType, SocketType) == 32, "client library record layout");
static_assert(sizeof(VornTlParametersType) == 72, "client library record layout");
static_assert(offsetof(VornTlParametersType, ClientPid) == 32, "client library record layout");
static_assert(offsetof(VornTlParametersType, SocketCfg) == 36, "client library record layout");
static_assert(sizeof(VornLumoMessageType) == 65538, "client library record layout");
static_assert(offsetof(VornLumoMessageType, Message) == 2, "client library record layout");
#endif

#endif
