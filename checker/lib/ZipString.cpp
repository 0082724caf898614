/*
 * Implements ZipString's assignment, joining, case-aware search and bounded copy on top of
 * std::string. Assignment and joining read the other text through c_str, so it ends at its first
 * zero character; the searches check caseSensitive on every call.
 */
#include "ZipString.h"

#include <cctype>
#include <cstring>

#include "ZkvException.h"

namespace zkv {

ZipString& ZipString::operator=(const ZipString& other) {
    if (this != &other) {
        std::string::assign(other.c_str());
        caseSensitive = other.caseSensitive;
    }
    return *this;
}

ZipString& ZipString::operator=(const char* text) {
    std::string::assign(text ? text : "");
    return *this;
}

ZipString& ZipString::operator+=(const ZipString& other) {
    std::string::append(other.c_str());
    return *this;
}

ZipString& ZipString::Prepend(const char* text) {
    if (text) std::string::insert(0, text);
    return *this;
}

ZipString& ZipString::Prepend(const ZipString& other) {
    // The joined text is built in a separate string, so prepending a string to itself works.
    std::string joined(other.c_str());
    joined += *this;
    std::string::assign(std::move(joined));
    return *this;
}

std::size_t ZipString::Find(const char* text) const {
    if (!text) text = "";
    if (caseSensitive) return std::string::find(text);
    const std::size_t n = std::strlen(text);
    // An empty pattern matches at 0, as std::string::find does.
    if (n == 0) return 0;
    const std::string& self = *this;
    // Compares with toupper on unsigned char, so only single-byte letter pairs of the current C
    // locale match; Find("TXT") on "a.txt" returns 2.
    for (std::size_t start = 0; start + n <= self.size(); ++start) {
        std::size_t k = 0;
        while (k < n && std::toupper(static_cast<unsigned char>(self[start + k])) ==
                            std::toupper(static_cast<unsigned char>(text[k]))) {
            ++k;
        }
        if (k == n) return start;
    }
    return npos;
}

std::size_t ZipString::Find(char c) const {
    if (caseSensitive) return std::string::find(c);
    // Reuses the text search; a zero char makes an empty pattern, which matches at 0.
    const char text[2] = {c, '\0'};
    return Find(text);
}

void ZipString::CopyTo(char* buffer, std::size_t size) const {
    // size must leave room for the terminator: a 3-character text needs size 4 or more.
    if (std::string::size() >= size) {
        // The index error reports the whole offending text; that is what the
        // user needs to find the line.
        throw ZkvException("ZkvStdLib", 789, kErrZipStringIndex, *this, "");
    }
    std::memcpy(buffer, data(), std::string::size());
    buffer[std::string::size()] = '\0';
}

ZipString operator+(const char* left, const ZipString& right) {
    ZipString result(left);
    result.append(right.c_str());
    return result;
}

ZipString operator+(const ZipString& left, const ZipString& right) {
    ZipString result(std::string(left.c_str()));
    result.append(right.c_str());
    return result;
}

std::ostream& operator<<(std::ostream& os, const ZipString& text) { return os << text.c_str(); }

}  // namespace zkv
