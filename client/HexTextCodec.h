// Messages written as lines of hexadecimal tokens, and replies written back
// as hexadecimal text. Header-only: the client library and the string wrapper
// build the same code, with their own length limits.
// Threads: any; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "VornTypes.h"

namespace hextext {

inline bool IsSpace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

inline int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Value of one token: an optional 0x prefix, then hexadecimal digits up to
// the first other character. A token that starts with neither is 0; more
// digits than 32 bits hold give 0xFFFFFFFF, as the 32-bit reading did.
inline std::uint32_t TokenValue(const char* t, std::size_t len) {
  std::size_t i = 0;
  if (len >= 3 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') && HexDigit(t[2]) >= 0) i = 2;
  std::uint64_t v = 0;
  for (; i < len; ++i) {
    const int d = HexDigit(t[i]);
    if (d < 0) break;
    v = v * 16 + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFu) v = 0x100000000u;  // saturate; stays above the limit
  }
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

// Parses `text` into `msg` from byte 1 on and sets `size`: the first token is
// the task id, every further token is appended little-endian with a width
// set by its character count (1-2: one byte, 3-4: two, 5 or more: four).
// Byte 0 is left to the caller. A text of `limit` characters or more gives
// VORN_ERROR_NO_DATA with size 0 and nothing built. White space of any kind
// separates tokens. A text without tokens gives a 2-byte message with task
// id 0, so no byte of an earlier message is sent again.
inline int StrToTxPacket(const char* text, std::size_t limit, VornLumoMessageType& msg, std::uint32_t& size) {
  size = 0;
  const std::size_t n = strnlen(text, limit);
  if (n >= limit) return VORN_ERROR_NO_DATA;
  auto* out = reinterpret_cast<std::uint8_t*>(&msg);
  std::uint32_t used = 2;
  bool first = true;
  out[1] = 0;
  std::size_t i = 0;
  while (i < n) {
    while (i < n && IsSpace(text[i])) ++i;
    if (i >= n) break;
    const std::size_t start = i;
    while (i < n && !IsSpace(text[i])) ++i;
    const std::size_t len = i - start;
    const std::uint32_t v = TokenValue(text + start, len);
    if (first) {
      out[1] = static_cast<std::uint8_t>(v);
      first = false;
      continue;
    }
    const std::uint32_t width = len <= 2 ? 1 : len <= 4 ? 2 : 4;
    // Cannot happen below the limits in use (4 bytes per 6 characters at
    // most), but the record's end is never passed whatever the limit.
    if (used + width > sizeof(VornLumoMessageType)) return VORN_ERROR_NO_DATA;
    for (std::uint32_t k = 0; k < width; ++k) out[used + k] = static_cast<std::uint8_t>(v >> (8 * k));
    used += width;
  }
  size = used;
  return VORN_ERROR_SUCCESS;
}

// Writes the reply text of a message of `size` bytes: task id "%.2X ",
// primitive "%.4X ", then each byte from byte 4 on "%.2X " (3 x size - 4
// characters; a message too short for a field leaves it out). Every piece is
// written only when it fits together with the terminating zero; false when
// one did not fit (out then holds the pieces that did, ended by a zero
// whenever outSize is not 0).
inline bool WriteReplyText(const std::uint8_t* m, std::uint32_t size, char* out, std::size_t outSize) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (outSize == 0) return false;
  std::size_t pos = 0;
  out[0] = '\0';
  auto piece = [&](std::uint32_t value, int digits) {
    if (pos + static_cast<std::size_t>(digits) + 1 + 1 > outSize) return false;
    for (int d = digits - 1; d >= 0; --d) out[pos++] = kDigits[(value >> (4 * d)) & 0xF];
    out[pos++] = ' ';
    out[pos] = '\0';
    return true;
  };
  if (size >= 2 && !piece(m[1], 2)) return false;
  if (size >= 4 && !piece(static_cast<std::uint32_t>(m[2] | (m[3] << 8)), 4)) return false;
  for (std::uint32_t i = 4; i < size; ++i)
    if (!piece(m[i], 2)) return false;
  return true;
}

}  // namespace hextext
