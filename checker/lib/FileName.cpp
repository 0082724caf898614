/*
 * Splits a path text into drive, directory, base name and extension, each kept zero-terminated in
 * a fixed char array. Every constructor runs Split, so the parts match the text as it was built;
 * assignment copies the parts as they stand rather than splitting again.
 */
#include "FileName.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace zkv {
namespace {

// Copies at most N-1 characters and always terminates, so an over-long text is cut rather than
// overflowing the field.
template <std::size_t N>
void Put(char (&field)[N], const std::string& text) {
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

}  // namespace

FileName& FileName::operator=(const FileName& other) {
    if (this == &other) return *this;
    ZipString::operator=(other);
    std::memcpy(path, other.path, sizeof(path));
    std::memcpy(name, other.name, sizeof(name));
    std::memcpy(drive, other.drive, sizeof(drive));
    std::memcpy(dir, other.dir, sizeof(dir));
    std::memcpy(fname, other.fname, sizeof(fname));
    std::memcpy(ext, other.ext, sizeof(ext));
    return *this;
}

void FileName::Split() {
    // Path names ignore letter case, so Find and Contains on a FileName match "A.TXT" against
    // "a.txt".
    caseSensitive = false;
    std::string& text = *this;
    std::replace(text.begin(), text.end(), '/', '\\');

    // Example: "C:\a\b.txt.gz" gives drive "C:", dir "\a\", fname "b.txt" and ext ".gz"; only the
    // last dot splits.
    std::string rest = text;
    std::string driveText;
    if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
        driveText = rest.substr(0, 2);
        rest.erase(0, 2);
    }
    std::string dirText;
    const std::size_t slash = rest.rfind('\\');
    if (slash != std::string::npos) {
        dirText = rest.substr(0, slash + 1);
        rest.erase(0, slash + 1);
    }
    std::string fnameText = rest;
    std::string extText;
    const std::size_t dot = rest.rfind('.');
    if (dot != std::string::npos) {
        fnameText = rest.substr(0, dot);
        extText = rest.substr(dot);
    }
    // A cut directory part keeps room for its closing backslash.
    if (dirText.size() > 255) dirText.resize(254);
    if (!dirText.empty() && dirText.back() != '\\') dirText += '\\';
    if (fnameText.size() > 255) fnameText.resize(255);
    if (extText.size() > 255) extText.resize(255);

    Put(drive, driveText);
    Put(dir, dirText);
    Put(fname, fnameText);
    Put(ext, extText);
    Put(path, driveText + dirText);
    Put(name, fnameText + extText);
}

}  // namespace zkv
