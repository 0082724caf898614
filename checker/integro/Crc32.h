// CRC-32 (reflected polynomial 0xEDB88320, initial and final complement).
// Threads: BuildCrcTable once before any other thread starts; afterwards the
// tables are only read, so Crc32 may run on any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace integro {

extern std::uint32_t CrcTable[256];

void BuildCrcTable();
std::uint32_t ReflectBits(std::uint32_t value, std::uint32_t count);

// The CRC-32 of length bytes, on the fastest path this processor offers.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t length);

// Continues a CRC over more bytes: Crc32Update(Crc32(a), b) == Crc32(a + b).
std::uint32_t Crc32Update(std::uint32_t crc, const std::uint8_t* data, std::size_t length);

// The individual paths, kept callable so that tests and the benchmark can
// compare them; each returns the same value for the same bytes.
enum class CrcPath { Bytewise, Slice16, Clmul };
bool CrcPathAvailable(CrcPath path);
CrcPath CrcSelectedPath();
const char* CrcPathName(CrcPath path);
std::uint32_t Crc32With(CrcPath path, std::uint32_t crc, const std::uint8_t* data,
                        std::size_t length);

}  // namespace integro
