// The checksum of one file as the lists carry it.
// Threads: any, once the CRC table is built.
#pragma once

#include <cstdint>
#include <string>

#include "ZipString.h"

namespace integro {

// 0 for a file of length zero without opening it; otherwise the CRC-32 of
// the whole file through one read-only mapping. Raises what MappedFile
// raises.
std::uint32_t FileCrc(const zkv::ZipString& name);

// Lower-case hexadecimal without leading zeros ("0" for zero).
std::string CrcText(std::uint32_t crc);

}  // namespace integro
