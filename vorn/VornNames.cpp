// Threads: any; pure functions.
#include "VornNames.h"

#include <cstdio>

#include "VornTypes.h"

std::string VornObjectName(std::string_view server, const char* suffix) {
  return std::string(server) + suffix;
}

std::string VornChannelEventName(std::string_view server, const char* kind, int channel) {
  return std::string(server) + kind + std::to_string(channel);
}

std::string VornAliveName(std::string_view server, std::uint32_t programId) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(programId));
  return std::string(server) + "_CH" + hex;
}

int VornCheckServerName(std::string_view server) {
  if (server.size() > VORN_MAX_SERVER_NAME) return VORN_ERROR_NAME_TOO_LONG;
  if (server.empty()) return VORN_ERROR_RESOURCE_CONFLICT;
  for (unsigned char c : server) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return VORN_ERROR_RESOURCE_CONFLICT;
  }
  return 0;
}
