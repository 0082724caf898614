// What the HID layer needs to know of a device from its report descriptor:
// the top-level collection's usage page, the longest input and output
// report (report id byte included, as every report carries one on our side)
// and the first input and output report ids.
// Threads: any; no state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

struct HidReportLayout {
  std::uint16_t UsagePage = 0;           // of the first top-level collection
  std::uint16_t InputReportLength = 0;   // 0: the device has no input report
  std::uint16_t OutputReportLength = 0;  // 0: the device has no output report
  std::uint8_t InputReportId = 0;        // of the first input item; 0 without ids
  std::uint8_t OutputReportId = 0;
  // The descriptor declares report ids: reports on the wire then begin with
  // their id; without ids the device sends and takes bare report data.
  bool UsesReportIds = false;
};

// False for a descriptor that is cut short, nests collections unevenly,
// overflows its global-state stack, or declares a report longer than
// 65,534 bytes.
bool ParseReportDescriptor(const std::uint8_t* bytes, std::size_t size, HidReportLayout& out);

}  // namespace plat
