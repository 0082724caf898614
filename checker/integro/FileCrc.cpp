#include "FileCrc.h"

#include <cstdio>

#include "Crc32.h"
#include "FileUtil.h"

namespace integro {

std::uint32_t FileCrc(const zkv::ZipString& name) {
    if (zkv::GetFileSizeByName(name) == 0) return 0;
    zkv::MappedFile file(name);
    return Crc32(file.Data(), file.Size());
}

std::string CrcText(std::uint32_t crc) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", crc);
    return buf;
}

}  // namespace integro
