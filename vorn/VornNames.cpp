// Threads: any; pure functions.
#include "VornNames.h"

#include <algorithm>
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
  return VornAlivePrefix(server) + hex;
}

std::string VornAlivePrefix(std::string_view server) { return std::string(server) + "_CH"; }

namespace {

// The one list of refusals, with the code and the sentence of each.
int checkName(std::string_view server, std::string* why) {
  auto refuse = [why](int code, std::string reason) {
    if (why) *why = std::move(reason);
    return code;
  };
  if (server.size() > VORN_MAX_SERVER_NAME) {
    // The limit counts bytes: a name in UTF-8 with letters beyond ASCII
    // reaches it with fewer characters, which the sentence then names too.
    const auto characters = std::count_if(server.begin(), server.end(), [](char c) { return (c & 0xC0) != 0x80; });
    std::string size = std::to_string(server.size()) + " bytes";
    if (std::size_t(characters) != server.size()) size += " (" + std::to_string(characters) + " characters)";
    return refuse(VORN_ERROR_NAME_TOO_LONG, "The server name has " + size + "; at most " +
                                                std::to_string(VORN_MAX_SERVER_NAME) + " bytes are allowed");
  }
  if (server.empty()) return refuse(VORN_ERROR_RESOURCE_CONFLICT, "The server name is empty");
  for (unsigned char c : server) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\')
      return refuse(VORN_ERROR_RESOURCE_CONFLICT,
                    "The server name may not hold a slash, a backslash or a control character, since it also "
                    "names the server's log files");
  }
  return 0;
}

}  // namespace

int VornCheckServerName(std::string_view server) { return checkName(server, nullptr); }

std::string VornServerNameProblem(std::string_view server) {
  std::string why;
  checkName(server, &why);
  return why;
}
