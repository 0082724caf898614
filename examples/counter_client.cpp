// A program of the counter library: opens one counter instance on the port
// server's PC simulation (COM port 0), measures one frequency, prints it and
// closes the instance. VORN names the port server program; when none of that
// name runs, the library starts it, and stops it again when this program
// ends (the library's rule: a server is stopped at the end when the ending
// program was the last one connected to it).
//
// Usage: counter_client [server name]      (default Quayhold)
//        counter_client -h | --help
// Exit status: 0 measured, 1 no instance, no answer or an error answer,
// 64 usage.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "Tachyra.h"

namespace {

// How long the example waits for each answer of the instrument.
constexpr uint32_t kAnswerMs = 5000;

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: counter_client [server name]\n"
               "Measures one frequency of the instrument that a program plays in PC simulation\n"
               "(COM port 0) at the port server of that name (default Quayhold), and prints it.\n"
               "VORN names the Quayhold program, which is started when no server of that name\n"
               "runs, and stopped again at the end.\n");
}

// The library's reports of errors that belong to no instance (a server that
// cannot be started, say) go to standard error; without a handler the
// library would end the program. It may run on the library's threads.
std::atomic<bool> gLibraryError{false};

void OnLibraryError(uint8_t errNo, const char* function, const char*, uint32_t, const char* text) {
  gLibraryError = true;
  std::fprintf(stderr, "counter_client: library error %u in %s%s%s\n", unsigned(errNo), function,
               text[0] == ':' ? "" : ": ", text);
}

// A status the instrument (or the wait for it) gave, with what to check.
// Each request waits kAnswerMs for its answer; the version check at the
// start sends two when the first goes unanswered (the firmware updater's
// version, then the instrument's own).
void SayFailure(const char* what, uint8_t code, const char* server, bool versionCheck) {
  char name[32] = "";
  FreqCntIntf_DecodeErrorCode(code, name);
  std::fprintf(stderr, "counter_client: %s: %s (%u)\n", what, name, unsigned(code));
  if (code != MERVO_ERR_TIMEOUT) return;
  const unsigned seconds = unsigned(kAnswerMs / 1000);
  if (versionCheck)
    std::fprintf(stderr, "The instrument answered neither of its two version requests, %u s each (%u s in all).\n",
                 seconds, 2 * seconds);
  else
    std::fprintf(stderr, "The instrument did not answer within %u s.\n", seconds);
  std::fprintf(stderr,
               "Check that a program plays it in PC simulation at server %s (for a trial:\n"
               "counter_target -n%s -p5 -claim), and that %s is the server's name.\n",
               server, server, server);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    Usage(stdout);
    return 0;
  }
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    Usage(stderr);
    return 64;
  }
  const char* server = argc > 1 ? argv[1] : "Quayhold";
  FreqCntIntf_InstallDefaultErrorHandler(OnLibraryError);
  uint8_t inst = 0;
  const uint8_t init = FreqCntIntf_Init(&inst, "example", server, 0, kAnswerMs);
  if (inst == 0) {
    std::fprintf(stderr, "counter_client: no instance on %s (all instance numbers taken)\n", server);
    return 1;
  }
  uint8_t code = init;
  if (init == MERVO_ERR_NO_ERROR || init == MERVO_ERR_VERSION) {
    const FreqCntGetFrequencyCfmType cfm = FreqCntGetFrequency_Blocking(inst, FREQCNT_MEASUREMODE_NORMAL);
    code = cfm.ErrorCode;
    if (code == MERVO_ERR_NO_ERROR)
      std::printf("frequency %d.%09u Hz\n", int(cfm.Result_Int), unsigned(cfm.Result_Frac));
    else
      SayFailure("the frequency measurement failed", code, server, false);
  } else if (gLibraryError) {
    std::fprintf(stderr,
                 "counter_client: no connection to a port server named %s (the library said why above).\n"
                 "Check that VORN holds the full path of the Quayhold program.\n",
                 server);
  } else {
    SayFailure("the instrument did not answer its version request", init, server, true);
  }
  // Stop flag set: when this program is the last one connected, which it is
  // at a server the library had to start, the server ends with it.
  FreqCntIntf_DeleteInstance(inst, 1);
  return code == MERVO_ERR_NO_ERROR ? 0 : 1;
}
