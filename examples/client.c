/* A client of the port server in C: connects under a program id the server
   gives it, sends one packet to itself, waits on its up-link event for the
   answer, prints the answer and disconnects. It needs a server with the
   loopback transport (id 4), which hands each packet to the program its
   first byte names, so the packet comes back to its sender.

   Usage: client [server name]      (default Quayhold)
   Exit status: 0 the answer came, 1 no server or no answer within 5 s,
   64 usage. */
#include <stdio.h>
#include <string.h>

#include "Corvane.h"

/* How long the example waits for its answer and for room to send. */
#define ANSWER_MS 5000u

/* Takes one packet, waiting on the up-link event. The event is reset before
   each look at the channel: a packet handed over after the look sets it
   again, so the wait cannot miss it. */
static VornErrorType receive(VornClientType* c, VornLumoMessageType* msg, uint32_t* size) {
  for (;;) {
    VornErrorType err;
    VornResetEvent(c, c->UlDataInEvent);
    err = VornGetPacketFromServer(c, msg, size);
    if (err != VORN_ERROR_NO_DATA) return err;
    err = VornWaitForEvent(c, c->UlDataInEvent, ANSWER_MS);
    if (err != VORN_ERROR_SUCCESS) return err;
  }
}

/* Sends one packet; when both down-link buffers are full, waits on the
   free-space event for the server to take one. */
static VornErrorType send(VornClientType* c, const VornLumoMessageType* msg, uint32_t size) {
  for (;;) {
    VornErrorType err;
    VornResetEvent(c, c->DlFreeSpaceEvent);
    err = VornSendPacketToServer(c, msg, size);
    if (err != VORN_ERROR_NO_DATA) return err;
    err = VornWaitForEvent(c, c->DlFreeSpaceEvent, ANSWER_MS);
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

  if (argc > 2) {
    fprintf(stderr, "usage: client [server name]\n");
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
  err = send(c, &packet, 2 + sizeof text - 1);
  if (err == VORN_ERROR_SUCCESS) err = receive(c, &answer, &size);
  if (err != VORN_ERROR_SUCCESS) {
    fprintf(stderr, "client: %s\n", VornGetErrorString(err));
    VornDisconnect(c);
    return 1;
  }
  printf("program id %u got %u bytes:", (unsigned)id, (unsigned)size);
  for (i = 0; i < size; ++i) printf(" %02X", ((const uint8_t*)&answer)[i]);
  printf("\n");
  VornDisconnect(c);
  return 0;
}
