// A 32-bit program of the client library (no test framework exists for
// -m32 here): against a server and a simulated target started by the test,
// it writes target memory, reads it back through the export table's
// decorated name, and reads the protocol version. Prints "ok" and exits 0,
// or prints the first failure and exits 1. With -start it asks the library
// to start the given program under an empty server name and prints the
// answer ("start <code>").
// Usage: req32_client <server name> | req32_client -start <server program>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "Corvane.h"

namespace {

int Fail(const char* what, int code) {
  std::printf("FAIL %s: %d\n", what, code);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage", 0);
  static_assert(sizeof(void*) == 4, "this program is the 32-bit client");
  if (std::strcmp(argv[1], "-start") == 0) {
    if (argc < 3) return Fail("usage", 0);
    std::printf("start %d\n", static_cast<int>(VornStartServer(argv[2], "", VORN_START_LOG_NONE)));
    return 0;
  }
  VornErrorType err = VORN_ERROR_SUCCESS;
  VornProgramIdType pid = 0;
  VornClientType* c = VornConnectLocalAutoPid(&err, argv[1], &pid);
  if (!c) return Fail("connect", err);
  const std::uint8_t data[8] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87};
  std::uint8_t back[8] = {};
  std::uint32_t version = 0;
  int rc = 0;
  using ReadFn = decltype(&VornMemoryRead);
  const CorvaneExportType* row = CorvaneExportByName("_VornMemoryRead@24");
  if ((err = VornTestTargetConnection(c, 20000)) != VORN_ERROR_SUCCESS) rc = Fail("test connection", err);
  else if ((err = VornMemoryWrite(c, 20000, 3, 0x4000, 8, data)) != VORN_ERROR_SUCCESS) rc = Fail("memory write", err);
  else if (!row || row->Ordinal != 19) rc = Fail("export table", 0);
  else if ((err = reinterpret_cast<ReadFn>(row->Function)(c, 20000, 3, 0x4000, 8, back)) != VORN_ERROR_SUCCESS)
    rc = Fail("memory read", err);
  else if (std::memcmp(back, data, sizeof data) != 0) rc = Fail("memory read back", 0);
  else if ((err = VornGetLumoVersion(c, 20000, &version)) != VORN_ERROR_SUCCESS) rc = Fail("version", err);
  VornDisconnect(c);
  if (rc == 0) std::printf("ok %X %08X\n", pid, version);
  return rc;
}
