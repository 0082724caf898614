/*
 * Builds the exception record and turns it into a readable report. The constructors copy their
 * texts into the fixed arrays, cutting them to fit; FormatMessageText assembles description,
 * place, extended code and additional info in a bounded buffer, then overwrites info with the
 * result.
 */
#include "ZkvException.h"

#include <cstdio>
#include <cstring>

namespace zkv {
namespace {

// size must be at least 1; a longer source is cut to size-1 characters and always terminated.
void CopyCut(char* dst, std::size_t size, const char* src) {
    if (!src) src = "";
    std::size_t n = std::strlen(src);
    if (n >= size) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Appends one formatted piece with the room left; a piece that does not fit
// is cut and marks the report full, so nothing follows a cut piece.
class Report {
public:
    template <typename... Args>
    void Append(const char* format, Args... args) {
        if (full_) return;
        std::size_t room = sizeof(buf_) - used_;
        // snprintf returns the length it wanted, so room or more means the piece was cut: with 10
        // bytes left and a 15-character piece, 9 are kept, used_ points at the last byte and the
        // report is full.
        int n = std::snprintf(buf_ + used_, room, format, args...);
        // A formatting error adds nothing and leaves the report open.
        if (n < 0) return;
        if (static_cast<std::size_t>(n) >= room) {
            used_ = sizeof(buf_) - 1;
            full_ = true;
        } else {
            used_ += static_cast<std::size_t>(n);
        }
    }
    const char* Text() const { return buf_; }

private:
    char buf_[ZkvException::kTextSize] = {};
    std::size_t used_ = 0;
    bool full_ = false;
};

}  // namespace

ZkvException::ZkvException(const char* src, std::uint32_t ln, std::int32_t c,
                           const std::string& inf, const std::string& add)
    : code(c), line(ln) {
    CopyCut(info, sizeof(info), inf.c_str());
    CopyCut(additionalInfo, sizeof(additionalInfo), add.c_str());
    CopyCut(sourceFile, sizeof(sourceFile), src);
}

ZkvException::ZkvException(const char* src, std::uint32_t ln, std::int32_t c,
                           std::uint32_t ext)
    : code(c), extendedCode(ext), line(ln) {
    CopyCut(sourceFile, sizeof(sourceFile), src);
}

const char* ZkvException::FormatMessageText() {
    const char* description = ErrorDescription(code);
    // Codes below 0xF000 get a generic heading; the library's own range gets a note that no text
    // exists.
    if (!description) {
        description = code < 0xF000 ? "Description"
                                    : "Error description not available. \n\nSupplementary info";
    }
    const bool hasInfo = info[0] != '\0';
    const char* separator = hasInfo ? ": " : "!";
    const char* shownInfo = hasInfo ? info : "";

    Report report;
    if (line != 0) {
        report.Append("\n\nAn error %d(0x%x) occurred in %s, line %d:\n\n\t%s%s%s\n", code,
                      static_cast<unsigned>(code), sourceFile, static_cast<int>(line), description,
                      separator, shownInfo);
    } else {
        report.Append("\n\nAn error %d(0x%x) occurred:\n\n\t%s%s%s\n", code,
                      static_cast<unsigned>(code), description, separator, shownInfo);
    }
    if (extendedCode != kNoExtendedCode) {
        // Only system errors turn the extended code into text; any other code shows it as a
        // number.
        if (code == kErrSystem) {
            // The extended code of a system error is an errno value here.
            const char* text = std::strerror(static_cast<int>(extendedCode));
            if (text && *text) {
                report.Append("\n\tDescription for Win32 error(0x%X): %s\n\n", extendedCode, text);
            }
        } else {
            report.Append("\n\tExtended error code: %d\n\n", static_cast<int>(extendedCode));
        }
    }
    if (additionalInfo[0] != '\0') report.Append("\n\nAdditional info: %s\n\n", additionalInfo);
    // Report's buffer is as large as info, so this copy never cuts the report further.
    CopyCut(info, sizeof(info), report.Text());
    return info;
}

}  // namespace zkv
