// A list of text lines read from and written to files with CR LF line ends.
// Threads: none shared; a value type.
#pragma once

#include <istream>
#include <list>
#include <ostream>

#include "ZipString.h"

namespace zkv {

class StringList : public std::list<ZipString> {
public:
    // Replaces the list by the stream's lines. Either line end (LF or CR LF)
    // is accepted. A Ctrl-Z (0x1A) ends the text when only more Ctrl-Z bytes
    // and line ends follow it; text after it raises 0xF02F instead of
    // cutting the list short.
    // Lines are kept whole, so an over-long line reaches the reader intact.
    void Read(std::istream& in, const char* name = "");
    // Raises 0xF021 when the file cannot be read or is not a regular file
    // (a FIFO is refused, never waited on).
    void ReadFile(const char* name);
    // Each line followed by CR LF, so lists stay readable by other platforms.
    void Write(std::ostream& out) const;
    // Replaces the file whole: a failure leaves the old file as it was.
    // Raises 0xF024 when the file cannot be created or something other than
    // a regular file holds its name (a FIFO, a device, a symbolic link),
    // 0xF042 with the reason when writing fails.
    void WriteFile(const char* name) const;
};

}  // namespace zkv
