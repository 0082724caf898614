// Run-time binding of the client library: loads it from a path and binds
// all 30 exports by name, in the order every loader of it uses. A binding
// that misses a name counts as not loaded, so no unbound function is ever
// called; while not loaded every pointer is null.
// Threads: the host's one calling thread.
#pragma once

#include "Corvane.h"

struct CorvaneApi {
  decltype(&::VornConnectLocal) VornConnectLocal;
  decltype(&::VornConnectLocalAutoPid) VornConnectLocalAutoPid;
  decltype(&::VornDisconnect) VornDisconnect;
  decltype(&::VornSendPacketToServer) VornSendPacketToServer;
  decltype(&::VornSendPendingPacketsToServer) VornSendPendingPacketsToServer;
  decltype(&::VornGetPacketFromServer) VornGetPacketFromServer;
  decltype(&::VornStartServer) VornStartServer;
  decltype(&::VornStopServer) VornStopServer;
  decltype(&::VornSetTransportLayer) VornSetTransportLayer;
  decltype(&::VornGetTransportLayer) VornGetTransportLayer;
  decltype(&::VornGetErrorString) VornGetErrorString;
  decltype(&::VornGetClientDllVersion) VornGetClientDllVersion;
  decltype(&::VornGetServerVersion) VornGetServerVersion;
  decltype(&::VornGetConnectionCount) VornGetConnectionCount;
  decltype(&::VornSendPacketToServerAndWait) VornSendPacketToServerAndWait;
  decltype(&::VornTestTargetConnection) VornTestTargetConnection;
  decltype(&::VornGetLumoVersion) VornGetLumoVersion;
  decltype(&::VornGetSwBuildInfo) VornGetSwBuildInfo;
  decltype(&::VornMemoryRead) VornMemoryRead;
  decltype(&::VornMemoryWrite) VornMemoryWrite;
  decltype(&::VornMemorySet) VornMemorySet;
  decltype(&::VornMemorySetDefault) VornMemorySetDefault;
  decltype(&::VornRamRead) VornRamRead;
  decltype(&::VornRamWrite) VornRamWrite;
  decltype(&::VornRamSet) VornRamSet;
  decltype(&::VornNvsRead) VornNvsRead;
  decltype(&::VornNvsWrite) VornNvsWrite;
  decltype(&::VornNvsSetDefault) VornNvsSetDefault;
  decltype(&::VornStrSendPacket) VornStrSendPacket;
  decltype(&::VornStrSendPacketQuery) VornStrSendPacketQuery;
};

// The bound functions (all null while not loaded).
extern CorvaneApi Corvane;

// 0, or a system error code: ENOENT for an empty path, ELIBACC when the
// library cannot be loaded, ELIBBAD when a name is missing. Loaded already:
// 0 at once, whatever the path.
unsigned CorvaneLoadDll(const char* dllName);
void CorvaneUnloadDll();
bool CorvaneLoaded();
