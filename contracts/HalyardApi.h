// The C interface of libHalyard.so, the second USB driver library: opaque
// device and pipe handles, the pipe information record, the callbacks, and
// the 25 entry points the port server binds by name.
//
// Results: 0 success, otherwise an errno value (ENODEV the device left or
// is not open, EAGAIN the pipe queue is full, ENODATA nothing to read,
// ENOTSUP an operation this library does not offer, EINVAL a bad argument,
// EIO a failed transfer).
#ifndef HALYARD_API_H
#define HALYARD_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  HALYARD_PIPE_BULK = 2,             /* HalyardPipeInfo.PipeType of a bulk pipe */
  HALYARD_EVENT_REMOVED = 0,         /* device callback events */
  HALYARD_EVENT_ARRIVED = 1,
  HALYARD_STRING_MANUFACTURER = 0x52, /* string index naming the device's manufacturer string */
};

/* Handles stay valid until HalyardTerminate, also after the device left. */
typedef struct HalyardDevice HalyardDevice;
typedef struct HalyardPipe HalyardPipe;

typedef struct HalyardPipeInfo {
  uint16_t MaxPacketSize;
  uint8_t EndpointAddress; /* bit 7 set: IN */
  uint8_t PipeType;        /* 0 control, 1 isochronous, 2 bulk, 3 interrupt */
} HalyardPipeInfo;

/* On the library's event thread. */
typedef void (*HalyardDeviceCallback)(uint32_t event, HalyardDevice* device);
typedef void (*HalyardQueueCallback)(void* argument);

typedef uint32_t (*HalyardGetDllVersionFn)(void);
typedef uint32_t (*HalyardGetDriverVersionFn)(void);
typedef int (*HalyardInitializeFn)(HalyardDeviceCallback callback);
typedef int (*HalyardTerminateFn)(void);
/* The number of devices on the bus now. */
typedef int (*HalyardEnumerateFn)(uint32_t* count);
typedef int (*HalyardGetDevicePathFn)(HalyardDevice* device, char* buffer, uint32_t size);
typedef int (*HalyardOpenDeviceFn)(HalyardDevice* device);
typedef int (*HalyardCloseDeviceFn)(HalyardDevice* device);
typedef int (*HalyardCyclePortFn)(HalyardDevice* device);
typedef int (*HalyardResetDeviceFn)(HalyardDevice* device);
/* The standard 18-byte USB device descriptor. */
typedef int (*HalyardGetDeviceDescriptorFn)(HalyardDevice* device, uint8_t* descriptor);
typedef int (*HalyardGetConfigDescriptorFn)(HalyardDevice* device, uint8_t* buffer, uint32_t size, uint32_t* length);
/* A USB string descriptor (2 header bytes, UTF-16LE text); index
   HALYARD_STRING_MANUFACTURER names the manufacturer string, language 0
   the device's first language. */
typedef int (*HalyardGetStringDescriptorFn)(HalyardDevice* device, uint8_t index, uint16_t language, uint8_t* buffer,
                                            uint32_t size);
typedef int (*HalyardControlRequestFn)(HalyardDevice* device, uint8_t requestType, uint8_t request, uint16_t value,
                                       uint16_t index, uint8_t* data, uint16_t length);
typedef int (*HalyardFeatureRequestFn)(HalyardDevice* device, uint8_t recipient, uint16_t feature, uint16_t index,
                                       uint32_t set);
typedef int (*HalyardSelectInterfaceFn)(HalyardDevice* device, uint8_t interfaceNumber, uint8_t alternate);
typedef int (*HalyardGetPipeInfoFn)(HalyardDevice* device, uint32_t pipe, HalyardPipeInfo* info);
typedef int (*HalyardResetPipeFn)(HalyardPipe* pipe);
typedef int (*HalyardAbortPipeFn)(HalyardPipe* pipe);
typedef int (*HalyardOpenPipeFn)(HalyardDevice* device, uint32_t pipe, HalyardPipe** out);
typedef int (*HalyardClosePipeFn)(HalyardPipe* pipe);
/* count transfers of size bytes kept under way; the callback runs each time
   one completes (argument: the pipe). */
typedef int (*HalyardSetupPipeQueueFn)(HalyardPipe* pipe, uint32_t count, uint32_t size,
                                       HalyardQueueCallback callback);
typedef int (*HalyardSetupPipeQueueExFn)(HalyardPipe* pipe, uint32_t count, uint32_t size,
                                         HalyardQueueCallback callback, void* argument);
/* Queues one OUT transfer; a length of 0 sends a zero-length packet. */
typedef int (*HalyardWritePipeFn)(HalyardPipe* pipe, const uint8_t* data, uint32_t length);
/* Copies the oldest received transfer (or as much of it as fits). */
typedef int (*HalyardReadPipeFn)(HalyardPipe* pipe, uint8_t* buffer, uint32_t size, uint32_t* count);

#ifdef __cplusplus
}
#endif

#endif
