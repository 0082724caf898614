// The 32-bit counter library's export table as a 32-bit caller sees it:
// one line "ordinal plain decorated" per row, then the results of calls made
// through the table by ordinal and by decorated name, so the 64-bit test can
// compare both builds. Runs under qemu-i386.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Tachyra.h"

int main() {
  std::uint32_t count = 0;
  const TachyraExportType* table = TachyraExportTable(&count);
  for (std::uint32_t i = 0; i < count; ++i)
    std::printf("%u %s %s\n", table[i].Ordinal, table[i].PlainName, table[i].DecoratedName);
  // Calls through the table: a 16-bit value, the packed test record, a
  // decoded name.
  const auto* call16 = TachyraExportByOrdinal(84);
  const auto* data = TachyraExportByName("_FreqCntIntf_DbgGetIntfTestData1@4");
  const auto* decode = TachyraExportByName("_FreqCntIntf_DecodePrimitive@8");
  if (!call16 || !data || !decode) return 1;
  const auto f16 = reinterpret_cast<std::uint16_t (*)(std::uint16_t)>(call16->Function);
  FreqCntIntfTestDataType d;
  std::memset(&d, 0, sizeof d);
  reinterpret_cast<void (*)(FreqCntIntfTestDataType*)>(data->Function)(&d);
  char name[40] = {};
  reinterpret_cast<char* (*)(std::uint16_t, char*)>(decode->Function)(0x7227, name);
  const auto* b = reinterpret_cast<const unsigned char*>(&d);
  std::printf("call16 %04x data %02x %02x %02x %02x %02x %02x %02x %02x name %s\n", f16(0x1234), b[0], b[1], b[2],
              b[3], b[4], b[5], b[6], b[7], name);
  return 0;
}
