/* One program of a ring for the multi-process channel tests, in C89 as a C
   user writes it: it sends <count> numbered packets of 6 to <size> bytes to
   the program <next> and takes <count> from the program before it, checking
   that each one comes once, in order and whole. Whenever it can neither
   send nor read it waits with VornWaitForEvents for data in or free space
   at once, so that it keeps reading while it waits to send. It says
   "READY" once connected, starts on a line on its standard input (once
   every program of the ring is there), says "DONE" once the last packet
   came, then hands
   over what it still holds until a packet with task id 0xFF tells it to
   disconnect.

     vorn_ring <server name> <program id> <next id> <count> <size>

   Exit codes: 0 told to stop, 1 bad arguments or connect failed, 2 a call
   failed, 3 the connection broke, 4 a packet came twice, late, early or
   damaged. Threads: main only. */
#include <stdio.h>
#include <stdlib.h>

#include "Corvane.h"

#define STOP_TASK 0xFF
#define DATA_TASK 0x01

/* The size of packet `seq`: changing, so that records straddle the ends
   of the buffers at changing places. */
static unsigned long size_of(unsigned long seq, unsigned long most) {
  return 6u + (seq * 37u) % (most - 5u);
}

static unsigned char pattern(unsigned long seq, unsigned long i) {
  return (unsigned char)(seq * 131u + i * 7u + 1u);
}

/* Bytes 0 and 1: the receiver and the task; 2 to 5: the sequence number,
   little-endian; then the pattern. */
static void fill(VornLumoMessageType* m, unsigned char to, unsigned long seq, unsigned long size) {
  unsigned char* b = (unsigned char*)m;
  unsigned long i;
  b[0] = to;
  b[1] = DATA_TASK;
  for (i = 0; i < 4; ++i) b[2 + i] = (unsigned char)(seq >> (8 * i));
  for (i = 6; i < size; ++i) b[i] = pattern(seq, i);
}

/* 1 when the packet is number `seq`, whole. */
static int intact(const VornLumoMessageType* m, uint32_t got, unsigned long seq, unsigned long most) {
  const unsigned char* b = (const unsigned char*)m;
  unsigned long i, number = 0, size = size_of(seq, most);
  if (got != size || b[1] != DATA_TASK) return 0;
  for (i = 0; i < 4; ++i) number |= (unsigned long)b[2 + i] << (8 * i);
  if (number != seq) return 0;
  for (i = 6; i < size; ++i)
    if (b[i] != pattern(seq, i)) return 0;
  return 1;
}

static int failed(const char* what, VornErrorType e) {
  fprintf(stderr, "vorn_ring: %s: %s\n", what, VornGetErrorString(e));
  return e == VORN_ERROR_BROKEN_CONNECTION ? 3 : 2;
}

static int ring(VornClientType* c, unsigned char next, unsigned long count, unsigned long most) {
  static VornLumoMessageType out, in;
  unsigned long sent = 0, taken = 0;
  for (;;) {
    uint32_t mask = VORN_EVENT_DATA_IN | VORN_EVENT_FREE_SPACE, got = 0;
    VornErrorType e;
    /* Reset before looking: whatever comes after the look sets them
       again, so the wait below misses nothing. */
    VornResetEvent(c, c->UlDataInEvent);
    VornResetEvent(c, c->DlFreeSpaceEvent);
    while ((e = VornGetPacketFromServer(c, &in, &got)) == VORN_ERROR_SUCCESS) {
      if (got >= 2 && in.TaskId == STOP_TASK) {
        VornDisconnect(c);
        return 0;
      }
      if (taken == count || !intact(&in, got, taken, most)) {
        fprintf(stderr, "vorn_ring: packet %lu (%lu bytes) is not the one expected\n", taken, (unsigned long)got);
        return 4;
      }
      if (++taken == count) {
        printf("DONE\n");
        fflush(stdout);
      }
    }
    if (e != VORN_ERROR_NO_DATA) return failed("get", e);
    while (sent < count) {
      const unsigned long size = size_of(sent, most);
      fill(&out, next, sent, size);
      e = VornSendPacketToServer(c, &out, (uint32_t)size);
      if (e == VORN_ERROR_NO_DATA) break;
      if (e != VORN_ERROR_SUCCESS) return failed("send", e);
      ++sent;
    }
    /* What waits in a partly filled buffer goes once the server is free. */
    e = VornSendPendingPacketsToServer(c);
    if (e != VORN_ERROR_SUCCESS && e != VORN_ERROR_NO_DATA) return failed("pending", e);
    e = VornWaitForEvents(c, &mask, VORN_WAIT_INFINITE);
    if (e != VORN_ERROR_SUCCESS) return failed("wait", e);
  }
}

int main(int argc, char** argv) {
  VornErrorType err = VORN_ERROR_SUCCESS;
  VornClientType* c;
  long id, next, count, size;
  char go[16];
  int rc;
  if (argc != 6) {
    fprintf(stderr, "usage: %s <server name> <program id> <next id> <count> <size>\n", argv[0]);
    return 1;
  }
  id = strtol(argv[2], NULL, 0);
  next = strtol(argv[3], NULL, 0);
  count = strtol(argv[4], NULL, 0);
  size = strtol(argv[5], NULL, 0);
  if (id < 0 || id > 255 || next < 0 || next > 255 || count < 1 || size < 6 || size > 65536) {
    fprintf(stderr, "vorn_ring: bad arguments\n");
    return 1;
  }
  c = VornConnectLocal(&err, argv[1], (VornProgramIdType)id);
  if (!c) {
    printf("FAIL %u\n", (unsigned)err);
    return 1;
  }
  printf("READY\n");
  fflush(stdout);
  if (!fgets(go, sizeof go, stdin)) {
    VornDisconnect(c);
    return 1;
  }
  rc = ring(c, (unsigned char)next, (unsigned long)count, (unsigned long)size);
  if (rc != 0) VornDisconnect(c);
  return rc;
}
