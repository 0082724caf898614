/* A client of the port server in C: connects under a program id the server
   gives it, sends one packet to itself, waits for the answer, prints it and
   disconnects. It needs a server with the loopback transport (id 4), which
   hands each packet to the program its first byte names, so the packet
   comes back to its sender.

   Usage: client [server name]      (default Quayhold)
          client -h | --help
   Exit status: 0 the answer came, 1 no server or no answer within 5 s,
   64 usage. */
#include <stdio.h>
#include <string.h>

#include "Corvane.h"

/* How long the example waits for its answer. */
#define ANSWER_MS 5000u

static void usage(FILE* to) {
  fprintf(to,
          "usage: client [server name]\n"
          "Sends one packet to itself through the port server of that name (default\n"
          "Quayhold), which must run the loopback transport (Type=4 in [TransportLayer]\n"
          "of its Quayhold.ini), and prints the packet that comes back.\n");
}

/* The transports by the id the server's settings give them. */
static const char* transportName(VornTlIdType id) {
  static const char* const names[] = {"disabled", "UART", "USB through libKestrel.so", "USB through libHalyard.so",
                                      "loopback", "PC simulation", "TCP socket", "USB HID"};
  return id < sizeof names / sizeof names[0] ? names[id] : "unknown";
}

/* Why nothing came back: the transport the server runs, which a client may
   have set in place of its ini file's; when the server does not say, the
   setting to check. */
static void reportNoAnswer(VornClientType* c, const char* server) {
  VornTlIdType tl = 0;
  VornTlParametersType parameters;
  if (VornGetTransportLayer(c, &tl, &parameters) == VORN_ERROR_SUCCESS) {
    fprintf(stderr,
            "client: nothing came back within %u s (VORN_ERROR_NO_DATA). Server %s runs\n"
            "transport %u (%s). The packet returns to its sender only through the loopback\n"
            "transport (Type=4 in [TransportLayer] of Quayhold.ini); another transport hands\n"
            "the packet to its target, which need not answer it.\n",
            ANSWER_MS / 1000u, server, (unsigned)tl, transportName(tl));
    return;
  }
  fprintf(stderr,
          "client: nothing came back within %u s (VORN_ERROR_NO_DATA). The packet returns to its\n"
          "sender only through the loopback transport: check that server %s runs with\n"
          "Type=4 in [TransportLayer] of its Quayhold.ini; another transport hands the\n"
          "packet to its target, which need not answer it.\n",
          ANSWER_MS / 1000u, server);
}

/* Sends one packet and takes the answer. Both waits are one: while the
   send finds no room, the program keeps reading, and while it waits for
   the answer it hands over what its send left in a partly filled buffer.
   The events are reset before each look at the channel: whatever happens
   after the look sets them again, so the wait cannot miss it. */
static VornErrorType exchange(VornClientType* c, const VornLumoMessageType* out, uint32_t outSize,
                              VornLumoMessageType* in, uint32_t* inSize) {
  int sent = 0;
  for (;;) {
    uint32_t events = VORN_EVENT_DATA_IN | VORN_EVENT_FREE_SPACE;
    VornErrorType err;
    VornResetEvent(c, c->UlDataInEvent);
    VornResetEvent(c, c->DlFreeSpaceEvent);
    if (!sent) {
      err = VornSendPacketToServer(c, out, outSize);
      if (err == VORN_ERROR_SUCCESS) sent = 1;
      else if (err != VORN_ERROR_NO_DATA) return err; /* no room yet: wait */
    }
    if (sent) {
      /* A sent packet may wait in the client until the server is free;
         nothing else would send it on while this program only waits. */
      err = VornSendPendingPacketsToServer(c);
      if (err != VORN_ERROR_SUCCESS && err != VORN_ERROR_NO_DATA) return err;
    }
    err = VornGetPacketFromServer(c, in, inSize);
    if (err != VORN_ERROR_NO_DATA) return err; /* the answer, or a failure */
    err = VornWaitForEvents(c, &events, ANSWER_MS);
    if (err != VORN_ERROR_SUCCESS) return err;
  }
}

int main(int argc, char** argv) {
  const char* server = argc > 1 ? argv[1] : "Quayhold";
  static VornLumoMessageType packet, answer; /* 64 KiB each: not on the stack */
  const char text[] = "hello";
  VornErrorType err = VORN_ERROR_SUCCESS;
  VornProgramIdType id = 0;
  VornClientType* c;
  uint32_t size = 0, i;

  if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    usage(stdout);
    return 0;
  }
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    usage(stderr);
    return 64;
  }
  c = VornConnectLocalAutoPid(&err, server, &id);
  if (!c) {
    fprintf(stderr, "client: connect to %s: %s\n", server, VornGetErrorString(err));
    return 1;
  }
  /* The first byte names the receiving program: here this one. */
  packet.ProgramId = id;
  packet.TaskId = 0x11;
  memcpy(packet.Message.Data, text, sizeof text - 1);
  err = exchange(c, &packet, 2 + sizeof text - 1, &answer, &size);
  if (err == VORN_ERROR_NO_DATA) {
    reportNoAnswer(c, server);
  } else if (err != VORN_ERROR_SUCCESS) {
    fprintf(stderr, "client: %s\n", VornGetErrorString(err));
  }
  VornDisconnect(c);
  if (err != VORN_ERROR_SUCCESS) return 1;
  printf("program id %u got %u bytes:", (unsigned)id, (unsigned)size);
  for (i = 0; i < size; ++i) printf(" %02X", ((const uint8_t*)&answer)[i]);
  printf("\n");
  return 0;
}
