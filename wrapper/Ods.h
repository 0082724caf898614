// Debug output of the wrapper: one formatted line at a time to standard
// error, which stands where the debugger output stands on the host's
// platform. Tests capture it by pointing descriptor 2 elsewhere.
// Threads: any; each line is written with a single call.
#pragma once

// Formats into a 4,096-byte buffer (at most 4,095 characters, always ended)
// and writes it.
void Ods(const char* format, ...) __attribute__((format(printf, 1, 2)));
