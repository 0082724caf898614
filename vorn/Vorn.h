// The channel double buffer and its record format, built into the port
// server and both builds of the client library.
//
// Threads: one writer and one reader per double buffer, in two processes;
// each side serialises its own calls. Only FreeBuffersCount is changed by both
// sides, and only by interlocked operations.
//
// Everything in the double buffer may have been written by the peer process,
// so nothing here trusts it: a buffer whose fields make no sense is reported
// as corrupt instead of being read or written out of bounds.
#pragma once

#include <cstdint>

#include "VornShm.h"

constexpr std::uint32_t ALIGNEDADDRESS(std::uint32_t x) { return (x + 3u) & ~3u; }

// Buffer to fill, or null when both are committed. *corrupt (optional) is
// set when the peer left the double buffer in an impossible state.
std::uint8_t* BpGetWriteBuffer(VornDoubleBufferType* bp, bool* corrupt = nullptr);
void BpCommitWriteBuffer(VornDoubleBufferType* bp, std::uint32_t contentSize);
// Buffer to read with its content size, or null when nothing is committed.
std::uint8_t* BpGetReadBuffer(VornDoubleBufferType* bp, std::uint32_t* contentSize, bool* corrupt = nullptr);
void BpReleaseReadBuffer(VornDoubleBufferType* bp);
// Both double buffers of the channel empty; Data and Active untouched.
void VornInitChannelBuffers(VornChannelType* channel);
// True while the reader holds no committed buffer (both free).
bool BpReaderIdle(const VornDoubleBufferType* bp);

// Name of an error code, "No Description" for unknown codes.
const char* VornErrorName(std::uint32_t code);

// Writer state of one double buffer: the buffer being filled and the offset.
struct VornWriterState {
  std::uint8_t* Buffer = nullptr;
  std::uint32_t Idx = 0;
};

enum class VornWriteResult { Written, NoRoom, TooBig, Corrupt };

// Largest record that fits an empty buffer.
inline constexpr std::uint32_t kVornMaxRecord = VORN_BUFFER_SIZE - 4;

// Commits the held buffer when it has records, then takes the next one.
// Returns true when it committed (the caller then sets the data-in event).
bool VornWriterCommit(VornDoubleBufferType* bp, VornWriterState& w, bool* corrupt = nullptr);

// Makes the writer hold a buffer with room for a record of `len` bytes:
// commits a held buffer that is too full, then takes the next one. Sets
// *committed when it committed. Records that can never fit are refused
// before anything is committed.
VornWriteResult VornWriterPrepare(VornDoubleBufferType* bp, VornWriterState& w, std::uint32_t len, bool* committed);

// Appends a record to the prepared buffer; returns the record's bytes.
std::uint8_t* VornWriterAppend(VornWriterState& w, const void* data, std::uint32_t len);

// Reader state of one double buffer.
struct VornReaderState {
  std::uint8_t* Buffer = nullptr;
  std::uint32_t Idx = 0;
  std::uint32_t ContentSize = 0;
};

enum class VornReadResult { Packet, Empty, TooLong, Corrupt };

// Takes the next record of at most maxLen bytes into out. TooLong leaves the
// record in place. Sets *released when a buffer was released (the caller
// then sets the free-space event).
VornReadResult VornReaderNext(VornDoubleBufferType* bp, VornReaderState& r, std::uint32_t maxLen, void* out,
                              std::uint32_t* outLen, bool* released);

// VornReaderNext in two steps, for a reader that passes a record on without
// a copy of its own: Peek gives the next record where it lies (valid until
// the reader moves on) and takes nothing; Skip moves past that record of
// `len` bytes and releases the buffer when it was the last.
VornReadResult VornReaderPeek(VornDoubleBufferType* bp, VornReaderState& r, std::uint32_t maxLen,
                              const std::uint8_t** data, std::uint32_t* len);
void VornReaderSkip(VornDoubleBufferType* bp, VornReaderState& r, std::uint32_t len, bool* released);
