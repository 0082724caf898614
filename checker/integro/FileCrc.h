// The checksum of one file as the lists carry it.
// Threads: any, once the CRC table is built; each thread reads through a
// buffer of its own, kept for the thread's life.
#pragma once

#include <cstdint>
#include <string>

#include "ZipString.h"

namespace integro {

// The CRC-32 of a regular file, read (never mapped) through this thread's
// buffer; a file of length zero has 0, also when it cannot be opened.
// Raises 0xF021 when the file cannot be opened or is not a regular file,
// 0xF037 ("file changed while being read", or the read's error) when it
// ends early or a read fails.
std::uint32_t FileCrc(const zkv::ZipString& name);

// Lower-case hexadecimal without leading zeros ("0" for zero).
std::string CrcText(std::uint32_t crc);

}  // namespace integro
