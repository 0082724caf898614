// The C interface of libKestrel.so, the first USB driver library: the
// device record it hands to the device callback, the two callbacks, and the
// 16 entry points the port server binds by name. Plain C layout, so the
// library and its callers agree without sharing code.
//
// Results: 0 success, otherwise an errno value (ENODEV no such device or
// it left, EAGAIN refused for now, ENOTSUP an operation this library does
// not offer, EINVAL a bad argument, ETIMEDOUT, EIO).
#ifndef KESTREL_API_H
#define KESTREL_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  KESTREL_MAX_PIPES = 16,
  KESTREL_PIPE_BULK = 2,       /* KestrelPipeRecord.Type of a bulk pipe */
  KESTREL_EVENT_ARRIVED = 1,   /* device callback events */
  KESTREL_EVENT_REMOVED = 2,
};

typedef struct KestrelPipeRecord {
  uint32_t Type;           /* USB transfer type: 0 control, 1 isochronous, 2 bulk, 3 interrupt */
  uint8_t EndpointAddress; /* bit 7 set: IN */
  uint8_t Reserved;
  uint16_t MaxPacketSize;
} KestrelPipeRecord;

/* Owned by the library; it stays valid until KestrelTerminate, also after
   its device left (calls on a device that left answer ENODEV). */
typedef struct KestrelDevice {
  uint16_t VendorId;
  uint16_t ProductId;
  uint32_t PipeCount;
  KestrelPipeRecord Pipes[KESTREL_MAX_PIPES];
} KestrelDevice;

/* Called on the library's event thread; the result is not used. */
typedef int (*KestrelDeviceCallback)(uint32_t event, KestrelDevice* device);
/* Data that arrived on an IN pipe, on the library's event thread. The
   buffer comes from malloc and the callback frees it. */
typedef int (*KestrelDataCallback)(KestrelDevice* device, uint32_t pipe, uint8_t* buffer, uint32_t size);

typedef int (*KestrelInitializeFn)(void* window, KestrelDeviceCallback callback);
typedef int (*KestrelTerminateFn)(void);
typedef int (*KestrelOnWmDeviceChangeFn)(uintptr_t wParam, intptr_t lParam);
typedef int (*KestrelOpenDeviceFn)(KestrelDevice** device);
typedef int (*KestrelCloseDeviceFn)(KestrelDevice** device);
typedef int (*KestrelResetDeviceFn)(KestrelDevice** device);
typedef int (*KestrelCyclePortFn)(KestrelDevice** device);
typedef int (*KestrelGetVersionFn)(uint32_t* version);
/* Descriptor type 1 (device) or 3 (string, index and language as USB has them). */
typedef int (*KestrelGetDescriptorFn)(KestrelDevice** device, uint8_t type, uint8_t index, uint16_t language,
                                      uint8_t* buffer, uint32_t size, uint32_t* length);
typedef int (*KestrelControlRequestFn)(KestrelDevice** device, uint8_t requestType, uint8_t request, uint16_t value,
                                       uint16_t index, uint8_t* data, uint16_t length);
typedef int (*KestrelFeatureRequestFn)(KestrelDevice** device, uint8_t recipient, uint16_t feature, uint16_t index,
                                       uint32_t set);
typedef int (*KestrelOpenPipeFn)(KestrelDevice** device, uint32_t pipe, KestrelDataCallback callback);
typedef int (*KestrelClosePipeFn)(KestrelDevice** device, uint32_t pipe);
typedef int (*KestrelResetPipeFn)(KestrelDevice** device, uint32_t pipe);
/* Sends one transfer and waits until the device took it. */
typedef int (*KestrelPipeOutFn)(KestrelDevice** device, uint32_t pipe, const uint8_t* data, uint32_t length);
typedef int (*KestrelPipeInKickFn)(KestrelDevice** device, uint32_t pipe);

#ifdef __cplusplus
}
#endif

#endif
