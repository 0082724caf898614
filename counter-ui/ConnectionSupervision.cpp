// Threads: see ConnectionSupervision.h.
#include "ConnectionSupervision.h"

namespace pellow {

TickOutcome RunSupervisionTick(const CounterApi& api, std::uint8_t inst, int state) {
  const bool ok = api.FreqCntIntf_CheckConnection(inst, 1000) != 0;
  switch (state) {
    case kStateNoConnection: {
      if (!ok) return TickOutcome::Unchanged;
      const FreqCntGetStatusCfmType status = api.FreqCntGetStatus_Blocking(inst);
      if (status.ErrorCode != MERVO_ERR_NO_ERROR) return TickOutcome::Unchanged;
      if (status.Status & 0x0001) return TickOutcome::Ready;  // InitDone
      [[fallthrough]];  // state 2 within the same tick
    }
    case kStateNotInitialised:
      // The check is not looked at here: a lost link shows as a failed init.
      return api.FreqCntInit_Blocking(inst).ErrorCode == MERVO_ERR_NO_ERROR ? TickOutcome::Initialised
                                                                            : TickOutcome::InitFailed;
    case kStateReady:
      return ok ? TickOutcome::Unchanged : TickOutcome::Lost;
    default:
      return TickOutcome::Unchanged;
  }
}

}  // namespace pellow
