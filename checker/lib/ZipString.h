// The library's text type: a std::string of 8-bit characters plus a flag that
// decides whether its searches respect letter case.
// Threads: none shared; a value type.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

namespace zkv {

class ZipString : public std::string {
public:
    bool caseSensitive = true;

    ZipString() = default;
    ZipString(const char* text) : std::string(text ? text : "") {}
    ZipString(const std::string& text) : std::string(text) {}
    ZipString(const ZipString& other) = default;

    // Takes the source text only up to its first zero character, as the
    // zero-terminated heritage of this type expects.
    ZipString& operator=(const ZipString& other);
    ZipString& operator=(const char* text);  // keeps the flag
    ZipString& operator+=(const ZipString& other);

    ZipString& Prepend(const char* text);
    ZipString& Prepend(const ZipString& other);

    bool Contains(const char* text) const { return Find(text) != npos; }
    bool Contains(const ZipString& text) const { return Find(text.c_str()) != npos; }
    std::size_t Find(const char* text) const;
    std::size_t Find(char c) const;

    // Copies the text with its terminating zero into buffer[size]; a text of
    // size characters or more raises 0xF100 and leaves the buffer untouched.
    void CopyTo(char* buffer, std::size_t size) const;
};

ZipString operator+(const char* left, const ZipString& right);
ZipString operator+(const ZipString& left, const ZipString& right);
std::ostream& operator<<(std::ostream& os, const ZipString& text);

}  // namespace zkv
