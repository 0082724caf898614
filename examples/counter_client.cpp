// A program of the counter library: opens one counter instance on the port
// server's PC simulation (COM port 0), measures one frequency, prints it and
// closes the instance. VORN names the port server program; when none of that
// name runs, the library starts it.
//
// Usage: counter_client [server name]      (default Quayhold)
// Exit status: 0 measured, 1 no instance or an error answer, 64 usage.
#include <cstdio>

#include "Tachyra.h"

int main(int argc, char** argv) {
  const char* server = argc > 1 ? argv[1] : "Quayhold";
  if (argc > 2) {
    std::fprintf(stderr, "usage: counter_client [server name]\n");
    return 64;
  }
  uint8_t inst = 0;
  FreqCntIntf_Init(&inst, "example", server, 0, 5000);
  if (inst == 0) {
    std::fprintf(stderr, "counter_client: no instance on %s\n", server);
    return 1;
  }
  const FreqCntGetFrequencyCfmType cfm = FreqCntGetFrequency_Blocking(inst, FREQCNT_MEASUREMODE_NORMAL);
  if (cfm.ErrorCode == MERVO_ERR_NO_ERROR)
    std::printf("frequency %d.%09u Hz\n", int(cfm.Result_Int), unsigned(cfm.Result_Frac));
  else
    std::fprintf(stderr, "counter_client: error %u\n", unsigned(cfm.ErrorCode));
  FreqCntIntf_DeleteInstance(inst, 0);
  return cfm.ErrorCode == MERVO_ERR_NO_ERROR ? 0 : 1;
}
