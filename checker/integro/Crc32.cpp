/*
 * Computes CRC-32 through three paths: a byte-at-a-time table loop, a slice-by-16 loop over
 * sixteen derived tables, and carry-less-multiply folding for the bulk with slice-by-16 for the
 * tail. BuildCrcTable fills CrcTable and the slice rows and records whether folding can be used.
 * It must run before any update, because the tables start out zeroed. Every path works on the
 * complemented state, and Crc32With and Crc32Update complement it on entry and on exit, so a CRC
 * can be continued over further bytes.
 */
#include "Crc32.h"

#include <cstring>

#include "Crc32Clmul.h"

namespace integro {

// All zeros until BuildCrcTable fills it.
std::uint32_t CrcTable[256];

namespace {

// CrcSlice[k][i] is the CRC contribution of byte i followed by k zero bytes;
// row 0 is CrcTable.
std::uint32_t CrcSlice[16][256];
// Set only by BuildCrcTable; until then Crc32Update takes the slice-by-16 path.
bool clmulUsable = false;

inline std::uint32_t Load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);  // unaligned-safe; one load on x86
    return v;
}

// Each byte is XORed into the state's low byte to pick a table entry, and the state shifts right
// by eight.
std::uint32_t UpdateBytewise(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) c = (c >> 8) ^ CrcTable[(c ^ p[i]) & 0xFF];
    return c;
}

// The state is XORed into the first four bytes, and each of the sixteen bytes is looked up in the
// row for the number of bytes that follow it (the first in row 15, the last in row 0). For n = 37,
// two rounds cover 32 bytes and 5 go bytewise.
std::uint32_t UpdateSlice16(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "slicing assumes little-endian loads");
    while (n >= 16) {
        const std::uint32_t a = Load32(p) ^ c;
        const std::uint32_t b = Load32(p + 4);
        const std::uint32_t d = Load32(p + 8);
        const std::uint32_t e = Load32(p + 12);
        c = CrcSlice[15][a & 0xFF] ^ CrcSlice[14][(a >> 8) & 0xFF] ^
            CrcSlice[13][(a >> 16) & 0xFF] ^ CrcSlice[12][a >> 24] ^
            CrcSlice[11][b & 0xFF] ^ CrcSlice[10][(b >> 8) & 0xFF] ^
            CrcSlice[9][(b >> 16) & 0xFF] ^ CrcSlice[8][b >> 24] ^
            CrcSlice[7][d & 0xFF] ^ CrcSlice[6][(d >> 8) & 0xFF] ^
            CrcSlice[5][(d >> 16) & 0xFF] ^ CrcSlice[4][d >> 24] ^
            CrcSlice[3][e & 0xFF] ^ CrcSlice[2][(e >> 8) & 0xFF] ^
            CrcSlice[1][(e >> 16) & 0xFF] ^ CrcSlice[0][e >> 24];
        p += 16;
        n -= 16;
    }
    return UpdateBytewise(c, p, n);
}

// Folding takes the largest multiple of 16 (n = 100: 96 folded, 4 to slice-by-16), and lengths
// under 64 skip it, which keeps ClmulFold's precondition.
std::uint32_t UpdateClmul(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
    if (n >= kClmulMinLength) {
        const std::size_t bulk = n & ~static_cast<std::size_t>(15);
        c = ClmulFold(c, p, bulk);
        p += bulk;
        n -= bulk;
    }
    return UpdateSlice16(c, p, n);
}

}  // namespace

// Reverses the low count bits, for count up to 32: ReflectBits(0x01, 8) is 0x80.
std::uint32_t ReflectBits(std::uint32_t value, std::uint32_t count) {
    std::uint32_t result = 0;
    for (std::uint32_t k = 0; k < count && k < 32; ++k) {
        if (value & (1u << k)) result |= 1u << (count - 1 - k);
    }
    return result;
}

// Each entry is built in unreflected form with 0x04C11DB7 and then reflected back. Slice row k
// advances row k-1 by one zero byte.
void BuildCrcTable() {
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t t = ReflectBits(i, 8) << 24;
        for (int bit = 0; bit < 8; ++bit) t = (t & 0x80000000u) ? (t << 1) ^ 0x04C11DB7u : t << 1;
        CrcTable[i] = ReflectBits(t, 32);
    }
    for (int i = 0; i < 256; ++i) CrcSlice[0][i] = CrcTable[i];
    for (int k = 1; k < 16; ++k) {
        for (int i = 0; i < 256; ++i) {
            const std::uint32_t prev = CrcSlice[k - 1][i];
            CrcSlice[k][i] = (prev >> 8) ^ CrcTable[prev & 0xFF];
        }
    }
    clmulUsable = ClmulSupported();
}

// Bytewise and slice-by-16 are always available; the folding path asks the processor directly, so
// the answer holds even before BuildCrcTable.
bool CrcPathAvailable(CrcPath path) { return path != CrcPath::Clmul || ClmulSupported(); }

CrcPath CrcSelectedPath() { return clmulUsable ? CrcPath::Clmul : CrcPath::Slice16; }

const char* CrcPathName(CrcPath path) {
    switch (path) {
        case CrcPath::Bytewise: return "bytewise";
        case CrcPath::Slice16: return "slice-by-16";
        case CrcPath::Clmul: return "clmul-fold";
    }
    return "?";
}

std::uint32_t Crc32With(CrcPath path, std::uint32_t crc, const std::uint8_t* data,
                        std::size_t length) {
    std::uint32_t c = ~crc;
    switch (path) {
        case CrcPath::Bytewise: c = UpdateBytewise(c, data, length); break;
        case CrcPath::Slice16: c = UpdateSlice16(c, data, length); break;
        case CrcPath::Clmul: c = UpdateClmul(c, data, length); break;
    }
    return ~c;
}

std::uint32_t Crc32Update(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
    const std::uint32_t c = ~crc;
    return ~(clmulUsable ? UpdateClmul(c, data, length) : UpdateSlice16(c, data, length));
}

// For length zero the two complements cancel, giving 0.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t length) {
    return Crc32Update(0, data, length);
}

}  // namespace integro
