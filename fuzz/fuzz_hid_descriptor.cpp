// The HID report-descriptor parser on any bytes a device may answer: it
// never reads past the end, and a layout it accepts is consistent: the
// top-level view is the first collection's, and no collection's input
// report is longer than the longest input report of the node.
#include "FuzzInput.h"
#include "HidReportDescriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  plat::HidReportLayout l;
  if (!plat::ParseReportDescriptor(data, size, l)) return 0;
  if (l.Collections.empty()) {
    FUZZ_CHECK(l.UsagePage == 0 && l.InputReportLength == 0 && l.OutputReportLength == 0);
    return 0;
  }
  const plat::HidCollectionLayout& first = l.Collections.front();
  FUZZ_CHECK(l.UsagePage == first.UsagePage && l.InputReportLength == first.InputReportLength &&
             l.OutputReportLength == first.OutputReportLength && l.InputReportId == first.InputReportId &&
             l.OutputReportId == first.OutputReportId);
  for (const auto& c : l.Collections) {
    FUZZ_CHECK(c.InputReportLength <= l.LongestInputReport);
    if (!l.UsesReportIds) FUZZ_CHECK(c.InputReportId == 0 && c.OutputReportId == 0);
  }
  return 0;
}
