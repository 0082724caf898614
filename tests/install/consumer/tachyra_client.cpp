// A program built against an installed counter library alone (64-bit, and
// 32-bit with the 32-bit library): one instance in PC simulation of the port
// server named by its argument (VORN names the server program), one status
// request, the confirm's error code printed.
#include <cstdio>

#include "Tachyra.h"

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  uint8_t inst = 0;
  FreqCntIntf_Init(&inst, "consumer", argv[1], 0, 5000);
  if (inst == 0) {
    std::fprintf(stderr, "no instance\n");
    return 1;
  }
  const FreqCntGetStatusCfmType cfm = FreqCntGetStatus_Blocking(inst);
  std::printf("status error %u\n", unsigned(cfm.ErrorCode));
  FreqCntIntf_DeleteInstance(inst, 0);
  return cfm.ErrorCode == MERVO_ERR_NO_ERROR ? 0 : 1;
}
