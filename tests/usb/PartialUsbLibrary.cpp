// A driver library that lacks one entry point of each kind (KestrelPipeInKick,
// HalyardReadPipe): loading it must fail and leave nothing bound.
#include <cstdint>

#define X(name) extern "C" __attribute__((visibility("default"))) int name() { return 0; }
X(KestrelInitialize) X(KestrelTerminate) X(KestrelOnWmDeviceChange) X(KestrelOpenDevice) X(KestrelCloseDevice)
X(KestrelResetDevice) X(KestrelCyclePort) X(KestrelGetVersion) X(KestrelGetDescriptor) X(KestrelControlRequest)
X(KestrelFeatureRequest) X(KestrelOpenPipe) X(KestrelClosePipe) X(KestrelResetPipe) X(KestrelPipeOut)
X(HalyardGetDllVersion) X(HalyardGetDriverVersion) X(HalyardInitialize) X(HalyardTerminate) X(HalyardEnumerate)
X(HalyardGetDevicePath) X(HalyardOpenDevice) X(HalyardCloseDevice) X(HalyardCyclePort) X(HalyardResetDevice)
X(HalyardGetDeviceDescriptor) X(HalyardGetConfigDescriptor) X(HalyardGetStringDescriptor) X(HalyardControlRequest)
X(HalyardFeatureRequest) X(HalyardSelectInterface) X(HalyardGetPipeInfo) X(HalyardResetPipe) X(HalyardAbortPipe)
X(HalyardOpenPipe) X(HalyardClosePipe) X(HalyardSetupPipeQueue) X(HalyardSetupPipeQueueEx) X(HalyardWritePipe)
