// The counter library's functions that Pellow calls, as one table of typed
// pointers. The program fills it from the library's export table by ordinal
// (TachyraBinding); tests may fill it with functions of their own.
// Threads: filled once before the window is built, then only read.
#pragma once

#include "Tachyra.h"

#define PELLOW_COUNTER_FUNCTIONS(X)      \
  X(FreqCntIntf_Init)                    \
  X(FreqCntIntf_DeleteInstance)          \
  X(FreqCntIntf_SetConfiguration)        \
  X(FreqCntIntf_SetDbgCfg)               \
  X(FreqCntIntf_CheckConnection)         \
  X(FreqCntIntf_InstallMailHandler)      \
  X(FreqCntIntf_InstallLogHandler)       \
  X(FreqCntIntf_InstallErrorHandler)     \
  X(FreqCntIntf_InstallDefaultErrorHandler) \
  X(FreqCntIntf_GetDllVersion)           \
  X(FreqCntIntf_CheckFwu)                \
  X(FreqCntIntf_StartFwu)                \
  X(SendFreqCntGetFrequencyReq)          \
  X(SendFreqCntSetImpedanceReq)          \
  X(SendFreqCntSetDcCouplingReq)         \
  X(SendFreqCntSetConnectionModeReq)     \
  X(SendFreqCntSetGateTimeReq)           \
  X(SendFreqCntSetTriggerLevelReq)       \
  X(FreqCntInit_Blocking)                \
  X(FreqCntGetStatus_Blocking)           \
  X(FreqCntSetConnectionMode_Blocking)   \
  X(FreqCntGetConnectionMode_Blocking)   \
  X(FreqCntSetImpedance_Blocking)        \
  X(FreqCntGetImpedance_Blocking)        \
  X(FreqCntSetDcCoupling_Blocking)       \
  X(FreqCntGetDcCoupling_Blocking)       \
  X(FreqCntSetGateTime_Blocking)         \
  X(FreqCntGetGateTime_Blocking)         \
  X(FreqCntSetTriggerLevel_Blocking)     \
  X(FreqCntGetTriggerLevel_Blocking)     \
  X(FreqCntGetFrequency_Blocking)        \
  X(FreqCntGetInfo_Blocking)             \
  X(FreqCntWriteUserdata_Blocking)       \
  X(FreqCntReadUserdata_Blocking)        \
  X(FreqCntGetVersion_Blocking)          \
  X(FreqCntGetFirmwareInfo_Blocking)     \
  X(FreqCntSetReferenceOffset_Blocking)  \
  X(FreqCntGetReferenceOffset_Blocking)  \
  X(FreqCntSetNvsDefault_Blocking)       \
  X(FreqCntGetTemperature_Blocking)      \
  X(FreqCntSetAccessMode_Blocking)       \
  X(FreqCntGetAccessMode_Blocking)       \
  X(FreqCntSetSerialno_Blocking)         \
  X(FreqCntGetSerialno_Blocking)         \
  X(FreqCntSetSysclk_Blocking)           \
  X(FreqCntGetSysclk_Blocking)           \
  X(FreqCntGetManufacturerInfo_Blocking)

struct CounterApi {
#define PELLOW_API_MEMBER(name) decltype(&::name) name = nullptr;
  PELLOW_COUNTER_FUNCTIONS(PELLOW_API_MEMBER)
#undef PELLOW_API_MEMBER
};
