#include "Crc32Clmul.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace integro {

#if defined(__x86_64__)

namespace {

// Folding constants for the reflected polynomial 0x1DB710641: x^(n) mod P for
// the fold distances 512+-64 and 128+-64 bits, then the 64-to-32 bit step and
// Barrett's mu. They are checked by the tests that compare every length and
// alignment with the table loop.
alignas(16) const std::uint64_t kK1K2[2] = {0x0154442bd4ull, 0x01c6e41596ull};
alignas(16) const std::uint64_t kK3K4[2] = {0x01751997d0ull, 0x00ccaa009eull};
alignas(16) const std::uint64_t kK5K0[2] = {0x0163cd6124ull, 0x0000000000ull};
alignas(16) const std::uint64_t kPoly[2] = {0x01db710641ull, 0x01f7011641ull};

__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i acc, __m128i k,
                                                            __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

}  // namespace

bool ClmulSupported() {
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

__attribute__((target("pclmul,sse4.1"))) std::uint32_t ClmulFold(std::uint32_t c,
                                                                 const std::uint8_t* buf,
                                                                 std::size_t len) {
    auto load = [](const std::uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    __m128i x1 = _mm_xor_si128(load(buf), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x2 = load(buf + 16);
    __m128i x3 = load(buf + 32);
    __m128i x4 = load(buf + 48);
    buf += 64;
    len -= 64;

    // Four independent 128-bit lanes keep the multiplier busy; each step
    // folds 64 bytes forward.
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kK1K2));
    while (len >= 64) {
        x1 = Fold(x1, k, load(buf));
        x2 = Fold(x2, k, load(buf + 16));
        x3 = Fold(x3, k, load(buf + 32));
        x4 = Fold(x4, k, load(buf + 48));
        buf += 64;
        len -= 64;
    }

    k = _mm_load_si128(reinterpret_cast<const __m128i*>(kK3K4));
    x1 = Fold(x1, k, x2);
    x1 = Fold(x1, k, x3);
    x1 = Fold(x1, k, x4);
    while (len >= 16) {
        x1 = Fold(x1, k, load(buf));
        buf += 16;
        len -= 16;
    }

    // 128 -> 64 bits.
    __m128i x = _mm_clmulepi64_si128(x1, k, 0x10);
    const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kK5K0));
    x = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, mask32);
    x1 = _mm_clmulepi64_si128(x1, k, 0x00);
    x1 = _mm_xor_si128(x1, x);

    // Barrett reduction to 32 bits.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(kPoly));
    x = _mm_and_si128(x1, mask32);
    x = _mm_clmulepi64_si128(x, k, 0x10);
    x = _mm_and_si128(x, mask32);
    x = _mm_clmulepi64_si128(x, k, 0x00);
    x1 = _mm_xor_si128(x1, x);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

#else

bool ClmulSupported() { return false; }
std::uint32_t ClmulFold(std::uint32_t c, const std::uint8_t*, std::size_t) { return c; }

#endif

}  // namespace integro
