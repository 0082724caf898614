// Threads: any; no state.
#include "HidReportDescriptor.h"

#include <algorithm>
#include <map>
#include <vector>

namespace plat {

namespace {

enum ItemType { kMain = 0, kGlobal = 1, kLocal = 2 };
// Main item tags.
enum { kInput = 0x8, kOutput = 0x9, kCollection = 0xA, kFeature = 0xB, kEndCollection = 0xC };
// Global item tags.
enum { kUsagePage = 0x0, kReportSize = 0x7, kReportId = 0x8, kReportCount = 0x9, kPush = 0xA, kPop = 0xB };
// Local item tags.
enum { kUsage = 0x0 };
constexpr std::uint32_t kConstantFlag = 0x01;  // padding: no capability of its own

struct Globals {
  std::uint32_t UsagePage = 0, ReportSize = 0, ReportCount = 0, ReportId = 0;
};

constexpr std::size_t kMaxStack = 32;
constexpr std::uint64_t kMaxReportBytes = 0xFFFE;  // plus the id byte fits a u16

using Bits = std::map<std::uint32_t, std::uint64_t>;  // bits per report id

// The longest report, id byte included (0 when there is none).
std::uint16_t Longest(const Bits& bits) {
  if (bits.empty()) return 0;
  std::uint64_t most = 0;
  for (const auto& [id, b] : bits) most = std::max(most, (b + 7) / 8);
  return std::uint16_t(most + 1);
}

// One direction of the collection being read: its reports and which id
// carries its data.
struct Direction {
  Bits bits;
  bool haveValue = false, haveButton = false;
  std::uint8_t valueId = 0, buttonId = 0;

  void Add(const Globals& g, std::uint32_t flags) {
    bits[g.ReportId] += std::uint64_t(g.ReportSize) * g.ReportCount;
    if ((flags & kConstantFlag) || g.ReportCount == 0) return;
    if (g.ReportSize > 1 && !haveValue) {
      haveValue = true;
      valueId = std::uint8_t(g.ReportId);
    } else if (g.ReportSize == 1 && !haveButton) {
      haveButton = true;
      buttonId = std::uint8_t(g.ReportId);
    }
  }
  std::uint8_t Id() const { return haveValue ? valueId : buttonId; }
};

}  // namespace

bool ParseReportDescriptor(const std::uint8_t* bytes, std::size_t size, HidReportLayout& out) {
  out = HidReportLayout{};
  Globals g;
  std::vector<Globals> stack;
  Bits allIn;       // every collection's input reports: they share one node
  Direction in, out_;  // of the current top-level collection
  std::uint32_t usage = 0;  // the last Usage before a Collection
  bool usageHasPage = false;
  int depth = 0;

  for (std::size_t i = 0; i < size;) {
    const std::uint8_t prefix = bytes[i];
    if (prefix == 0xFE) {  // long item: size, tag, data; no item we use
      if (i + 2 >= size) return false;
      const std::size_t n = bytes[i + 1];
      if (i + 3 + n > size) return false;
      i += 3 + n;
      continue;
    }
    const std::size_t n = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (i + 1 + n > size) return false;
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < n; ++k) value |= std::uint32_t(bytes[i + 1 + k]) << (8 * k);
    const int type = (prefix >> 2) & 3;
    const int tag = prefix >> 4;
    i += 1 + n;

    if (type == kGlobal) {
      switch (tag) {
        case kUsagePage: g.UsagePage = value; break;
        case kReportSize: g.ReportSize = value; break;
        case kReportCount: g.ReportCount = value; break;
        case kReportId:
          if (value == 0 || value > 0xFF) return false;
          g.ReportId = value;
          out.UsesReportIds = true;
          break;
        case kPush:
          if (stack.size() >= kMaxStack) return false;
          stack.push_back(g);
          break;
        case kPop:
          if (stack.empty()) return false;
          g = stack.back();
          stack.pop_back();
          break;
        default: break;
      }
    } else if (type == kLocal) {
      if (tag == kUsage) {
        usage = value;
        usageHasPage = n == 4;  // a 4-byte usage carries its own page
      }
    } else if (type == kMain) {
      switch (tag) {
        case kCollection:
          if (depth == 0) {
            HidCollectionLayout c;
            c.UsagePage = std::uint16_t(usageHasPage ? usage >> 16 : g.UsagePage);
            out.Collections.push_back(c);
            in = Direction{};
            out_ = Direction{};
          }
          ++depth;
          break;
        case kEndCollection:
          if (depth == 0) return false;
          if (--depth == 0) {
            HidCollectionLayout& c = out.Collections.back();
            c.InputReportLength = Longest(in.bits);
            c.OutputReportLength = Longest(out_.bits);
            c.InputReportId = in.Id();
            c.OutputReportId = out_.Id();
          }
          break;
        case kInput:
        case kOutput: {
          // Items outside any collection belong to no collection's caps,
          // but their reports still come through the node.
          Direction* d = depth == 0 ? nullptr : tag == kInput ? &in : &out_;
          if (d) {
            d->Add(g, value);
            if (d->bits[g.ReportId] > kMaxReportBytes * 8) return false;
          }
          if (tag == kInput) {
            std::uint64_t& b = allIn[g.ReportId];
            b += std::uint64_t(g.ReportSize) * g.ReportCount;
            if (b > kMaxReportBytes * 8) return false;
          }
          break;
        }
        case kFeature: break;
        default: break;
      }
      // Local items apply to the next main item only.
      usage = 0;
      usageHasPage = false;
    }
  }
  if (depth != 0) return false;
  out.LongestInputReport = Longest(allIn);
  if (!out.Collections.empty()) {
    const HidCollectionLayout& c = out.Collections.front();
    out.UsagePage = c.UsagePage;
    out.InputReportLength = c.InputReportLength;
    out.OutputReportLength = c.OutputReportLength;
    out.InputReportId = c.InputReportId;
    out.OutputReportId = c.OutputReportId;
  }
  return true;
}

}  // namespace plat
