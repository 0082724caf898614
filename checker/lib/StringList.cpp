#include "StringList.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "FsLayer.h"
#include "ZkvException.h"

namespace zkv {

void StringList::Read(std::istream& in, const char* name) {
    if (!in.good()) throw ZkvException("ZipStr52", 118, kErrCantOpenFile, 0);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw ZkvException("ZipStr52", 120, kErrCantOpenFile, name ? name : "", "");

    // A trailing Ctrl-Z is the old end-of-file mark; one anywhere else would
    // silently hide every line after it, so it is refused.
    if (!content.empty() && content.back() == '\x1A') content.pop_back();
    const std::size_t eof = content.find('\x1A');
    if (eof != std::string::npos) {
        const std::size_t lineNo =
            1 + static_cast<std::size_t>(std::count(content.begin(), content.begin() + eof, '\n'));
        throw ZkvException("ZipStr52", 124, kErrUnexpectedEof, name ? name : "",
                           "End-of-file byte 0x1A in line " + std::to_string(lineNo));
    }

    clear();
    std::size_t pos = 0;
    // An empty stream still yields one empty line; a final line end adds none.
    do {
        std::size_t end = content.find('\n', pos);
        std::size_t stop = end == std::string::npos ? content.size() : end;
        std::size_t len = stop - pos;
        if (end != std::string::npos && len > 0 && content[stop - 1] == '\r') --len;
        emplace_back(content.substr(pos, len));
        if (end == std::string::npos) break;
        pos = end + 1;
    } while (pos < content.size());
}

void StringList::ReadFile(const char* name) {
    std::ifstream in(fs::ToNative(name), std::ios::in | std::ios::binary);
    if (!in.is_open() || !fs::IsRegularFile(name)) {
        throw ZkvException("ZipStr52", 141, kErrCantOpenFile, name, "");
    }
    Read(in, name);
}

void StringList::Write(std::ostream& out) const {
    for (const ZipString& line : *this) {
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        out.write("\r\n", 2);
    }
}

void StringList::WriteFile(const char* name) const {
    std::ofstream out(fs::ToNative(name), std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out.is_open()) throw ZkvException("ZipStr52", 164, kErrAccessDenied, name, "");
    Write(out);
    out.close();
    if (out.fail()) throw ZkvException("ZipStr52", 168, kErrCantWriteStream, name, "");
}

}  // namespace zkv
