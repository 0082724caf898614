// Whether this process's own connection to a port server is made, seen
// from outside the libraries: the client library makes a liveness object
// for every connection it holds, named after the server ("<server>_CH<id>"),
// and keeps it open while the connection lasts.
// Threads: any; no state.
#pragma once

#include <string>

bool HoldsConnectionTo(const std::string& server);
