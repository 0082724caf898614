// The firmware exports: whether a newer firmware lies in the installation
// directory, and the update itself (the loader run, the copy step, the
// boxes and the end of the process).
// Threads: any caller; both hold ApiLock for their whole run, the update
// through the loader's run and the boxes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DllCore.h"
#include "Files.h"
#include "FreqCntIntf.h"
#include "FreqCntRequests.h"
#include "FwuCheck.h"
#include "IntfExports.h"
#include "FwuRun.h"
#include "FwuSettings.h"
#include "FwuVersion.h"
#include "MessageBox.h"
#include "RequestCore.h"

namespace {

fwu::VersionAnswer AnswerOf(const FreqCntGetVersionCfmType& cfm) { return {cfm.ErrorCode, cfm.VersionNo}; }

}  // namespace

FreqCntGetVersionCfmType FwuGetVersion_Blocking(std::uint8_t inst) {
  return BlockingRequest<FreqCntGetVersionCfmType>(inst, MERVO_FWU_GETVER_CFM, [&] {
    SendRequest<FreqCntMailHeaderType>(inst, MERVO_FWU_GETVER_REQ, [](FreqCntMailHeaderType&) {});
  });
}

std::uint8_t CheckFirmwareVersion(std::uint8_t inst, const CPtr<CDllInst>& instance) {
  fwu::FwuVersions v;
  const std::uint8_t r = fwu::CheckFirmwareVersion(
      CDllInst::GetDllVersion(), [&] { return AnswerOf(FwuGetVersion_Blocking(inst)); },
      [&] { return AnswerOf(FreqCntGetVersion_Blocking(inst)); }, &v);
  instance->CurVersion = v.Cur;
  instance->DllVersion = v.Dll;
  instance->FwVersion = v.Fw;
  return r;
}

std::uint8_t InitVersionCheck(std::uint8_t inst, const CPtr<CDllInst>& instance) {
  const CPtr<CPortSrvInst> link = instance->GetPortSrvInst();
  if (link.IsNull() || !link->HasClient()) return MERVO_ERR_TIMEOUT;
  if (CheckFirmwareVersion(inst, instance) != 0) return MERVO_ERR_TIMEOUT;
  const bool read = instance->FwVersion != fwu::kNoVersion;
  const bool debug = instance->FwVersion == 0 || instance->DllVersion == 0;
  return read && !debug && instance->FwVersion != instance->DllVersion ? MERVO_ERR_VERSION : MERVO_ERR_NO_ERROR;
}

extern "C" {

TACHYRA_API uint8_t FreqCntIntf_CheckFwu(uint8_t inst, uint16_t* pCurVer, uint16_t* pAvailVer) {
  try {
    LockGuard api(&ApiLock());
    std::string path;
    if (!fwu::ReadFwuPath(&path)) return 0;
    CPtr<CDllInst> instance = DllInstFactory.GetInst(inst);
    if (instance.IsNull()) return 0;
    CheckFirmwareVersion(inst, instance);
    std::uint16_t cur = 0, avail = 0;
    const std::uint8_t newer = fwu::FindNewerFirmware(path, instance->CurVersion, &cur, &avail);
    if (pCurVer) *pCurVer = cur;
    if (pAvailVer) *pAvailVer = avail;
    return newer;
  } catch (...) {
    return 0;
  }
}

TACHYRA_API void FreqCntIntf_StartFwu(uint8_t inst, const char* arg) {
  int exitCode = 1;
  bool started = false;
  try {
    LockGuard api(&ApiLock());
    fwu::UpdatePlan plan;
    {
      CPtr<CDllInst> instance = DllInstFactory.GetInst(inst);
      if (instance.IsNull()) return;
      if (CheckFirmwareVersion(inst, instance) != 0) {
        ShowErrorBox(fwu::kStartErrorCaption, fwu::kStartErrorText);
        return;
      }
      char name[256] = {};
      if (const CPtr<CPortSrvInst> link = instance->GetPortSrvInst(); !link.IsNull())
        link->GetInfo(name, nullptr, nullptr, nullptr);
      plan.PortSrvName = name;
      if (!fwu::ReadFwuPath(&plan.FwuPath)) return;
      plan.Arg = arg ? arg : "";
      // Nothing starts with a path or command line that would have to be cut.
      if (const std::string why = fwu::CheckUpdateLimits(plan.FwuPath, plan.PortSrvName, plan.Arg); !why.empty()) {
        ShowErrorBox(fwu::kStartErrorCaption, (std::string(fwu::kStartErrorText) + "\n\n" + why).c_str());
        return;
      }
      // Our reference goes first: the factory deletes only an instance
      // that nobody else holds.
    }
    started = true;
    DeleteInstWhenFree(inst, 0);
    plan.CurrentDir = plat::currentDirectory();
    exitCode = fwu::CompleteUpdate(plan, [](const fwu::FwuBox& box) {
      if (box.YesNo) return AskYesNoBox(box.Caption.c_str(), box.Text.c_str());
      ShowInfoBox(box.Caption.c_str(), box.Text.c_str());
      return true;
    });
  } catch (...) {
    // Before the instance is let go the update has not started: return.
    // After it, the process ends as after a failed update.
    if (!started) return;
  }
  std::fflush(nullptr);
  std::_Exit(exitCode);
}

}  // extern "C"
