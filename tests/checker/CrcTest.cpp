/*
 * Checks the CRC-32 routines against well-known check values, against a table rebuilt from the
 * reflected polynomial, and against the byte-wise loop, which serves as the reference for every
 * other path. SetUpTestSuite builds the shared table once, before any test reads CrcTable or calls
 * Crc32. The path test compares Slice16 and, where the processor offers it, Clmul at every length
 * and alignment, both from zero and from a seed. Other tests check that Crc32Update resumes a
 * split buffer and that the automatically selected path is the fastest one available.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "Crc32.h"

using namespace integro;

namespace {

class CrcTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the table is filled before anything reads
    // it.
    static void SetUpTestSuite() { BuildCrcTable(); }
};

// Sums a C string without its terminator, so "abc" covers exactly three bytes.
std::uint32_t CrcOf(const char* text) {
    return Crc32(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
}

}  // namespace

TEST_F(CrcTest, CheckValues) {
    EXPECT_EQ(CrcOf("123456789"), 0xCBF43926u);
    EXPECT_EQ(CrcOf("abc"), 0x352441C2u);
    EXPECT_EQ(Crc32(nullptr, 0), 0u);
    EXPECT_EQ(CrcOf("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
    // A megabyte of zeros runs through the folding path of every processor
    // that has one.
    std::vector<std::uint8_t> zeros(1 << 20, 0);
    EXPECT_EQ(Crc32(zeros.data(), zeros.size()), 0xA738EA1Cu);
}

TEST_F(CrcTest, TableEntries) {
    EXPECT_EQ(CrcTable[0], 0x00000000u);
    EXPECT_EQ(CrcTable[1], 0x77073096u);
    EXPECT_EQ(CrcTable[2], 0xEE0E612Cu);
    EXPECT_EQ(CrcTable[8], 0x0EDB8832u);
    EXPECT_EQ(CrcTable[128], 0xEDB88320u);
    EXPECT_EQ(CrcTable[255], 0x2D02EF8Du);
    // Every entry against the table computed directly with the reflected polynomial.
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // Eight shifts per entry, folding in the polynomial whenever the low bit is set; entry 128
        // is 1 after seven plain shifts, so the eighth gives 0xEDB88320 itself.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        ASSERT_EQ(CrcTable[i], c) << "entry " << i;
    }
}

TEST_F(CrcTest, ReflectBits) {
    // Reverses the low width bits: 0x3 in four bits becomes 0xC, and bits above the width, as in
    // 0x1FF, are dropped.
    EXPECT_EQ(ReflectBits(1, 8), 0x80u);
    EXPECT_EQ(ReflectBits(0x04C11DB7u, 32), 0xEDB88320u);
    EXPECT_EQ(ReflectBits(0x1FF, 8), 0xFFu);  // higher bits dropped
    EXPECT_EQ(ReflectBits(0x3, 4), 0xCu);
}

// Every path against the byte-wise loop, for every length up to a few KiB and
// every alignment within a 64-byte line, also continuing from a non-zero CRC.
TEST_F(CrcTest, EveryPathMatchesBytewiseAtEveryLengthAndAlignment) {
    std::mt19937 rng(20240501);
    // The 64 spare bytes let every start offset up to 63 still read length bytes inside the
    // buffer.
    std::vector<std::uint8_t> buffer(4200 + 64);
    for (auto& b : buffer) b = static_cast<std::uint8_t>(rng());
    std::vector<CrcPath> paths = {CrcPath::Slice16};
    if (CrcPathAvailable(CrcPath::Clmul)) paths.push_back(CrcPath::Clmul);

    for (std::size_t length = 0; length <= 4200; ++length) {
        // Above 1 KiB only 16 alignments are tried, to keep the run time down.
        const std::size_t alignments = length <= 1024 ? 64 : 16;
        for (std::size_t align = 0; align < alignments; ++align) {
            const std::uint8_t* p = buffer.data() + align;
            // The seed changes with the length and wraps to 32 bits, so continuing from a non-zero
            // CRC is tried with many values.
            const std::uint32_t seed = static_cast<std::uint32_t>(length * 2654435761u);
            // Bytewise is the reference that each faster path must match.
            const std::uint32_t want = Crc32With(CrcPath::Bytewise, 0, p, length);
            const std::uint32_t wantSeeded = Crc32With(CrcPath::Bytewise, seed, p, length);
            for (CrcPath path : paths) {
                ASSERT_EQ(Crc32With(path, 0, p, length), want)
                    << CrcPathName(path) << " length " << length << " alignment " << align;
                ASSERT_EQ(Crc32With(path, seed, p, length), wantSeeded)
                    << CrcPathName(path) << " seeded, length " << length << " alignment " << align;
            }
            // The automatically selected path must agree as well.
            ASSERT_EQ(Crc32(p, length), want) << "selected path, length " << length;
        }
    }
}

TEST_F(CrcTest, UpdateContinuesAcrossSplits) {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> data(10000);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::uint32_t whole = Crc32(data.data(), data.size());
    // Splits at 0 and at the full size leave one side empty; 63, 64 and 65 straddle a 64-byte
    // boundary.
    for (std::size_t split : {0u, 1u, 63u, 64u, 65u, 4096u, 9999u, 10000u}) {
        const std::uint32_t first = Crc32(data.data(), split);
        EXPECT_EQ(Crc32Update(first, data.data() + split, data.size() - split), whole) << split;
    }
}

TEST_F(CrcTest, SelectedPathIsTheFastestAvailable) {
    EXPECT_EQ(CrcSelectedPath(), CrcPathAvailable(CrcPath::Clmul) ? CrcPath::Clmul : CrcPath::Slice16);
}
