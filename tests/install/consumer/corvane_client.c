/* A C program built against an installed client library alone: connects
   to the port server named by its argument and prints the server's
   version and the number of connections. */
#include <stdio.h>

#include "Corvane.h"

int main(int argc, char** argv) {
  VornErrorType err = VORN_ERROR_SUCCESS;
  VornProgramIdType pid = 0;
  VornVersionInfoType version;
  uint32_t count = 0;
  VornClientType* c;
  if (argc != 2) return 64;
  c = VornConnectLocalAutoPid(&err, argv[1], &pid);
  if (!c) {
    fprintf(stderr, "connect: %s\n", VornGetErrorString(err));
    return 1;
  }
  err = VornGetServerVersion(c, &version);
  if (err == VORN_ERROR_SUCCESS) err = VornGetConnectionCount(c, &count);
  if (err == VORN_ERROR_SUCCESS)
    printf("server %u.%u connections %u\n", (unsigned)version.Major, (unsigned)version.Minor, (unsigned)count);
  else
    fprintf(stderr, "request: %s\n", VornGetErrorString(err));
  VornDisconnect(c);
  return err == VORN_ERROR_SUCCESS ? 0 : 1;
}
