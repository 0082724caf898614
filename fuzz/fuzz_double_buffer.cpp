// The channel double buffer with a hostile peer: our writer and our reader
// work one double buffer while the peer's turns write whatever the input
// says into its counters, content sizes and records. Nothing may be read or
// written outside the buffer, and no record longer than asked is handed out.
#include <cstring>
#include <memory>

#include "FuzzInput.h"
#include "Vorn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  // On the heap with its exact size, so any step past its end is caught.
  auto bp = std::make_unique<VornDoubleBufferType>();
  bp->FreeBuffersCount = 2;
  bp->RdCount = bp->WrCount = 0;
  bp->Buffer1.ContentSize = bp->Buffer2.ContentSize = 0;
  VornWriterState w;
  VornReaderState r;
  static std::uint8_t packet[VORN_BUFFER_SIZE];
  static std::uint8_t out[VORN_BUFFER_SIZE];
  auto* raw = reinterpret_cast<std::uint8_t*>(bp.get());

  while (!in.empty()) {
    switch (in.byte() % 6) {
      case 0: {  // our writer appends a record
        std::uint32_t len = in.upTo(300);
        if (in.byte() % 16 == 0) len = kVornMaxRecord - in.upTo(8) + in.upTo(16);
        bool committed = false;
        if (VornWriterPrepare(bp.get(), w, len, &committed) == VornWriteResult::Written) {
          FUZZ_CHECK(w.Buffer != nullptr && w.Idx + 4 + len <= VORN_BUFFER_SIZE);
          VornWriterAppend(w, packet, len);
        }
        break;
      }
      case 1: {  // our writer commits
        bool corrupt = false;
        VornWriterCommit(bp.get(), w, &corrupt);
        break;
      }
      case 2: {  // our reader takes a record
        const std::uint32_t maxLen = in.upTo(VORN_BUFFER_SIZE);
        std::uint32_t len = 0;
        bool released = false;
        if (VornReaderNext(bp.get(), r, maxLen, out, &len, &released) == VornReadResult::Packet)
          FUZZ_CHECK(len <= maxLen);
        break;
      }
      case 3: {  // the peer writes a counter or a content size
        static constexpr std::size_t kFields[] = {offsetof(VornDoubleBufferType, FreeBuffersCount),
                                                  offsetof(VornDoubleBufferType, RdCount),
                                                  offsetof(VornDoubleBufferType, WrCount),
                                                  offsetof(VornDoubleBufferType, Buffer1.ContentSize),
                                                  offsetof(VornDoubleBufferType, Buffer2.ContentSize)};
        const std::size_t at = kFields[in.byte() % 5];
        std::uint32_t v = in.u16() | (std::uint32_t(in.u16()) << 16);
        if (in.byte() & 1) v &= 0x1FFFFu;  // small values reach the checks' edges more often
        std::memcpy(raw + at, &v, 4);
        break;
      }
      case 4: {  // the peer writes into the records
        const std::size_t at = (in.u16() | (std::size_t(in.byte()) << 16)) % sizeof(VornDoubleBufferType);
        const auto b = in.bytes(in.upTo(8));
        if (!b.empty()) std::memcpy(raw + at, b.data(), std::min(b.size(), sizeof(VornDoubleBufferType) - at));
        break;
      }
      default: {  // the peer plays its part correctly for once
        std::uint32_t len = 0;
        std::uint8_t* buf = BpGetReadBuffer(bp.get(), &len);
        if (buf && in.byte() & 1) BpReleaseReadBuffer(bp.get());
        break;
      }
    }
  }
  return 0;
}
