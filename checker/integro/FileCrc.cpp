#include "FileCrc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Crc32.h"
#include "FsLayer.h"
#include "ZkvException.h"

namespace integro {
namespace {

// Big enough that a large file costs few reads, small enough to stay in the
// core's cache between the read's copy and the checksum.
constexpr std::size_t kReadBuffer = 256u << 10;

std::uint8_t* ThreadBuffer() {
    thread_local std::unique_ptr<std::uint8_t[]> buffer;
    if (!buffer) buffer = std::make_unique<std::uint8_t[]>(kReadBuffer);
    return buffer.get();
}

// The same reports as for a file read through a mapping.
[[noreturn]] void CannotOpen(const zkv::ZipString& name) {
    throw zkv::ZkvException("ZkvStdl12", 23, zkv::kErrCantOpenFile, name, "");
}
[[noreturn]] void CannotRead(const zkv::ZipString& name, const std::string& why) {
    throw zkv::ZkvException("ZkvStdl12", 52, zkv::kErrCantCreateMapview, name, why);
}

}  // namespace

std::uint32_t FileCrc(const zkv::ZipString& name) {
    std::uint32_t crc = 0;
    int error = 0;
    const auto status = zkv::fs::ReadChunks(
        name, ThreadBuffer(), kReadBuffer,
        [](void* context, const std::uint8_t* data, std::size_t n) {
            auto* c = static_cast<std::uint32_t*>(context);
            *c = Crc32Update(*c, data, n);
        },
        &crc, error);
    switch (status) {
        case zkv::fs::ReadStatus::Ok:
            return crc;
        case zkv::fs::ReadStatus::OpenFailed: {
            // A file of length zero has checksum 0 without being read, so
            // it need not be readable either.
            const zkv::fs::PathStatus st = zkv::fs::Examine(name);
            if (st.regular && st.size == 0) return 0;
            CannotOpen(name);
        }
        case zkv::fs::ReadStatus::NotRegular:
            CannotOpen(name);
        case zkv::fs::ReadStatus::ReadFailed:
            CannotRead(name, std::strerror(error));
        case zkv::fs::ReadStatus::ChangedSize:
            break;
    }
    CannotRead(name, "file changed while being read");
}

std::string CrcText(std::uint32_t crc) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", crc);
    return buf;
}

}  // namespace integro
