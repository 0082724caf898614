#include "StringList.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <iterator>
#include <string>
#include <utility>

#include "FsLayer.h"
#include "ZkvException.h"

namespace zkv {

void StringList::Read(std::istream& in, const char* name) {
    if (!in.good()) throw ZkvException("ZipStr52", 118, kErrCantOpenFile, 0);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw ZkvException("ZipStr52", 120, kErrCantOpenFile, name ? name : "", "");

    // Ctrl-Z is the old end-of-file mark, and stored lists are often padded
    // with several of them or with line ends after one. Only real text after
    // the mark would be lost silently, so that alone is refused.
    const std::size_t eof = content.find('\x1A');
    if (eof != std::string::npos && content.find_first_not_of("\x1A\r\n", eof) == std::string::npos) {
        content.resize(eof);
    } else if (eof != std::string::npos) {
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
    // Through the file layer: it refuses a FIFO or device without stalling
    // on it.
    std::string content;
    if (fs::ReadRegularFile(name, content) != 0) {
        throw ZkvException("ZipStr52", 141, kErrCantOpenFile, name, "");
    }
    std::istringstream in(std::move(content), std::ios::in | std::ios::binary);
    Read(in, name);
}

void StringList::Write(std::ostream& out) const {
    for (const ZipString& line : *this) {
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        out.write("\r\n", 2);
    }
}

void StringList::WriteFile(const char* name) const {
    // Through the file layer: the old file is replaced only once the new one
    // is complete, so a full disk or a size limit never leaves a cut-short
    // file in its place; a FIFO, a device or a symbolic link in the file's
    // place is refused instead of stalling the run or being replaced.
    std::ostringstream text(std::ios::out | std::ios::binary);
    Write(text);
    int error = 0;
    switch (fs::ReplaceFile(name, text.view(), error)) {
        case fs::ReplaceStatus::Ok:
            return;
        case fs::ReplaceStatus::Refused:
            throw ZkvException("ZipStr52", 164, kErrAccessDenied, name, "");
        case fs::ReplaceStatus::WriteFailed:
            throw ZkvException("ZipStr52", 168, kErrCantWriteStream, name,
                               std::string(std::strerror(error)) + "; the file was left as it was");
    }
}

}  // namespace zkv
