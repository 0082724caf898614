// What needs no device: the report-descriptor parser, the device table's
// match, and Lumo frames cut into and rebuilt from HID reports.
#include <gtest/gtest.h>

#include <vector>

#include "HidLumo.h"
#include "HidNotify.h"
#include "HidReportDescriptor.h"
#include "HidTransport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Descriptor pieces: 8-bit fields of `count` bytes as input or output.
Bytes Field(std::uint8_t mainItem, std::uint8_t count) {
  // The field is `count` times 8 bits, so a report holding only this field is `count` + 1 bytes
  // long in the rows below, the extra byte being the report id or its zero: In(64) gives 65.
  return {0x09, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, count, mainItem, 0x02};
}
// Joins the pieces in order, so that each descriptor below reads as the list of its items.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Opens a top-level collection whose page the rows expect as 0xFF58; each descriptor built on it
// must close it with kEnd, or the parser refuses it as left open.
const Bytes kVendorPage = {0x06, 0x58, 0xFF, 0x09, 0x01, 0xA1, 0x01};
const Bytes kEnd = {0xC0};
Bytes In(std::uint8_t n) { return Field(0x81, n); }
Bytes Out(std::uint8_t n) { return Field(0x91, n); }
// A report id item; the parser refuses an id of 0 (see Refused).
Bytes Id(std::uint8_t id) { return {0x85, id}; }

// Compares only the five caps; the callers check UsesReportIds and the collection list apart.
void ExpectCaps(const plat::HidCollectionLayout& got, const plat::HidCollectionLayout& want) {
  EXPECT_EQ(got.UsagePage, want.UsagePage);
  EXPECT_EQ(got.InputReportLength, want.InputReportLength);
  EXPECT_EQ(got.OutputReportLength, want.OutputReportLength);
  EXPECT_EQ(got.InputReportId, want.InputReportId);
  EXPECT_EQ(got.OutputReportId, want.OutputReportId);
}

// Each length is the data bytes plus one. The keyboard's inputs are 8×1 + 1×8 + 6×8 = 64 bits, or
// 8 bytes, so 9; its outputs are 5×1 + 1×3 = 8 bits, so 2. With several ids the length is the
// longest report's (20 + 1 = 21), while the id is the first seen (1 for input, 3 for output).
// After push, four 16-bit fields give 9; pop brings back size 8, so the output gives 5.
TEST(ReportDescriptor, Layouts) {
  struct Row {
    const char* legend;
    Bytes descriptor;
    std::uint16_t page, in, out;
    std::uint8_t inId, outId;
    bool ids;
  } rows[] = {
      {"vendor page, no ids", Cat({kVendorPage, In(64), Out(64), kEnd}), 0xFF58, 65, 65, 0, 0, false},
      {"one id for both", Cat({kVendorPage, Id(5), In(64), Out(32), kEnd}), 0xFF58, 65, 33, 5, 5, true},
      {"longest of several ids", Cat({kVendorPage, Id(1), In(8), Id(2), In(20), Id(3), Out(4), kEnd}), 0xFF58, 21,
       5, 1, 3, true},
      {"keyboard: bits add up, page 1",
       {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08,
        0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08,
        0x81, 0x00, 0xC0},
       0x0001, 9, 2, 0, 0, false},
      {"page from a 4-byte usage", Cat({{0x05, 0x01, 0x0B, 0x01, 0x00, 0x58, 0xFF, 0xA1, 0x01}, In(8), kEnd}), 0xFF58,
       9, 0, 0, 0, false},
      {"3 bits round up to a byte", {0x06, 0x58, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x03, 0x95, 0x01, 0x81, 0x02, 0xC0},
       0xFF58, 2, 0, 0, 0, false},
      {"push and pop restore the field size",
       Cat({kVendorPage, {0x75, 0x08, 0x95, 0x04, 0xA4, 0x75, 0x10, 0x81, 0x02, 0xB4, 0x91, 0x02}, kEnd}), 0xFF58, 9,
       5, 0, 0, false},
      {"long item skipped", Cat({kVendorPage, {0xFE, 0x02, 0x10, 0xAA, 0xBB}, In(4), kEnd}), 0xFF58, 5, 0, 0, 0, false},
      {"report count of 2 bytes", Cat({kVendorPage, {0x75, 0x08, 0x96, 0x2C, 0x01, 0x81, 0x02}, kEnd}), 0xFF58, 301, 0,
       0, 0, false},
      {"nested collection keeps the top page",
       Cat({kVendorPage, {0x05, 0x01, 0x09, 0x02, 0xA1, 0x00}, In(2), kEnd, kEnd}), 0xFF58, 3, 0, 0, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    plat::HidReportLayout l;
    ASSERT_TRUE(plat::ParseReportDescriptor(r.descriptor.data(), r.descriptor.size(), l));
    // Builds both sides as HidCollectionLayout, so that the top-level fields of `l` go through the
    // same check as a collection's.
    ExpectCaps({l.UsagePage, l.InputReportLength, l.OutputReportLength, l.InputReportId, l.OutputReportId},
               {r.page, r.in, r.out, r.inId, r.outId});
    EXPECT_EQ(l.UsesReportIds, r.ids);
  }
}

// A node with several top-level collections, or a collection with several
// reports: each collection's caps, its data in the first value field's
// report (wider than one bit), else the first button field's.
TEST(ReportDescriptor, SeveralCollectionsAndReports) {
  // Keyboard in report 1: eight 1-bit inputs plus seven bytes give 9, and five plus three output
  // bits give 2, as the first expected collection says.
  const Bytes keyboard = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x05, 0x07, 0x75, 0x01, 0x95, 0x08,
                          0x81, 0x02, 0x75, 0x08, 0x95, 0x07, 0x81, 0x00, 0x75, 0x01, 0x95, 0x05, 0x91, 0x02,
                          0x95, 0x03, 0x91, 0x01, 0xC0};
  const Bytes flags = {0x75, 0x01, 0x95, 0x08, 0x91, 0x02};  // eight 1-bit output flags
  using C = plat::HidCollectionLayout;
  // In "only flags", no value field exists, so the first button report (id 4) is taken: one byte
  // plus one gives 2. In "padding", the constant byte of report 3 is passed over for report 6 (8 +
  // 1 = 9).
  struct Row {
    const char* legend;
    Bytes descriptor;
    std::vector<C> collections;
    std::uint16_t longestIn;
  } rows[] = {
      {"keyboard, then the vendor page", Cat({keyboard, kVendorPage, Id(2), In(63), Out(63), kEnd}),
       {C{0x0001, 9, 2, 1, 1}, C{0xFF58, 64, 64, 2, 2}}, 64},
      {"output flags in report 1, data in report 2", Cat({kVendorPage, Id(1), flags, Id(2), In(63), Out(63), kEnd}),
       {C{0xFF58, 64, 64, 2, 2}}, 64},
      {"only flags: the button report", Cat({kVendorPage, Id(4), flags, Id(5), {0x75, 0x01, 0x95, 0x08, 0x91, 0x02},
                                            kEnd}),
       {C{0xFF58, 0, 2, 0, 4}}, 0},
      {"padding is no value field", Cat({kVendorPage, Id(3), {0x75, 0x08, 0x95, 0x01, 0x91, 0x01}, Id(6), Out(8),
                                         kEnd}),
       {C{0xFF58, 0, 9, 0, 6}}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    plat::HidReportLayout l;
    ASSERT_TRUE(plat::ParseReportDescriptor(r.descriptor.data(), r.descriptor.size(), l));
    ASSERT_EQ(l.Collections.size(), r.collections.size());
    for (std::size_t i = 0; i < r.collections.size(); ++i) {
      SCOPED_TRACE("collection " + std::to_string(i));
      ExpectCaps(l.Collections[i], r.collections[i]);
    }
    // LongestInputReport is taken over all collections: 64 from the vendor report even with the
    // keyboard's 9 before it, and 0 where there is no input at all.
    EXPECT_EQ(l.LongestInputReport, r.longestIn);
  }
}

// The last row counts 32-bit fields 65,536 times through a four-byte count item.
TEST(ReportDescriptor, Refused) {
  struct Row {
    const char* legend;
    Bytes descriptor;
  } rows[] = {
      {"item cut short", {0x06, 0x58}},
      {"long item cut short", Cat({kVendorPage, {0xFE, 0x05, 0x10, 0x01}})},
      {"end without collection", {0xC0}},
      {"collection left open", Cat({kVendorPage, In(4)})},
      {"pop without push", Cat({kVendorPage, {0xB4}, kEnd})},
      {"report id 0", Cat({kVendorPage, Id(0), In(4), kEnd})},
      {"report beyond 65,534 bytes", Cat({kVendorPage, {0x75, 0x20, 0x97, 0x00, 0x00, 0x01, 0x00, 0x81, 0x02}, kEnd})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    plat::HidReportLayout l;
    EXPECT_FALSE(plat::ParseReportDescriptor(r.descriptor.data(), r.descriptor.size(), l));
  }
}

// Row numbers are positions in the device table. Rows 0 to 3 need the maker's ids and page 0x000B;
// row 4 takes the vendor page from any ids; -1 is no match.
TEST(DeviceTable, Match) {
  const auto table = HidTransport::DeviceTable();
  struct Row {
    const char* legend;
    std::uint16_t vid, pid, page;
    int row;
  } rows[] = {
      {"first target", 0x0B0E, 0x8120, 0x000B, 0},
      {"last target", 0x0B0E, 0x9350, 0x000B, 3},
      {"target ids, other page", 0x0B0E, 0x8120, 0x0001, -1},
      {"target ids, vendor page", 0x0B0E, 0x9300, 0xFF58, 4},
      {"any ids, vendor page", 0x1234, 0x5678, 0xFF58, 4},
      {"other ids, target page", 0x1234, 0x5678, 0x000B, -1},
      {"unknown product of the maker", 0x0B0E, 0x0001, 0x000B, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    EXPECT_EQ(plat::MatchHidDevice(table, r.vid, r.pid, r.page), r.row);
  }
  // A node with several collections matches when one of them does; the
  // collection is the first the matching row takes.
  struct Multi {
    const char* legend;
    std::vector<std::uint16_t> pages;
    int row;
    std::uint16_t collection;
  } multi[] = {
      {"keyboard, then vendor", {0x0001, 0xFF58}, 4, 1},
      {"vendor, then keyboard", {0xFF58, 0x0001}, 4, 0},
      {"none matches", {0x0001, 0x000C}, -1, 0},
      {"the earlier row wins over the earlier collection", {0xFF58, 0x000B}, 2, 1},
  };
  // With pid 0x9330, row 2 also matches page 0x000B, so table order decides before collection
  // order. In "none matches" the collection out value is expected to stay 0.
  for (const Multi& m : multi) {
    SCOPED_TRACE(m.legend);
    std::uint16_t collection = 0;
    EXPECT_EQ(plat::MatchHidCollections(table, 0x0B0E, 0x9330, m.pages, &collection), m.row);
    EXPECT_EQ(collection, m.collection);
  }
  // A row with ids but without the must-match bit never matches.
  const std::vector<plat::HidDeviceMatch> loose = {{0x1111, 0x2222, plat::HidDeviceMatch::kShared, 0x000B, 7}};
  EXPECT_EQ(plat::MatchHidDevice(loose, 0x1111, 0x2222, 0x000B), -1);
}

// Each 65-byte report is the id byte, then 64 frame bytes, so 100 bytes take two reports: bytes
// 0..63, then bytes 64..99 at report positions 1..36. r1 starts filled with 0xEE, so the 28 zeros
// after prove that FillReport pads. ReportCount is the frame bytes over (report length − 1),
// rounded up: 64 gives 1, 65 gives 2, and 4 over 2 gives 4.
TEST(HidFrames, FrameOf100BytesIn65ByteReports) {
  Bytes frame(100);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = std::uint8_t(i + 1);
  ASSERT_EQ(hidlumo::ReportCount(frame.size(), 65), 2u);
  Bytes r0(65), r1(65, 0xEE);
  hidlumo::FillReport(r0.data(), 65, 0x07, frame.data(), frame.size(), 0);
  hidlumo::FillReport(r1.data(), 65, 0x07, frame.data(), frame.size(), 1);
  EXPECT_EQ(r0[0], 0x07);
  EXPECT_EQ(Bytes(r0.begin() + 1, r0.end()), Bytes(frame.begin(), frame.begin() + 64));
  EXPECT_EQ(r1[0], 0x07);
  EXPECT_EQ(Bytes(r1.begin() + 1, r1.begin() + 37), Bytes(frame.begin() + 64, frame.end()));
  EXPECT_EQ(Bytes(r1.begin() + 37, r1.end()), Bytes(28, 0)) << "the last report is padded with zeros";
  EXPECT_EQ(hidlumo::ReportCount(64, 65), 1u);
  EXPECT_EQ(hidlumo::ReportCount(65, 65), 2u);
  EXPECT_EQ(hidlumo::ReportCount(4, 2), 4u) << "one frame byte per report";

  // The length field is big-endian and counts the fourth header byte too: 0x1FF + 1 = 0x0200,
  // written 0x02, 0x00.
  Bytes header(4);
  hidlumo::BuildHeader(header.data(), 0x1FF, 0x30);
  EXPECT_EQ(header, (Bytes{0x10, 0x02, 0x00, 0x30}));
}

TEST(HidFrames, ReceiverTable) {
  // A frame starts at 0x10, followed by a big-endian length of the bytes after it. `big` claims
  // 0x400 = 1024 and carries 1024 bytes after its length field (3 + 1024), the largest length
  // taken.
  Bytes big = {0x10, 0x04, 0x00, 0x20};
  big.resize(3 + 1024, 0x5A);
  struct Row {
    const char* legend;
    Bytes in;
    std::vector<Bytes> frames;
  } rows[] = {
      {"one frame", {0x10, 0x00, 0x03, 0x20, 0xAA, 0xBB}, {{0x10, 0x00, 0x03, 0x20, 0xAA, 0xBB}}},
      {"padding and garbage before", {0x00, 0x00, 0x7F, 0x10, 0x00, 0x02, 0x00, 0x55, 0x00, 0x00},
       {{0x10, 0x00, 0x02, 0x00, 0x55}}},
      {"two frames", {0x10, 0x00, 0x01, 0x10, 0x10, 0x00, 0x01, 0x20}, {{0x10, 0x00, 0x01, 0x10}, {0x10, 0x00, 0x01, 0x20}}},
      {"Length 0 dropped, hunting resumes", {0x10, 0x00, 0x00, 0x10, 0x00, 0x01, 0x30}, {{0x10, 0x00, 0x01, 0x30}}},
      {"Length 1,025 dropped, hunting resumes", {0x10, 0x04, 0x01, 0x10, 0x00, 0x02, 0x40, 0x41},
       {{0x10, 0x00, 0x02, 0x40, 0x41}}},
      {"Length 1,024 taken", big, {big}},
      {"frame not finished", {0x10, 0x00, 0x05, 0x01}, {}},
  };
  // Every row is fed whole and then one byte per Feed, so the hunt and any partial frame must
  // survive across calls. A 0x10 inside a frame ("two frames") is data, not a new start. After a
  // refused length of 0 or 1,025, the next 0x10 starts a frame. An unfinished frame gives nothing.
  for (const Row& r : rows) {
    for (const bool byteWise : {false, true}) {
      SCOPED_TRACE(std::string(r.legend) + (byteWise ? ", one byte at a time" : ""));
      hidlumo::Receiver rx;
      std::vector<Bytes> got;
      // Collects each completed frame's bytes in order, to compare with the row's list.
      const auto onFrame = [&](const std::uint8_t* f, std::uint32_t n) { got.emplace_back(f, f + n); };
      if (byteWise)
        for (std::uint8_t b : r.in) rx.Feed(&b, 1, onFrame);
      else
        rx.Feed(r.in.data(), r.in.size(), onFrame);
      EXPECT_EQ(got, r.frames);
    }
  }
}

}  // namespace
