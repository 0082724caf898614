/* The counter library's request family: for each of the counter's 29
   operations an asynchronous request (SendFreqCnt<Op>Req: the confirm goes
   to the instance's mail handlers), a blocking call (FreqCnt<Op>_Blocking:
   the confirm record by value, or one with ErrorCode MERVO_ERR_TIMEOUT when
   none came in the instance's maximum waiting time) and, except for the
   manufacturer information, a blocking call that writes the confirm into the
   caller's record (FreqCnt<Op>_BlockingBb). inst is the number
   FreqCntIntf_Init gave. Errors reach a blocking caller only as the
   record's ErrorCode. */
#ifndef FREQCNT_REQUESTS_H
#define FREQCNT_REQUESTS_H

#include <stdint.h>

#include "FreqCntMails.h"

#include "TachyraExport.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)
/* The 16 user-data bytes of a write, passed by value; all 16 are sent
   whatever ByteCount says. */
typedef struct {
  /* The array is wrapped in a struct because a struct parameter is copied whole, while a bare
     array parameter would decay to a pointer. Each write call therefore copies all 16 bytes onto
     the call, and later changes to the caller's buffer cannot affect a request already made. */
  uint8_t Data[16];
} FreqCntUserdataType;
/* The 8 password bytes of an access-mode change, passed by value. */
typedef struct {
  /* Passed inside a struct for the same reason as the user data. No length parameter goes with it
     in the access-mode calls, so the call receives whatever is in all 8 bytes; set any unused
     bytes explicitly rather than leaving them uninitialized. */
  uint8_t Password[8];
} MervoPasswordType;
#pragma pack(pop)

/* Every operation below follows this three-call pattern. The Send call returns nothing, so its
   result can only arrive through the instance's mail handlers. The _Blocking call returns the
   confirm record. The _BlockingBb call takes the record pointer out as its second parameter, right
   after inst and ahead of the operation's own arguments, and writes the confirm there. out must
   point to a record the caller owns and can write. */
TACHYRA_API void SendFreqCntSetConnectionModeReq(uint8_t inst, uint8_t Mode);
TACHYRA_API FreqCntSetConnectionModeCfmType FreqCntSetConnectionMode_Blocking(uint8_t inst, uint8_t Mode);
TACHYRA_API void FreqCntSetConnectionMode_BlockingBb(uint8_t inst, FreqCntSetConnectionModeCfmType* out, uint8_t Mode);

/* Like most Get calls, these take nothing but inst, so everything they report comes back in the
   confirm record's fields. */
TACHYRA_API void SendFreqCntGetConnectionModeReq(uint8_t inst);
TACHYRA_API FreqCntGetConnectionModeCfmType FreqCntGetConnectionMode_Blocking(uint8_t inst);
TACHYRA_API void FreqCntGetConnectionMode_BlockingBb(uint8_t inst, FreqCntGetConnectionModeCfmType* out);

TACHYRA_API void SendFreqCntSetImpedanceReq(uint8_t inst, uint8_t LowImp);
TACHYRA_API FreqCntSetImpedanceCfmType FreqCntSetImpedance_Blocking(uint8_t inst, uint8_t LowImp);
TACHYRA_API void FreqCntSetImpedance_BlockingBb(uint8_t inst, FreqCntSetImpedanceCfmType* out, uint8_t LowImp);

TACHYRA_API void SendFreqCntGetImpedanceReq(uint8_t inst);
TACHYRA_API FreqCntGetImpedanceCfmType FreqCntGetImpedance_Blocking(uint8_t inst);
TACHYRA_API void FreqCntGetImpedance_BlockingBb(uint8_t inst, FreqCntGetImpedanceCfmType* out);

TACHYRA_API void SendFreqCntSetDcCouplingReq(uint8_t inst, uint8_t DcCoupled);
TACHYRA_API FreqCntSetDcCouplingCfmType FreqCntSetDcCoupling_Blocking(uint8_t inst, uint8_t DcCoupled);
TACHYRA_API void FreqCntSetDcCoupling_BlockingBb(uint8_t inst, FreqCntSetDcCouplingCfmType* out, uint8_t DcCoupled);

TACHYRA_API void SendFreqCntGetDcCouplingReq(uint8_t inst);
TACHYRA_API FreqCntGetDcCouplingCfmType FreqCntGetDcCoupling_Blocking(uint8_t inst);
TACHYRA_API void FreqCntGetDcCoupling_BlockingBb(uint8_t inst, FreqCntGetDcCouplingCfmType* out);

/* Init takes no argument besides inst. Its confirm arrives the same way as any other operation's,
   through a mail or a returned record. */
TACHYRA_API void SendFreqCntInitReq(uint8_t inst);
TACHYRA_API FreqCntInitCfmType FreqCntInit_Blocking(uint8_t inst);
TACHYRA_API void FreqCntInit_BlockingBb(uint8_t inst, FreqCntInitCfmType* out);

TACHYRA_API void SendFreqCntGetStatusReq(uint8_t inst);
TACHYRA_API FreqCntGetStatusCfmType FreqCntGetStatus_Blocking(uint8_t inst);
TACHYRA_API void FreqCntGetStatus_BlockingBb(uint8_t inst, FreqCntGetStatusCfmType* out);

TACHYRA_API void SendFreqCntGetVersionReq(uint8_t inst);
TACHYRA_API FreqCntGetVersionCfmType FreqCntGetVersion_Blocking(uint8_t inst);
TACHYRA_API void FreqCntGetVersion_BlockingBb(uint8_t inst, FreqCntGetVersionCfmType* out);

TACHYRA_API void SendFreqCntGetFirmwareInfoReq(uint8_t inst);
TACHYRA_API FreqCntGetFirmwareInfoCfmType FreqCntGetFirmwareInfo_Blocking(uint8_t inst);
TACHYRA_API void FreqCntGetFirmwareInfo_BlockingBb(uint8_t inst, FreqCntGetFirmwareInfoCfmType* out);

TACHYRA_API void SendFreqCntSetGateTimeReq(uint8_t inst, uint8_t GateTime);
TACHYRA_API FreqCntSetGateTimeCfmType FreqCntSetGateTime_Blocking(uint8_t inst, uint8_t GateTime);
TACHYRA_API void FreqCntSetGateTime_BlockingBb(uint8_t inst, FreqCntSetGateTimeCfmType* out, uint8_t GateTime);

TACHYRA_API void SendFreqCntGetGateTimeReq(uint8_t inst);
TACHYRA_API FreqCntGetGateTimeCfmType FreqCntGetGateTime_Blocking(uint8_t inst);
TACHYRA_API void FreqCntGetGateTime_BlockingBb(uint8_t inst, FreqCntGetGateTimeCfmType* out);

/* TrigLvl is a signed 16-bit value, so negative levels can be passed. The two 8-bit arguments
   after it are sent as given. */
TACHYRA_API void SendFreqCntSetTriggerLevelReq(uint8_t inst, int16_t TrigLvl, uint8_t PosEdge, uint8_t Auto);
TACHYRA_API FreqCntSetTriggerLevelCfmType FreqCntSetTriggerLevel_Blocking(uint8_t inst, int16_t TrigLvl, uint8_t PosEdge, uint8_t Auto);
TACHYRA_API void FreqCntSetTriggerLevel_BlockingBb(uint8_t inst, FreqCntSetTriggerLevelCfmType* out, int16_t TrigLvl, uint8_t PosEdge, uint8_t Auto);

TACHYRA_API void SendFreqCntGetTriggerLevelReq(uint8_t inst);
TACHYRA_API FreqCntGetTriggerLevelCfmType FreqCntGetTriggerLevel_Blocking(uint8_t inst);
TACHYRA_API void FreqCntGetTriggerLevel_BlockingBb(uint8_t inst, FreqCntGetTriggerLevelCfmType* out);

/* GetFrequency is one of only two Get calls that take an argument besides inst; GetInfo is the
   other. */
TACHYRA_API void SendFreqCntGetFrequencyReq(uint8_t inst, uint8_t Mode);
TACHYRA_API FreqCntGetFrequencyCfmType FreqCntGetFrequency_Blocking(uint8_t inst, uint8_t Mode);
TACHYRA_API void FreqCntGetFrequency_BlockingBb(uint8_t inst, FreqCntGetFrequencyCfmType* out, uint8_t Mode);

TACHYRA_API void SendFreqCntGetManufacturerInfoReq(uint8_t inst);
/* This operation has no _BlockingBb form. A caller that keeps its records in its own storage
   copies the returned value there. */
TACHYRA_API FreqCntGetManufacturerInfoCfmType FreqCntGetManufacturerInfo_Blocking(uint8_t inst);

/* Addr is unsigned 16-bit, so it spans 0 to 65535. Data is copied in full on each of the three
   calls. */
TACHYRA_API void SendFreqCntWriteUserdataReq(uint8_t inst, uint16_t Addr, uint8_t ByteCount, FreqCntUserdataType Data);
TACHYRA_API FreqCntWriteUserdataCfmType FreqCntWriteUserdata_Blocking(uint8_t inst, uint16_t Addr, uint8_t ByteCount, FreqCntUserdataType Data);
TACHYRA_API void FreqCntWriteUserdata_BlockingBb(uint8_t inst, FreqCntWriteUserdataCfmType* out, uint16_t Addr, uint8_t ByteCount, FreqCntUserdataType Data);

/* The read takes no buffer. The bytes read come back only inside the confirm record, delivered as
   a mail or written to the returned or caller-owned record. */
TACHYRA_API void SendFreqCntReadUserdataReq(uint8_t inst, uint16_t Addr, uint8_t ByteCount);
TACHYRA_API FreqCntReadUserdataCfmType FreqCntReadUserdata_Blocking(uint8_t inst, uint16_t Addr, uint8_t ByteCount);
TACHYRA_API void FreqCntReadUserdata_BlockingBb(uint8_t inst, FreqCntReadUserdataCfmType* out, uint16_t Addr, uint8_t ByteCount);

/* The password travels by value as its 8-byte struct, alongside the 8-bit AccessMode. */
TACHYRA_API void SendFreqCntSetAccessModeReq(uint8_t inst, uint8_t AccessMode, MervoPasswordType Password);
TACHYRA_API FreqCntSetAccessModeCfmType FreqCntSetAccessMode_Blocking(uint8_t inst, uint8_t AccessMode, MervoPasswordType Password);
TACHYRA_API void FreqCntSetAccessMode_BlockingBb(uint8_t inst, FreqCntSetAccessModeCfmType* out, uint8_t AccessMode, MervoPasswordType Password);

TACHYRA_API void SendFreqCntGetAccessModeReq(uint8_t inst);
TACHYRA_API FreqCntGetAccessModeCfmType FreqCntGetAccessMode_Blocking(uint8_t inst);
TACHYRA_API void FreqCntGetAccessMode_BlockingBb(uint8_t inst, FreqCntGetAccessModeCfmType* out);

/* SerialNo is a full 32-bit unsigned value. SetPrimary is a separate 8-bit argument that comes
   before it. */
TACHYRA_API void SendFreqCntSetSerialnoReq(uint8_t inst, uint8_t SetPrimary, uint32_t SerialNo);
TACHYRA_API FreqCntSetSerialnoCfmType FreqCntSetSerialno_Blocking(uint8_t inst, uint8_t SetPrimary, uint32_t SerialNo);
TACHYRA_API void FreqCntSetSerialno_BlockingBb(uint8_t inst, FreqCntSetSerialnoCfmType* out, uint8_t SetPrimary, uint32_t SerialNo);

TACHYRA_API void SendFreqCntGetSerialnoReq(uint8_t inst);
TACHYRA_API FreqCntGetSerialnoCfmType FreqCntGetSerialno_Blocking(uint8_t inst);
TACHYRA_API void FreqCntGetSerialno_BlockingBb(uint8_t inst, FreqCntGetSerialnoCfmType* out);

/* SetNvsDefault and SetConnectionMode both name their single 8-bit argument Mode. Each is sent
   only with its own request. */
TACHYRA_API void SendFreqCntSetNvsDefaultReq(uint8_t inst, uint8_t Mode);
TACHYRA_API FreqCntSetNvsDefaultCfmType FreqCntSetNvsDefault_Blocking(uint8_t inst, uint8_t Mode);
TACHYRA_API void FreqCntSetNvsDefault_BlockingBb(uint8_t inst, FreqCntSetNvsDefaultCfmType* out, uint8_t Mode);

TACHYRA_API void SendFreqCntGetTemperatureReq(uint8_t inst);
TACHYRA_API FreqCntGetTemperatureCfmType FreqCntGetTemperature_Blocking(uint8_t inst);
TACHYRA_API void FreqCntGetTemperature_BlockingBb(uint8_t inst, FreqCntGetTemperatureCfmType* out);

/* InfoType is the only argument beyond inst, and it selects what this request asks for. */
TACHYRA_API void SendFreqCntGetInfoReq(uint8_t inst, uint8_t InfoType);
TACHYRA_API FreqCntGetInfoCfmType FreqCntGetInfo_Blocking(uint8_t inst, uint8_t InfoType);
TACHYRA_API void FreqCntGetInfo_BlockingBb(uint8_t inst, FreqCntGetInfoCfmType* out, uint8_t InfoType);

/* SetSysclk is the only Set call that takes no argument besides inst. */
TACHYRA_API void SendFreqCntSetSysclkReq(uint8_t inst);
TACHYRA_API FreqCntSetSysclkCfmType FreqCntSetSysclk_Blocking(uint8_t inst);
TACHYRA_API void FreqCntSetSysclk_BlockingBb(uint8_t inst, FreqCntSetSysclkCfmType* out);

TACHYRA_API void SendFreqCntGetSysclkReq(uint8_t inst);
TACHYRA_API FreqCntGetSysclkCfmType FreqCntGetSysclk_Blocking(uint8_t inst);
TACHYRA_API void FreqCntGetSysclk_BlockingBb(uint8_t inst, FreqCntGetSysclkCfmType* out);

/* Offset is unsigned 16-bit, so a negative offset cannot be passed through this parameter. */
TACHYRA_API void SendFreqCntSetReferenceOffsetReq(uint8_t inst, uint16_t Offset);
TACHYRA_API FreqCntSetReferenceOffsetCfmType FreqCntSetReferenceOffset_Blocking(uint8_t inst, uint16_t Offset);
TACHYRA_API void FreqCntSetReferenceOffset_BlockingBb(uint8_t inst, FreqCntSetReferenceOffsetCfmType* out, uint16_t Offset);

/* The Get counterpart takes only inst and returns the stored offset in its confirm record. */
TACHYRA_API void SendFreqCntGetReferenceOffsetReq(uint8_t inst);
TACHYRA_API FreqCntGetReferenceOffsetCfmType FreqCntGetReferenceOffset_Blocking(uint8_t inst);
TACHYRA_API void FreqCntGetReferenceOffset_BlockingBb(uint8_t inst, FreqCntGetReferenceOffsetCfmType* out);
#ifdef __cplusplus
} /* extern "C" */
/* These checks are compiled only when the header is included from C++. They sit after the extern
   "C" block closes, still inside the __cplusplus guard. They confirm that pack(1) leaves both
   by-value structs at exactly 16 and 8 bytes, so the library and its callers agree on what each
   call copies. */
static_assert(sizeof(FreqCntUserdataType) == 16, "passed by value as 16 bytes");
static_assert(sizeof(MervoPasswordType) == 8, "passed by value as 8 bytes");
#endif

#endif
