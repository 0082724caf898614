// What the checker shows besides its results: message lines, warnings, the
// beep, and the mapping of error codes to 8-bit exit statuses.
// Threads: main thread only.
#pragma once

#include <cstdint>
#include <string>

namespace integro {

constexpr int kExitOk = 0;
constexpr int kExitFilesBad = 1;     // files missing or damaged, or no list
constexpr int kExitInternal = 2;     // any failure that is not a catalogue error
constexpr int kExitLowByteTaken = 255;

// A message box on a console: one "caption: text" line on standard error,
// never waiting for an answer.
void MessageLine(const std::string& caption, const std::string& text);
void Warning(const std::string& text);
// The bell, only where a person can hear it: standard error is a terminal.
void Beep();
// Exit statuses have 8 bits: the code's low byte, except that 0 and 1 (which
// would read as success or as "files missing or damaged") become 255.
int ExitStatusForCode(std::int32_t code);

}  // namespace integro
