// Check mode: tests every entry of Integro.sfv in the current directory.
// Threads: main thread; entries are tested on the runner's pool and
// reported in list order.
#pragma once

#include <cstddef>

#include "Options.h"
#include "ZipString.h"

namespace integro {

// The buffer each list line is copied into: a line must be shorter.
inline constexpr std::size_t kEntryBufferSize = 1000;

enum EntryResult { kEntryOk = 0, kEntryCorrupt = 1, kEntryMissing = 2 };

// Returns the exit status (0 all present and undamaged, 1 otherwise);
// raises ZkvException for a list that cannot be read or a bad entry.
int CheckSfvFile(const Options& options);

// On return entry holds only the file name. Raises 0xF100 for an entry of
// 1,000 characters or more and 0xF029 for one without a blank or without a
// readable checksum.
int CheckSfvEntry(zkv::ZipString& entry);

// Reads a checksum as "%x" does (leading white space, optional 0x, digits of
// either case up to the first other character); false when no digit.
bool ParseChecksum(const char* text, std::uint64_t& value);

}  // namespace integro
