/*
 * Tests a double buffer that carries length-prefixed records from a writer to a reader, first
 * through the raw Bp calls and then through the VornWriter and VornReader state helpers. The
 * writer fills one buffer while the reader holds the other, a commit hands a filled buffer over,
 * and FreeBuffersCount counts the buffers the writer may still take. The cases cover record sizing
 * and the per-buffer limit, record order across buffer wraps, rejection of corrupted peer fields,
 * records longer than the reader's limit, exact struct layout and error-name lookup.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Vorn.h"

namespace {

// Each test gets a freshly initialised channel on the heap and uses only its DownLink double
// buffer.
struct Fixture {
  std::unique_ptr<VornChannelType> channel = std::make_unique<VornChannelType>();
  VornDoubleBufferType* bp = &channel->DownLink;
  Fixture() { VornInitChannelBuffers(channel.get()); }
};

TEST(DoubleBuffer, HandOverInTurn) {
  Fixture f;
  std::uint32_t size = 0;
  EXPECT_EQ(BpGetWriteBuffer(f.bp), f.bp->Buffer1.Data);
  // Nothing is committed yet, so the reader has nothing and size is left unchecked.
  EXPECT_EQ(BpGetReadBuffer(f.bp, &size), nullptr);
  BpCommitWriteBuffer(f.bp, 8);
  EXPECT_EQ(BpGetReadBuffer(f.bp, &size), f.bp->Buffer1.Data);
  EXPECT_EQ(size, 8u);
  // After the commit the reader holds Buffer1, so the writer moves on to Buffer2.
  EXPECT_EQ(BpGetWriteBuffer(f.bp), f.bp->Buffer2.Data);
  BpCommitWriteBuffer(f.bp, 4);
  EXPECT_EQ(f.bp->FreeBuffersCount, 0);
  // Both buffers are committed and none is free, so the writer gets null until the reader releases
  // one.
  EXPECT_EQ(BpGetWriteBuffer(f.bp), nullptr);
  BpReleaseReadBuffer(f.bp);
  // Buffers go strictly in turn: the released Buffer1 goes back to the writer, and the reader
  // moves to Buffer2 with its own size of 4.
  EXPECT_EQ(BpGetWriteBuffer(f.bp), f.bp->Buffer1.Data);
  EXPECT_EQ(BpGetReadBuffer(f.bp, &size), f.bp->Buffer2.Data);
  EXPECT_EQ(size, 4u);
}

// A record takes a 4-byte length prefix plus its payload rounded up to 4 bytes. For example, 5
// bytes take 4 + 8 = 12, so a 70000-byte buffer holds at most a 69996-byte payload.
TEST(DoubleBuffer, RecordSizesAndLimits) {
  struct Row {
    const char* legend;
    std::uint32_t startIdx;
    std::uint32_t len;
    VornWriteResult result;
    bool commitsFirst;
    std::uint32_t idxAfter;
  } rows[] = {
      {"empty record", 0, 0, VornWriteResult::Written, false, 4},
      {"one byte", 0, 1, VornWriteResult::Written, false, 8},
      {"four bytes", 0, 4, VornWriteResult::Written, false, 8},
      {"five bytes", 0, 5, VornWriteResult::Written, false, 12},
      {"largest record fills a buffer", 0, 69996, VornWriteResult::Written, false, 70000},
      {"one byte more never fits", 0, 69997, VornWriteResult::TooBig, false, 0},
      {"4 bytes at 69992 still fit", 69992, 4, VornWriteResult::Written, false, 70000},
      {"5 bytes at 69992 go to the other buffer", 69992, 5, VornWriteResult::Written, true, 12},
  };
  std::vector<std::uint8_t> payload(70000, 0xAB);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.legend);
    Fixture f;
    VornWriterState w;
    bool committed = false;
    if (row.startIdx) {
      // Fill up to startIdx with one filler record, kept back by a busy reader.
      ASSERT_EQ(VornWriterPrepare(f.bp, w, row.startIdx - 4, &committed), VornWriteResult::Written);
      VornWriterAppend(w, payload.data(), row.startIdx - 4);
      ASSERT_EQ(w.Idx, row.startIdx);
    }
    const VornWriteResult r = VornWriterPrepare(f.bp, w, row.len, &committed);
    EXPECT_EQ(r, row.result);
    // At 69992, 5 bytes need 4 + 8 = 12 more, which makes 70004 and is over 70000. Prepare
    // therefore commits the current buffer and places the record at the start of the other one,
    // ending at 12.
    EXPECT_EQ(committed, row.commitsFirst);
    if (r == VornWriteResult::TooBig) {
      // TooBig is decided before anything is handed over, so both buffers stay free.
      EXPECT_EQ(f.bp->FreeBuffersCount, 2) << "nothing committed for a record that can never fit";
      continue;
    }
    VornWriterAppend(w, payload.data(), row.len);
    EXPECT_EQ(w.Idx, row.idxAfter);
  }
}

// A 30000-byte record takes 30004 bytes, so two fit in one buffer and a third forces a commit.
TEST(DoubleBuffer, RecordsArriveInOrderAcrossBuffers) {
  Fixture f;
  VornWriterState w;
  VornReaderState r;
  std::vector<std::uint8_t> out(70000);
  std::uint32_t nextToRead = 0, written = 0;
  // Records of 30,000 bytes: two per buffer at most, so the writer wraps
  // Buffer2 -> Buffer1 several times while the reader lags behind.
  for (int round = 0; round < 12; ++round) {
    for (int k = 0; k < 3; ++k) {
      bool committed = false;
      // The loop stops filling once the writer cannot place a record while both buffers are busy.
      if (VornWriterPrepare(f.bp, w, 30000, &committed) != VornWriteResult::Written) break;
      // Each record is filled with its sequence number mod 256, so the reader can check the order.
      std::vector<std::uint8_t> rec(30000, static_cast<std::uint8_t>(written));
      VornWriterAppend(w, rec.data(), 30000);
      ++written;
    }
    std::uint32_t len = 0;
    bool released = false;
    if (VornReaderNext(f.bp, r, 65536, out.data(), &len, &released) == VornReadResult::Packet) {
      ASSERT_EQ(len, 30000u);
      EXPECT_EQ(out[0], static_cast<std::uint8_t>(nextToRead));
      EXPECT_EQ(out[29999], static_cast<std::uint8_t>(nextToRead));
      ++nextToRead;
    }
  }
  // Drain: hand over what the writer holds and read everything.
  for (int i = 0; i < 20 && nextToRead < written; ++i) {
    // A partly filled writer buffer is handed over only when the reader holds none, which lets the
    // last records drain.
    if (BpReaderIdle(f.bp)) VornWriterCommit(f.bp, w);
    std::uint32_t len = 0;
    bool released = false;
    if (VornReaderNext(f.bp, r, 65536, out.data(), &len, &released) == VornReadResult::Packet) {
      EXPECT_EQ(out[0], static_cast<std::uint8_t>(nextToRead));
      ++nextToRead;
    }
  }
  EXPECT_GT(written, 8u);
  EXPECT_EQ(nextToRead, written);
}

TEST(DoubleBuffer, PeerGarbageIsReportedNotFollowed) {
  std::vector<std::uint8_t> out(70000);
  struct Row {
    const char* legend;
    void (*spoil)(VornDoubleBufferType*);
  } rows[] = {
      {"content size beyond the buffer", [](VornDoubleBufferType* bp) { bp->Buffer1.ContentSize = 0x7FFFFFF0; }},
      {"content size not aligned", [](VornDoubleBufferType* bp) { bp->Buffer1.ContentSize = 10; }},
      {"record runs past the content", [](VornDoubleBufferType* bp) {
         // The prefix claims 100 bytes, but the content is only 8.
         std::uint32_t len = 100;
         std::memcpy(bp->Buffer1.Data, &len, 4);
       }},
      {"free count out of range", [](VornDoubleBufferType* bp) { bp->FreeBuffersCount = -5; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.legend);
    Fixture f;
    std::uint32_t len = 4;
    // Each row starts from a valid buffer holding one empty record of 8 bytes, then spoils one
    // field of it.
    std::memcpy(f.bp->Buffer1.Data, &len, 4);
    BpCommitWriteBuffer(f.bp, 8);
    row.spoil(f.bp);
    VornReaderState r;
    bool released = false;
    EXPECT_EQ(VornReaderNext(f.bp, r, 65536, out.data(), &len, &released), VornReadResult::Corrupt);
  }
  // A writer meets a non-empty buffer to fill: corrupt, not overwritten.
  Fixture f;
  // A buffer the writer is about to fill must be empty; content left in it gives Corrupt.
  f.bp->Buffer1.ContentSize = 12;
  VornWriterState w;
  bool committed = false;
  EXPECT_EQ(VornWriterPrepare(f.bp, w, 4, &committed), VornWriteResult::Corrupt);
}

TEST(DoubleBuffer, TooLongRecordStaysInPlace) {
  Fixture f;
  VornWriterState w;
  bool committed = false;
  std::vector<std::uint8_t> big(65537, 1), out(70000);
  ASSERT_EQ(VornWriterPrepare(f.bp, w, 65537, &committed), VornWriteResult::Written);
  VornWriterAppend(w, big.data(), 65537);
  VornWriterCommit(f.bp, w);
  VornReaderState r;
  std::uint32_t len = 0;
  bool released = false;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(VornReaderNext(f.bp, r, 65536, out.data(), &len, &released), VornReadResult::TooLong);
  EXPECT_EQ(VornReaderNext(f.bp, r, 65537, out.data(), &len, &released), VornReadResult::Packet);
  EXPECT_EQ(len, 65537u);
  // With the limit raised the record is read, and as it was the only record the buffer is
  // released.
  EXPECT_TRUE(released);
}

TEST(ChannelLayout, PinnedNumbers) {
  EXPECT_EQ(sizeof(VornShmHeaderType), 120u);
  EXPECT_EQ(sizeof(VornChannelType), 280044u);
  EXPECT_EQ(sizeof(VornDoubleBufferType), 140020u);
  EXPECT_EQ(sizeof(VornBufferType), 70004u);
  EXPECT_EQ(sizeof(VornTlParametersType), 72u);
  // Checks the total size of a 120-byte header followed by ten channels.
  EXPECT_EQ(120u + 10u * 280044u, 2800560u);
  EXPECT_EQ(offsetof(VornShmHeaderType, ResponseCounter), 92u);
  EXPECT_EQ(offsetof(VornShmHeaderType, ServerVersion), 104u);
  EXPECT_EQ(offsetof(VornChannelType, Active), 280040u);
}

TEST(ErrorNames, KnownAndUnknown) {
  EXPECT_STREQ(VornErrorName(0), "VORN_ERROR_SUCCESS");
  EXPECT_STREQ(VornErrorName(5), "VORN_ERROR_BROKEN_CONNECTION");
  EXPECT_STREQ(VornErrorName(19), "VORN_ERROR_UNSPECIFIED");
  // Codes 0 to 19 have names; any code from 20 up gives "No Description".
  EXPECT_STREQ(VornErrorName(20), "No Description");
  EXPECT_STREQ(VornErrorName(0xFFFFFFFF), "No Description");
}

}  // namespace
