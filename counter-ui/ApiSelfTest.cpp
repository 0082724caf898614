// Threads: see ApiSelfTest.h.
#include "ApiSelfTest.h"

namespace pellow {

namespace {

// Only the statuses listed here get a line prefix; any other failing status, including codes not
// listed, returns null, so the call is counted as failed but no line is written.
const char* StatusText(std::uint8_t status) {
  switch (status) {
    case MERVO_ERR_UNSUPPORTED: return " Unsupported: ";
    case MERVO_ERR_BUSY: return " Busy: ";
    case MERVO_ERR_TIMEOUT: return " Timeout: ";
    case MERVO_ERR_RANGE: return " Range: ";
    case MERVO_ERR_NO_ACCESS: return " No access: ";
    case MERVO_ERR_AUTHENTICATION: return " Authentication: ";
    case MERVO_ERR_VERSION: return " Version: ";
    default: return nullptr;
  }
}

// Run counts the confirms and writes the report lines for one RunApiTests call; it keeps
// references to `append` and `stop`, so it must not outlive them.
class Run {
 public:
  Run(const std::function<void(const QString&)>& append, const std::atomic<bool>& stop)
      : append_(append), stop_(stop) {}

  // One call: its confirm's status decides the count and the line.
  template <class Call>
  void operator()(const char* name, Call call) {
    // `stop` is checked only before a call starts, so a call already under way finishes; skipped
    // calls count as neither Ok nor Failed.
    if (stop_.load()) return;
    const auto cfm = call();
    // The confirm type must have an ErrorCode field; its value is narrowed to 8 bits before it is
    // compared.
    const std::uint8_t status = cfm.ErrorCode;
    if (status == MERVO_ERR_NO_ERROR) {
      ++counts.Ok;
      return;
    }
    ++counts.Failed;
    // For a busy gate-time query the line reads " Busy: FreqCntGetGateTime_Blocking", because the
    // macro passes the function name as text.
    if (const char* text = StatusText(status)) append_(QString::fromLatin1(text) + QString::fromLatin1(name));
  }
  void Header(const char* text) { append_(QString::fromLatin1(text)); }

  ApiTestCounts counts;

 private:
  const std::function<void(const QString&)>& append_;
  const std::atomic<bool>& stop_;
};

}  // namespace

ApiTestCounts RunApiTests(const CounterApi& api, std::uint8_t inst, const ApiTestGroups& groups,
                          const std::function<void(const QString&)>& append, const std::atomic<bool>& stop) {
  Run call(append, stop);
// The macro turns the function name into text and wraps the call in a lambda that captures by
// reference; __VA_OPT__ drops the comma when there are no further arguments, so
// CALL(FreqCntInit_Blocking) becomes api.FreqCntInit_Blocking(inst).
#define CALL(fn, ...) call(#fn, [&] { return api.fn(inst __VA_OPT__(, ) __VA_ARGS__); })
  if (groups.Main) {
    call.Header("\nMain tests:");
    CALL(FreqCntInit_Blocking);
    CALL(FreqCntSetConnectionMode_Blocking, FREQCNT_CONMODE_INTREF);
    CALL(FreqCntGetConnectionMode_Blocking);
    CALL(FreqCntSetImpedance_Blocking, 1);
    CALL(FreqCntGetImpedance_Blocking);
    CALL(FreqCntSetDcCoupling_Blocking, 1);
    CALL(FreqCntGetDcCoupling_Blocking);
    CALL(FreqCntSetGateTime_Blocking, FREQCNT_GATETIME_10MS);
    CALL(FreqCntGetGateTime_Blocking);
    CALL(FreqCntSetTriggerLevel_Blocking, 100, 0, 0);
    CALL(FreqCntGetTriggerLevel_Blocking);
    CALL(FreqCntGetFrequency_Blocking, FREQCNT_MEASUREMODE_NOWAIT);
  }
  if (groups.Debug) {
    call.Header("\nDebug tests:");
    CALL(FreqCntGetInfo_Blocking, 0);
  }
  if (groups.System) {
    call.Header("\nSystem tests:");
    // The userdata record is value-initialised and written, then read back with the same two
    // arguments.
    const FreqCntUserdataType zeros{};
    CALL(FreqCntWriteUserdata_Blocking, 16, 2, zeros);
    CALL(FreqCntReadUserdata_Blocking, 16, 2);
    CALL(FreqCntGetStatus_Blocking);
    CALL(FreqCntGetVersion_Blocking);
    CALL(FreqCntGetFirmwareInfo_Blocking);
    CALL(FreqCntSetReferenceOffset_Blocking, 0);
    CALL(FreqCntGetReferenceOffset_Blocking);
    CALL(FreqCntSetNvsDefault_Blocking, MERVO_NVS_DEFAULTMODE_USER);
    CALL(FreqCntGetTemperature_Blocking);
  }
  if (groups.Admin) {
    call.Header("\nAdministrator tests:");
    const MervoPasswordType empty{};
    CALL(FreqCntSetAccessMode_Blocking, MERVO_ACCESS_MODE_USER, empty);
    CALL(FreqCntGetAccessMode_Blocking);
    CALL(FreqCntSetSerialno_Blocking, 0, 6502);
    CALL(FreqCntGetSerialno_Blocking);
    CALL(FreqCntSetSysclk_Blocking);
    CALL(FreqCntGetSysclk_Blocking);
  }
#undef CALL
  // Ok plus Failed is the number of calls made. With Main and Debug checked and no stop, they add
  // up to 12 + 1 = 13.
  return call.counts;
}

}  // namespace pellow
