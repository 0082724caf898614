// Threads: see Vorn.h; no state of its own.
#include "Vorn.h"

#include <atomic>
#include <cstring>

namespace {

// FreeBuffersCount counts the buffers the writer may fill: 2 when both are empty, 1 when one is
// committed, 0 when both are; callers treat any other value as corrupt.
std::int32_t loadFree(const VornDoubleBufferType* bp) {
  // Acquire pairs with the peer's interlocked change: the records or the
  // cleared ContentSize it published are visible once we see the count.
  return std::atomic_ref<const std::int32_t>(bp->FreeBuffersCount).load(std::memory_order_acquire);
}

// Each side counts the buffers it has handled, and the count's lowest bit picks the buffer, so
// both sides alternate Buffer1, Buffer2 in step: count 0 or 2 gives Buffer1, count 3 gives
// Buffer2.
VornBufferType& selected(VornDoubleBufferType* bp, std::uint32_t count) {
  return (count & 1u) ? bp->Buffer2 : bp->Buffer1;
}

// Relaxed is enough, because this is read only after loadFree's acquire.
std::uint32_t loadContentSize(const VornBufferType& b) {
  return std::atomic_ref<const std::uint32_t>(b.ContentSize).load(std::memory_order_relaxed);
}

}  // namespace

std::uint8_t* BpGetWriteBuffer(VornDoubleBufferType* bp, bool* corrupt) {
  const std::int32_t freeCount = loadFree(bp);
  // Zero free buffers is the ordinary full case: null comes back without setting *corrupt.
  if (freeCount <= 0) {
    if (freeCount < 0 && corrupt) *corrupt = true;
    return nullptr;
  }
  VornBufferType& b = selected(bp, bp->WrCount);
  // A buffer to fill that is not empty means the counters were tampered with.
  if (freeCount > 2 || loadContentSize(b) != 0) {
    if (corrupt) *corrupt = true;
    return nullptr;
  }
  return b.Data;
}

// Nothing is checked here: the caller must hold the buffer BpGetWriteBuffer gave for this WrCount.
void BpCommitWriteBuffer(VornDoubleBufferType* bp, std::uint32_t contentSize) {
  selected(bp, bp->WrCount).ContentSize = contentSize;
  bp->WrCount = bp->WrCount + 1;
  // Release publishes the records and ContentSize to the reader's acquire.
  std::atomic_ref<std::int32_t>(bp->FreeBuffersCount).fetch_sub(1, std::memory_order_acq_rel);
}

std::uint8_t* BpGetReadBuffer(VornDoubleBufferType* bp, std::uint32_t* contentSize, bool* corrupt) {
  const std::int32_t freeCount = loadFree(bp);
  if (freeCount >= 2) {
    if (freeCount > 2 && corrupt) *corrupt = true;
    return nullptr;
  }
  VornBufferType& b = selected(bp, bp->RdCount);
  const std::uint32_t size = loadContentSize(b);
  // Every record ends on a multiple of 4 (ALIGNEDADDRESS), so a committed size must be one too; a
  // committed size of 0 cannot happen because VornWriterCommit never commits an empty buffer.
  if (freeCount < 0 || size == 0 || size > VORN_BUFFER_SIZE || (size & 3u) != 0) {
    if (corrupt) *corrupt = true;
    return nullptr;
  }
  *contentSize = size;
  return b.Data;
}

void BpReleaseReadBuffer(VornDoubleBufferType* bp) {
  // ContentSize is cleared before the count rises, since BpGetWriteBuffer refuses a buffer whose
  // size is not 0.
  selected(bp, bp->RdCount).ContentSize = 0;
  bp->RdCount = bp->RdCount + 1;
  // Release publishes the cleared ContentSize to the writer.
  std::atomic_ref<std::int32_t>(bp->FreeBuffersCount).fetch_add(1, std::memory_order_acq_rel);
}

bool BpReaderIdle(const VornDoubleBufferType* bp) { return loadFree(bp) > 1; }

void VornInitChannelBuffers(VornChannelType* channel) {
  for (VornDoubleBufferType* bp : {&channel->UpLink, &channel->DownLink}) {
    bp->RdCount = 0;
    bp->WrCount = 0;
    bp->Buffer1.ContentSize = 0;
    bp->Buffer2.ContentSize = 0;
    std::atomic_ref<std::int32_t>(bp->FreeBuffersCount).store(2, std::memory_order_release);
  }
}

const char* VornErrorName(std::uint32_t code) {
  // The code is the index into these 20 names, so code 20 and up gives "No Description".
  static const char* const names[] = {
      "VORN_ERROR_SUCCESS",
      "VORN_ERROR_NO_DATA",
      "VORN_ERROR_PID_TAKEN",
      "VORN_ERROR_SERVER_NOT_FOUND",
      "VORN_ERROR_OUT_OF_MEMORY",
      "VORN_ERROR_BROKEN_CONNECTION",
      "VORN_ERROR_RESOURCE_CONFLICT",
      "VORN_ERROR_NAME_TOO_LONG",
      "VORN_ERROR_SERVER_TIMEOUT",
      "VORN_ERROR_VERSION_CONFLICT",
      "VORN_ERROR_CONNECTION_REFUSED",
      "VORN_ERROR_UNSUPPORTED_PID",
      "VORN_ERROR_FAILED_TO_START_SERVER",
      "VORN_ERROR_FAILED_TO_STOP_SERVER",
      "VORN_ERROR_FAILED_TO_SET_TL",
      "VORN_ERROR_FAILED_TO_SET_TL_BUSY",
      "VORN_ERROR_INVALID_TL",
      "VORN_ERROR_FAILED_TO_GET_TL",
      "VORN_ERROR_FAILED_TO_GET_VERSION",
      "VORN_ERROR_UNSPECIFIED",
  };
  return code < sizeof names / sizeof names[0] ? names[code] : "No Description";
}

// With no buffer held it only tries to take one, and a held buffer with no records is kept.
// Afterwards w.Buffer is null when both buffers are committed.
bool VornWriterCommit(VornDoubleBufferType* bp, VornWriterState& w, bool* corrupt) {
  bool committed = false;
  // An empty buffer is never committed: the reader would take it for garbage.
  if (w.Buffer && w.Idx > 0) {
    BpCommitWriteBuffer(bp, w.Idx);
    committed = true;
    w.Buffer = nullptr;
  }
  if (!w.Buffer) {
    w.Buffer = BpGetWriteBuffer(bp, corrupt);
    w.Idx = 0;
  }
  return committed;
}

VornWriteResult VornWriterPrepare(VornDoubleBufferType* bp, VornWriterState& w, std::uint32_t len, bool* committed) {
  *committed = false;
  if (len > kVornMaxRecord) return VornWriteResult::TooBig;
  // A record takes a 4-byte length word plus its bytes, and len + 4 cannot overflow since len is
  // at most kVornMaxRecord. Were VORN_BUFFER_SIZE 64, Idx 56 leaves 8 bytes, so len 5 (needing 9)
  // commits first.
  if (w.Buffer && VORN_BUFFER_SIZE - w.Idx < len + 4) {
    bool bad = false;
    *committed = VornWriterCommit(bp, w, &bad);
    if (bad) return VornWriteResult::Corrupt;
  }
  if (!w.Buffer) {
    bool bad = false;
    w.Idx = 0;
    w.Buffer = BpGetWriteBuffer(bp, &bad);
    if (bad) return VornWriteResult::Corrupt;
  }
  return w.Buffer ? VornWriteResult::Written : VornWriteResult::NoRoom;
}

// Call only after VornWriterPrepare returned Written for this len, since no room is checked here.
// Idx rounds up to 4: from 0, len 5 gives 4 + 5 = 9, so Idx becomes 12 and the 3 padding bytes are
// left as they were.
std::uint8_t* VornWriterAppend(VornWriterState& w, const void* data, std::uint32_t len) {
  std::memcpy(w.Buffer + w.Idx, &len, 4);
  std::uint8_t* record = w.Buffer + w.Idx + 4;
  if (len) std::memcpy(record, data, len);
  w.Idx = ALIGNEDADDRESS(w.Idx + 4 + len);
  return record;
}

VornReadResult VornReaderPeek(VornDoubleBufferType* bp, VornReaderState& r, std::uint32_t maxLen,
                              const std::uint8_t** data, std::uint32_t* len) {
  if (!r.Buffer) {
    bool bad = false;
    r.Idx = 0;
    r.Buffer = BpGetReadBuffer(bp, &r.ContentSize, &bad);
    if (bad) return VornReadResult::Corrupt;
    if (!r.Buffer) return VornReadResult::Empty;
  }
  // The content size was checked when the buffer was taken; the length word
  // is the peer's and may point anywhere.
  if (r.Idx + 4 > r.ContentSize) return VornReadResult::Corrupt;
  std::uint32_t n;
  std::memcpy(&n, r.Buffer + r.Idx, 4);
  // TooLong leaves Idx in place, so the same record comes again on the next call.
  if (n > maxLen) return VornReadResult::TooLong;
  if (n > r.ContentSize - r.Idx - 4) return VornReadResult::Corrupt;
  *data = r.Buffer + r.Idx + 4;
  *len = n;
  return VornReadResult::Packet;
}

void VornReaderSkip(VornDoubleBufferType* bp, VornReaderState& r, std::uint32_t len, bool* released) {
  *released = false;
  // Advances just as VornWriterAppend did, so Idx lands on the next length word or reaches
  // ContentSize.
  r.Idx = ALIGNEDADDRESS(r.Idx + 4 + len);
  if (r.Idx >= r.ContentSize) {
    BpReleaseReadBuffer(bp);
    *released = true;
    bool bad = false;
    r.Idx = 0;
    r.Buffer = BpGetReadBuffer(bp, &r.ContentSize, &bad);
    // A null Buffer with ContentSize 0 makes the next Peek try to take a buffer again.
    if (!r.Buffer) r.ContentSize = 0;
    // A corrupt next buffer shows up on the next call; this record is good.
  }
}

// out must have room for maxLen bytes; the copy is made before Skip may hand the buffer back to
// the writer.
VornReadResult VornReaderNext(VornDoubleBufferType* bp, VornReaderState& r, std::uint32_t maxLen, void* out,
                              std::uint32_t* outLen, bool* released) {
  *released = false;
  const std::uint8_t* data = nullptr;
  std::uint32_t len = 0;
  const VornReadResult rr = VornReaderPeek(bp, r, maxLen, &data, &len);
  if (rr != VornReadResult::Packet) return rr;
  if (len) std::memcpy(out, data, len);
  *outLen = len;
  VornReaderSkip(bp, r, len, released);
  return VornReadResult::Packet;
}
