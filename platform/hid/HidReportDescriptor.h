// What the HID layer needs to know of a device from its report descriptor:
// per top-level collection its usage page, its longest input and output
// report (report id byte included, as every report carries one on our side)
// and the report ids that carry its data: the first value field's (a field
// wider than one bit), else the first button field's (one-bit fields).
// Threads: any; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plat {

struct HidCollectionLayout {
  std::uint16_t UsagePage = 0;
  std::uint16_t InputReportLength = 0;   // 0: the collection has no input report
  std::uint16_t OutputReportLength = 0;  // 0: the collection has no output report
  std::uint8_t InputReportId = 0;        // 0 without ids
  std::uint8_t OutputReportId = 0;
};

struct HidReportLayout {
  // The first top-level collection's view (Collections[0]; zeros without one).
  std::uint16_t UsagePage = 0;
  std::uint16_t InputReportLength = 0;
  std::uint16_t OutputReportLength = 0;
  std::uint8_t InputReportId = 0;
  std::uint8_t OutputReportId = 0;
  // The descriptor declares report ids: reports on the wire then begin with
  // their id; without ids the device sends and takes bare report data.
  bool UsesReportIds = false;
  // The longest input report of the whole device, id byte included: one
  // node carries the reports of every collection.
  std::uint16_t LongestInputReport = 0;
  std::vector<HidCollectionLayout> Collections;  // top-level, in order
};

// False for a descriptor that is cut short, nests collections unevenly,
// overflows its global-state stack, or declares a report longer than
// 65,534 bytes.
bool ParseReportDescriptor(const std::uint8_t* bytes, std::size_t size, HidReportLayout& out);

}  // namespace plat
