// The utility library's one exception type: a plain record raised by value.
// Threads: any thread may build and copy one; FormatMessageText uses no shared state.
#pragma once

#include <cstdint>
#include <string>

namespace zkv {

// Fixed-size fields keep the record copyable member by member, so a handler
// can take it by value without any allocation that could itself fail.
struct ZkvException {
    static constexpr std::uint32_t kNoExtendedCode = 0xFFFFFFFFu;
    static constexpr std::size_t kTextSize = 5000;
    static constexpr std::size_t kSourceSize = 260;

    std::int32_t code = 0;
    std::uint32_t extendedCode = kNoExtendedCode;
    char info[kTextSize] = {};
    char additionalInfo[kTextSize] = {};
    char sourceFile[kSourceSize] = {};
    std::uint32_t line = 0;

    ZkvException(const char* sourceFile, std::uint32_t line, std::int32_t code,
                 const std::string& info, const std::string& additionalInfo);
    ZkvException(const char* sourceFile, std::uint32_t line, std::int32_t code,
                 std::uint32_t extendedCode);

    // Builds the report, stores it in info (replacing the information text)
    // and returns info. A second call wraps the first report.
    const char* FormatMessageText();
};

// Catalogue text of a code, or nullptr when the code has none.
const char* ErrorDescription(std::int32_t code);
// Number of codes that carry a text (the catalogue's size).
std::size_t ErrorCatalogueCount();

// Error codes that this library and the checker raise.
enum ZkvError : std::int32_t {
    kErrCantOpenFile = 0xF021,
    kErrDirNotFound = 0xF022,
    kErrAccessDenied = 0xF024,
    kErrSyntax = 0xF029,
    kErrCantCreateFile = 0xF02E,
    kErrUnexpectedEof = 0xF02F,
    kErrCantCreateFilemap = 0xF036,
    kErrCantCreateMapview = 0xF037,
    kErrCantWriteStream = 0xF042,
    kErrSystem = 0xF044,
    kErrZipStringIndex = 0xF100,
};

}  // namespace zkv
