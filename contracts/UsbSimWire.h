// The simulated USB bus: what the driver libraries' simulation back end and
// the bus simulator say to each other over one SOCK_SEQPACKET connection,
// one message per datagram. Every message starts with UsbSimHeader; all
// integers little-endian.
//
//   bus -> library   ARRIVE   UsbSimArrive, then PipeCount UsbSimPipe, then
//                             ManufacturerLength UTF-16LE code units
//                    REMOVE   header only
//                    DATA     header, Endpoint byte, then the transfer's bytes
//                    DONE     UsbSimDone: the write of that sequence number
//                             was taken (Status 0) or refused (an errno value)
//   library -> bus   OPEN, CLOSE   header only
//                    RESCAN   header only (Device 0): a device change was
//                             seen; the bus reports, by ARRIVE and REMOVE,
//                             what this connection has not yet been told
//                    WRITE    UsbSimWrite, then the transfer's bytes (none:
//                             a zero-length packet)
#ifndef USB_SIM_WIRE_H
#define USB_SIM_WIRE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The environment variable that names the bus's socket; set, the libraries
   use the simulated bus instead of the machine's USB. */
#define USB_SIM_ENV "QUAYHOLD_USB_SIM"

enum {
  USB_SIM_ARRIVE = 1,
  USB_SIM_REMOVE = 2,
  USB_SIM_DATA = 3,
  USB_SIM_DONE = 4,
  USB_SIM_OPEN = 10,
  USB_SIM_CLOSE = 11,
  USB_SIM_WRITE = 12,
  USB_SIM_RESCAN = 13,
  USB_SIM_MAX_MESSAGE = 70000,
};

typedef struct UsbSimHeader {
  uint8_t Type;
  uint8_t Reserved[3];
  uint32_t Device; /* the bus's number for the device */
} UsbSimHeader;

typedef struct UsbSimPipe {
  uint8_t EndpointAddress;
  uint8_t Type;
  uint16_t MaxPacketSize;
} UsbSimPipe;

typedef struct UsbSimArrive {
  UsbSimHeader Header;
  uint8_t DeviceDescriptor[18];
  uint8_t PipeCount;
  uint8_t ManufacturerLength;
} UsbSimArrive;

typedef struct UsbSimWrite {
  UsbSimHeader Header;
  uint32_t Sequence;
  uint8_t Endpoint;
  uint8_t Reserved[3];
} UsbSimWrite;

typedef struct UsbSimDone {
  UsbSimHeader Header;
  uint32_t Sequence;
  int32_t Status;
} UsbSimDone;

#ifdef __cplusplus
static_assert(sizeof(UsbSimHeader) == 8 && sizeof(UsbSimPipe) == 4 && sizeof(UsbSimArrive) == 28 &&
              sizeof(UsbSimWrite) == 16 && sizeof(UsbSimDone) == 16);
}
#endif

#endif
