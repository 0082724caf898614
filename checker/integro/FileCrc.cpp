#include "FileCrc.h"

#include <cstdio>

#include "Crc32.h"
#include "FileUtil.h"

namespace integro {

std::uint32_t FileCrc(const zkv::ZipString& name) {
    if (zkv::GetFileSizeByName(name) == 0) return 0;
    const zkv::MappedFile file(name);
    std::uint32_t crc = 0;
    file.Visit(
        [](void* context, const std::uint8_t* data, std::uint64_t size) {
            *static_cast<std::uint32_t*>(context) = Crc32(data, static_cast<std::size_t>(size));
        },
        &crc);
    return crc;
}

std::string CrcText(std::uint32_t crc) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", crc);
    return buf;
}

}  // namespace integro
