// The counter mail records as the instrument and the GUI read them: every
// size and field offset pinned as literals, so a layout change fails here
// as well as in the header's own checks.
#include <gtest/gtest.h>

#include <cstddef>

#include "FreqCntMails.h"
#include "Tachyra.h"

namespace {

// Each row pairs what the compiler made of a type with the literal it must match: sizeof beside
// expectedSize, and offsetof of the named field beside expectedOffset.
struct Layout {
  const char* legend;
  std::size_t size;
  std::size_t expectedSize;
  std::size_t offset;  // of the record's last field
  std::size_t expectedOffset;
};

// ROW stringizes the type and field into the legend. For example, ROW(FreqCntInitReqType, InstNo,
// 3, 2) yields the legend "FreqCntInitReqType.InstNo", then sizeof, 3, offsetof and 2. offsetof
// needs a standard-layout type.
#define ROW(T, f, size, at) {#T "." #f, sizeof(T), size, offsetof(T, f), at}

TEST(MailLayout, EveryRecordHasItsSizeAndOffsets) {
  // The offsets show the records packed with no alignment padding. In
  // FreqCntSetTriggerLevelReqType, TrigLvl sits at 3 and PosEdge at 5, so TrigLvl takes two bytes
  // and the record ends at 7. Request parameters start at 3, after the two primitive bytes and the
  // instance byte that Request in CounterCalls.h prepends; confirm fields here start at 4. A type
  // may appear in several rows, one per checked field.
  const Layout rows[] = {
      ROW(FreqCntMailType, Raw, 73, 0),
      ROW(FreqCntSetConnectionModeReqType, Mode, 4, 3),
      ROW(FreqCntSetConnectionModeCfmType, ErrorCode, 4, 3),
      ROW(FreqCntGetConnectionModeReqType, InstNo, 3, 2),
      ROW(FreqCntGetConnectionModeCfmType, Mode, 5, 4),
      ROW(FreqCntSetImpedanceReqType, LowImp, 4, 3),
      ROW(FreqCntGetImpedanceCfmType, LowImp, 5, 4),
      ROW(FreqCntSetDcCouplingReqType, DcCoupled, 4, 3),
      ROW(FreqCntGetDcCouplingCfmType, DcCoupled, 5, 4),
      ROW(FreqCntInitReqType, InstNo, 3, 2),
      ROW(FreqCntInitCfmType, ErrorCode, 4, 3),
      ROW(FreqCntGetStatusCfmType, Status, 6, 4),
      ROW(FreqCntGetVersionCfmType, VersionNo, 22, 4),
      ROW(FreqCntGetVersionCfmType, VersionInfo, 22, 6),
      ROW(FreqCntGetFirmwareInfoCfmType, LinkDate, 73, 4),
      ROW(FreqCntGetFirmwareInfoCfmType, Label, 73, 9),
      ROW(FreqCntSetGateTimeReqType, GateTime, 4, 3),
      ROW(FreqCntGetGateTimeCfmType, GateTime, 5, 4),
      ROW(FreqCntSetTriggerLevelReqType, TrigLvl, 7, 3),
      ROW(FreqCntSetTriggerLevelReqType, PosEdge, 7, 5),
      ROW(FreqCntSetTriggerLevelReqType, Auto, 7, 6),
      ROW(FreqCntSetTriggerLevelCfmType, Triggered, 5, 4),
      ROW(FreqCntGetTriggerLevelCfmType, TrigLvl, 9, 4),
      ROW(FreqCntGetTriggerLevelCfmType, Triggered, 9, 6),
      ROW(FreqCntGetTriggerLevelCfmType, PosEdge, 9, 7),
      ROW(FreqCntGetTriggerLevelCfmType, Auto, 9, 8),
      ROW(FreqCntGetFrequencyReqType, Mode, 4, 3),
      ROW(FreqCntGetFrequencyCfmType, Result_Int, 20, 4),
      ROW(FreqCntGetFrequencyCfmType, Result_Frac, 20, 8),
      ROW(FreqCntGetFrequencyCfmType, Reserved, 20, 12),
      ROW(FreqCntGetManufacturerInfoCfmType, ProdDate, 17, 4),
      ROW(FreqCntGetManufacturerInfoCfmType, MainboardSerial, 17, 9),
      ROW(FreqCntGetManufacturerInfoCfmType, HwVersion, 17, 13),
      ROW(FreqCntGetManufacturerInfoCfmType, TestVersion, 17, 15),
      ROW(FreqCntWriteUserdataReqType, Addr, 22, 3),
      ROW(FreqCntWriteUserdataReqType, ByteCount, 22, 5),
      ROW(FreqCntWriteUserdataReqType, Data, 22, 6),
      ROW(FreqCntWriteUserdataCfmType, ErrorCode, 4, 3),
      ROW(FreqCntReadUserdataReqType, Addr, 6, 3),
      ROW(FreqCntReadUserdataReqType, ByteCount, 6, 5),
      ROW(FreqCntReadUserdataCfmType, ByteCount, 21, 4),
      ROW(FreqCntReadUserdataCfmType, Data, 21, 5),
      ROW(FreqCntSetAccessModeReqType, AccessMode, 12, 3),
      ROW(FreqCntSetAccessModeReqType, Password, 12, 4),
      ROW(FreqCntGetAccessModeCfmType, AccessMode, 5, 4),
      ROW(FreqCntSetSerialnoReqType, SetPrimary, 8, 3),
      ROW(FreqCntSetSerialnoReqType, SerialNo, 8, 4),
      ROW(FreqCntGetSerialnoCfmType, PrimSerialNo, 12, 4),
      ROW(FreqCntGetSerialnoCfmType, SecSerialNo, 12, 8),
      ROW(FreqCntSetNvsDefaultReqType, Mode, 4, 3),
      ROW(FreqCntGetTemperatureCfmType, Temperature, 5, 4),
      ROW(FreqCntGetInfoReqType, InfoType, 4, 3),
      ROW(FreqCntGetInfoCfmType, InfoType, 15, 4),
      ROW(FreqCntGetInfoCfmType, Info0, 15, 5),
      ROW(FreqCntGetInfoCfmType, Info1, 15, 7),
      ROW(FreqCntGetInfoCfmType, Info2, 15, 9),
      ROW(FreqCntGetInfoCfmType, Info3, 15, 11),
      ROW(FreqCntSetSysclkReqType, InstNo, 3, 2),
      ROW(FreqCntGetSysclkCfmType, Value, 5, 4),
      ROW(FreqCntSetReferenceOffsetReqType, Offset, 5, 3),
      ROW(FreqCntGetReferenceOffsetCfmType, Offset, 6, 4),
      ROW(FreqCntResetIndType, InstNo, 3, 2),
      ROW(FreqCntFrequencyResultIndType, ErrorCode, 12, 3),
      ROW(FreqCntFrequencyResultIndType, Result_Int, 12, 4),
      ROW(FreqCntFrequencyResultIndType, Result_Frac, 12, 8),
      ROW(FreqCntIntfTestDataType, Val32, 8, 3),
      ROW(FreqCntIntfTestDataType, Val8b, 8, 7),
  };
  // EXPECT rather than ASSERT lets every mismatching row be reported in one run, each tagged with
  // its legend.
  for (const Layout& r : rows) {
    EXPECT_EQ(r.size, r.expectedSize) << r.legend;
    EXPECT_EQ(r.offset, r.expectedOffset) << r.legend;
  }
}

// Blocking in CounterCalls.h derives the confirm it waits for as the request's primitive plus one,
// so a pair that broke this rule would make it wait for the wrong mail.
TEST(MailLayout, PrimitivesPairAndTheHandlerKeyFollowsTheLast) {
  // A confirm is its request plus one; the key lies one past the range.
  EXPECT_EQ(FREQCNT_GET_FREQUENCY_CFM, FREQCNT_GET_FREQUENCY_REQ + 1);
  EXPECT_EQ(FREQCNT_GET_REFERENCE_OFFSET_CFM, 0x729B);
  // The any-primitive key must be exactly one past the last primitive, so it never equals a real
  // one.
  EXPECT_EQ(FREQCNT_ANY_PRIMITIVE, FREQCNT_LAST_PRIMITIVE + 1);
  // These values are pinned as literals, so renumbering either indication, or the last confirms,
  // fails here.
  EXPECT_EQ(FREQCNT_RESET_IND, 0x7250);
  EXPECT_EQ(FREQCNT_FREQUENCY_RESULT_IND, 0x7251);
  EXPECT_EQ(MERVO_FWU_GETVER_CFM, 0x5FFF);
}

}  // namespace
