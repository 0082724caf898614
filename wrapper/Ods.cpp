// Threads: see Ods.h.
#include "Ods.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

void Ods(const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  const std::size_t len = std::strlen(buffer);
  // One write per line: lines of concurrent writers never interleave.
  for (std::size_t done = 0; done < len;) {
    const ssize_t w = ::write(2, buffer + done, len - done);
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}
