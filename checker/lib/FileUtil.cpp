/*
 * Implements the mapped-file wrapper and small path helpers over the file layer, turning its
 * status codes into ZkvException codes. Paths here use '\' separators; PathExists and
 * GetCurrentDir rebuild them against the process's current directory, and AppendBackslash keeps
 * the trailing separator that marks a directory.
 */
#include "FileUtil.h"

#include <algorithm>
#include <vector>

#include "ZkvException.h"

namespace zkv {

MappedFile::MappedFile(const ZipString& name) : name_(name) {
    int error = 0;
    // Each failure status raises its own code; the errno that Map fills in is not passed on.
    switch (fs::ReadMapping::Map(name, mapping_, error)) {
        case fs::MapStatus::Ok:
            return;
        case fs::MapStatus::OpenFailed:
            throw ZkvException("ZkvStdl12", 23, kErrCantOpenFile, name, "");
        case fs::MapStatus::MapSetupFailed:
            throw ZkvException("ZkvStdl12", 36, kErrCantCreateFilemap, name, "");
        case fs::MapStatus::ViewFailed:
            throw ZkvException("ZkvStdl12", 46, kErrCantCreateMapview, name, "");
    }
}

void MappedFile::Visit(fs::ReadMapping::Visitor visit, void* context) const {
    // GuardedVisit returns false when a bus fault inside the mapping cut the visit short.
    if (!mapping_.GuardedVisit(visit, context)) {
        throw ZkvException("ZkvStdl12", 52, kErrCantCreateMapview, name_, "file changed while being read");
    }
}

std::uint64_t GetFileSizeByName(const ZipString& name) {
    return fs::RegularFileSize(name).value_or(0xFFFF);
}

bool FileExists(ZipString path) {
    // A trailing '\' is dropped so a directory is checked by its own name; "\" alone becomes empty
    // and counts as missing.
    if (!path.empty() && path.back() == '\\') path.pop_back();
    if (path.empty()) return false;
    return fs::Exists(path);
}

bool PathExists(ZipString& path) {
    std::string text(path.c_str());
    std::replace(text.begin(), text.end(), '/', '\\');
    // A text not starting with '\' is relative, so the current directory, which already ends in
    // '\', goes in front.
    if (text.empty() || text.front() != '\\') {
        std::string cwd = GetCurrentDir();
        text = cwd + text;
    }
    // Lexical clean-up of "." and ".." as a full-path query would do it,
    // without resolving links.
    std::vector<std::string> parts;
    std::size_t pos = 0;
    // Example: "\a\.\b\..\c" keeps "a" and "c" and gives "\a\c"; a ".." at the root is dropped.
    while (pos <= text.size()) {
        std::size_t end = text.find('\\', pos);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(pos, end - pos);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    std::string full;
    for (const std::string& part : parts) full += "\\" + part;
    // A trailing '\' or '.' in the input keeps the result marked as a directory.
    const bool trailing = !text.empty() && (text.back() == '\\' || text.back() == '.');
    if (full.empty() || trailing) full += "\\";
    path = full.c_str();
    return fs::Exists(full);
}

ZipString GetCurrentDir() {
    ZipString dir(fs::CurrentDir());
    std::replace(dir.begin(), dir.end(), '/', '\\');
    AppendBackslash(dir);
    return dir;
}

void AppendBackslash(ZipString& path) {
    if (!path.empty() && path.back() != '\\') path += ZipString("\\");
}

}  // namespace zkv
