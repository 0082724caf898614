// Carry-less multiplication folding for CRC-32; compiled for x86-64 with
// PCLMULQDQ and SSE4.1 enabled per function, chosen at run time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace integro {

constexpr std::size_t kClmulMinLength = 64;

bool ClmulSupported();
// Continues the internal (complemented) CRC state c over length bytes;
// length is at least kClmulMinLength and a multiple of 16.
std::uint32_t ClmulFold(std::uint32_t c, const std::uint8_t* data, std::size_t length);

}  // namespace integro
