// The request family: for each of the counter's 29 operations the request,
// the blocking call and (all but the manufacturer information) the blocking
// call with a result buffer, generated from the one list below. Ordinals
// and decorated names come from ExportList.h.
// Threads: any; every member holds ApiLock for its whole run.
#include <cstring>

#include "FreqCntRequests.h"
#include "RequestCore.h"

// X(Op, request primitive, (parameters after inst), (their names), (what
// fills the request record r), 1 when there is a buffer form). Parameter
// lists start with a comma so that an empty one needs none.
#define FREQCNT_OPERATIONS(X)                                                                                     \
  X(SetConnectionMode, FREQCNT_SET_CONNECTION_MODE_REQ, (, uint8_t Mode), (, Mode), (r.Mode = Mode), 1)            \
  X(GetConnectionMode, FREQCNT_GET_CONNECTION_MODE_REQ, (), (), ((void)r), 1)                                       \
  X(SetImpedance, FREQCNT_SET_IMPEDANCE_REQ, (, uint8_t LowImp), (, LowImp), (r.LowImp = LowImp), 1)                \
  X(GetImpedance, FREQCNT_GET_IMPEDANCE_REQ, (), (), ((void)r), 1)                                                  \
  X(SetDcCoupling, FREQCNT_SET_DC_COUPLING_REQ, (, uint8_t DcCoupled), (, DcCoupled), (r.DcCoupled = DcCoupled), 1) \
  X(GetDcCoupling, FREQCNT_GET_DC_COUPLING_REQ, (), (), ((void)r), 1)                                               \
  X(Init, FREQCNT_INIT_REQ, (), (), ((void)r), 1)                                                                   \
  X(GetStatus, FREQCNT_GET_STATUS_REQ, (), (), ((void)r), 1)                                                        \
  X(GetVersion, FREQCNT_GET_VERSION_REQ, (), (), ((void)r), 1)                                                      \
  X(GetFirmwareInfo, FREQCNT_GET_FIRMWARE_INFO_REQ, (), (), ((void)r), 1)                                           \
  X(SetGateTime, FREQCNT_SET_GATE_TIME_REQ, (, uint8_t GateTime), (, GateTime), (r.GateTime = GateTime), 1)         \
  X(GetGateTime, FREQCNT_GET_GATE_TIME_REQ, (), (), ((void)r), 1)                                                   \
  X(SetTriggerLevel, FREQCNT_SET_TRIGGER_LEVEL_REQ, (, int16_t TrigLvl, uint8_t PosEdge, uint8_t Auto),             \
    (, TrigLvl, PosEdge, Auto), (r.TrigLvl = TrigLvl, r.PosEdge = PosEdge, r.Auto = Auto), 1)                       \
  X(GetTriggerLevel, FREQCNT_GET_TRIGGER_LEVEL_REQ, (), (), ((void)r), 1)                                           \
  X(GetFrequency, FREQCNT_GET_FREQUENCY_REQ, (, uint8_t Mode), (, Mode), (r.Mode = Mode), 1)                        \
  X(GetManufacturerInfo, FREQCNT_GET_MANUFACTURER_INFO_REQ, (), (), ((void)r), 0)                                   \
  X(WriteUserdata, FREQCNT_WRITE_USERDATA_REQ, (, uint16_t Addr, uint8_t ByteCount, FreqCntUserdataType Data),      \
    (, Addr, ByteCount, Data),                                                                                      \
    (r.Addr = Addr, r.ByteCount = ByteCount, std::memcpy(r.Data, Data.Data, sizeof r.Data)), 1)                     \
  X(ReadUserdata, FREQCNT_READ_USERDATA_REQ, (, uint16_t Addr, uint8_t ByteCount), (, Addr, ByteCount),             \
    (r.Addr = Addr, r.ByteCount = ByteCount), 1)                                                                    \
  X(SetAccessMode, FREQCNT_SET_ACCESS_MODE_REQ, (, uint8_t AccessMode, MervoPasswordType Password),                 \
    (, AccessMode, Password),                                                                                       \
    (r.AccessMode = AccessMode, std::memcpy(r.Password, Password.Password, sizeof r.Password)), 1)                  \
  X(GetAccessMode, FREQCNT_GET_ACCESS_MODE_REQ, (), (), ((void)r), 1)                                               \
  X(SetSerialno, FREQCNT_SET_SERIALNO_REQ, (, uint8_t SetPrimary, uint32_t SerialNo), (, SetPrimary, SerialNo),     \
    (r.SetPrimary = SetPrimary, r.SerialNo = SerialNo), 1)                                                          \
  X(GetSerialno, FREQCNT_GET_SERIALNO_REQ, (), (), ((void)r), 1)                                                    \
  X(SetNvsDefault, FREQCNT_SET_NVS_DEFAULT_REQ, (, uint8_t Mode), (, Mode), (r.Mode = Mode), 1)                     \
  X(GetTemperature, FREQCNT_GET_TEMPERATURE_REQ, (), (), ((void)r), 1)                                              \
  X(GetInfo, FREQCNT_GET_INFO_REQ, (, uint8_t InfoType), (, InfoType), (r.InfoType = InfoType), 1)                  \
  X(SetSysclk, FREQCNT_SET_SYSCLK_REQ, (), (), ((void)r), 1)                                                        \
  X(GetSysclk, FREQCNT_GET_SYSCLK_REQ, (), (), ((void)r), 1)                                                        \
  X(SetReferenceOffset, FREQCNT_SET_REFERENCE_OFFSET_REQ, (, uint16_t Offset), (, Offset), (r.Offset = Offset), 1)  \
  X(GetReferenceOffset, FREQCNT_GET_REFERENCE_OFFSET_REQ, (), (), ((void)r), 1)

// Removes the parentheses around a column, so a list that starts with a comma follows inst
// directly. With Params (, uint8_t Mode) the head reads uint8_t inst, uint8_t Mode; with () it
// reads uint8_t inst alone. Fill is not unpacked: it is pasted with its parentheses as one
// statement. So SetTriggerLevel's three assignments run as a comma expression, left to right, and
// ((void)r) leaves the record zeroed as SendRequest made it.
#define FREQCNT_UNPACK(...) __VA_ARGS__
// Chosen by pasting the last column onto FREQCNT_IF_: 1 keeps the buffer form's definition and 0
// expands it to nothing, so only these two values name a macro. GetManufacturerInfo, the one entry
// with 0, gets only the request and the blocking call.
#define FREQCNT_IF_1(...) __VA_ARGS__
#define FREQCNT_IF_0(...)

// Each entry makes up to three exports. The request lambda captures by reference, which holds
// because SendRequest calls it before it returns. The blocking call waits for ReqPrimitive + 1 and
// sends through the exported request function with the same arguments, so both paths build the
// same record. The request's ApiLock is then taken again inside the re-entrant one already held.
// The buffer form runs the whole blocking call, wait included, even when out is null; then only
// the copy is skipped.
#define FREQCNT_DEFINE(Op, ReqPrimitive, Params, Args, Fill, Bb)                                                         \
  TACHYRA_API void SendFreqCnt##Op##Req(uint8_t inst FREQCNT_UNPACK Params) {                                   \
    SendRequest<FreqCnt##Op##ReqType>(inst, ReqPrimitive, [&](FreqCnt##Op##ReqType & r) { Fill; });                      \
  }                                                                                                             \
  TACHYRA_API FreqCnt##Op##CfmType FreqCnt##Op##_Blocking(uint8_t inst FREQCNT_UNPACK Params) {                \
    return BlockingRequest<FreqCnt##Op##CfmType>(inst, ReqPrimitive + 1,                                                 \
                                                 [&] { SendFreqCnt##Op##Req(inst FREQCNT_UNPACK Args); });      \
  }                                                                                                             \
  FREQCNT_IF_##Bb(TACHYRA_API void FreqCnt##Op##_BlockingBb(uint8_t inst, FreqCnt##Op##CfmType* out             \
                                                                FREQCNT_UNPACK Params) {                        \
    const FreqCnt##Op##CfmType cfm = FreqCnt##Op##_Blocking(inst FREQCNT_UNPACK Args);                          \
    if (out) std::memcpy(out, &cfm, sizeof cfm);                                                                \
  })

extern "C" {
// Each of the 29 entries is expanded here with C linkage: 29 request functions, 29 blocking calls
// and 28 buffer forms, 86 exports in all. Every entry's record types are named by pasting Op
// between FreqCnt and ReqType or CfmType, so each operation needs both types under exactly those
// names.
FREQCNT_OPERATIONS(FREQCNT_DEFINE)
}  // extern "C"
