// A path record: the text with '/' turned into '\', compared without regard to
// case, plus its parts split once at construction.
// Threads: none shared; a value type.
#pragma once

#include "ZipString.h"

namespace zkv {

class FileName : public ZipString {
public:
    char path[260] = {};   // drive + dir
    char name[256] = {};   // fname + ext
    char drive[3] = {};    // "C:" or empty
    char dir[256] = {};    // up to and including the last backslash
    char fname[256] = {};  // up to the last dot
    char ext[256] = {};    // the last dot and what follows

    FileName() { Split(); }
    FileName(const char* text) : ZipString(text) { Split(); }
    FileName(const ZipString& text) : ZipString(std::string(text.c_str())) { Split(); }
    FileName(const std::string& text) : ZipString(text) { Split(); }
    FileName(const FileName& other) : ZipString(std::string(other.c_str())) { Split(); }
    FileName& operator=(const FileName& other);

private:
    void Split();
};

}  // namespace zkv
