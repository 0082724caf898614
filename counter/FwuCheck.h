// The firmware version check of an instance, and the firmware updater's
// version request it starts with.
// Threads: callers hold ApiLock.
#pragma once

#include <cstdint>

#include "Base.h"
#include "DllInst.h"
#include "FreqCntMails.h"

// MERVO_FWU_GETVER_REQ and its confirm, in the blocking pattern.
FreqCntGetVersionCfmType FwuGetVersion_Blocking(std::uint8_t inst);

// Asks the firmware updater's version, then (when that times out) the
// counter's; sets the instance's CurVersion, DllVersion and FwVersion.
// 3 when neither answered, else 0.
std::uint8_t CheckFirmwareVersion(std::uint8_t inst, const CPtr<CDllInst>& instance);

// The check as FreqCntIntf_Init reports it: 3 no answer (or no connection
// to ask through), 7 the firmware's version differs from the library's
// (neither being a debug version 0), else 0.
std::uint8_t InitVersionCheck(std::uint8_t inst, const CPtr<CDllInst>& instance);
