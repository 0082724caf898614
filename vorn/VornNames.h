// Names of the client channel's objects, all derived from the server name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// "<S>_CLMUT", "<S>_CRQEV", "<S>_SRSPEV".
std::string VornObjectName(std::string_view server, const char* suffix);
// "<S>UL_FSE<i>" and the like: kind is "UL_FSE", "DL_FSE", "UL_DIE" or "DL_DIE".
std::string VornChannelEventName(std::string_view server, const char* kind, int channel);
// "<S>_CH<P>", P in upper-case hexadecimal without leading zeros.
std::string VornAliveName(std::string_view server, std::uint32_t programId);
// "<S>_CH": what every liveness object's name of the server begins with.
std::string VornAlivePrefix(std::string_view server);

// 0 when the name may name a server; VORN_ERROR_NAME_TOO_LONG (7) over 80
// bytes; VORN_ERROR_RESOURCE_CONFLICT (6) when empty or holding a path
// separator or a control character, which would make the name mean a place.
int VornCheckServerName(std::string_view server);
// Why VornCheckServerName refuses the name, as a sentence; empty when it
// does not.
std::string VornServerNameProblem(std::string_view server);
