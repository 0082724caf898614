// Threads: see CorvaneLoad.h.
#include "CorvaneLoad.h"

#include <dlfcn.h>

#include <cerrno>

// Zero-initialised, so every function pointer is null until a load has bound all of them.
CorvaneApi Corvane{};

namespace {

// Handle of the opened library; non-null is the only state CorvaneLoaded reports as loaded.
void* gHandle = nullptr;

// Stores the symbol found under name into slot, or null when dlsym finds none, and reports whether
// it was found.
template <class F>
bool Bind(void* handle, const char* name, F& slot) {
  void* sym = dlsym(handle, name);
  slot = reinterpret_cast<F>(sym);
  return sym != nullptr;
}

}  // namespace

bool CorvaneLoaded() { return gHandle != nullptr; }

unsigned CorvaneLoadDll(const char* dllName) {
  // A second load keeps the library already open.
  if (gHandle) return 0;
  // An empty name would give the main program itself.
  if (!dllName || !*dllName) return ENOENT;
  // RTLD_NOW resolves the library's own dependencies while opening, so a broken library fails here
  // rather than at a later call; RTLD_LOCAL keeps its symbols out of later lookups by other
  // libraries.
  void* h = dlopen(dllName, RTLD_NOW | RTLD_LOCAL);
  if (!h) return ELIBACC;
  // Binds into a local copy so Corvane keeps its null pointers if a name is missing; the && chain
  // stops at the first miss.
  CorvaneApi api{};
  const bool ok = Bind(h, "VornConnectLocal", api.VornConnectLocal) &&
                  Bind(h, "VornConnectLocalAutoPid", api.VornConnectLocalAutoPid) &&
                  Bind(h, "VornDisconnect", api.VornDisconnect) &&
                  Bind(h, "VornSendPacketToServer", api.VornSendPacketToServer) &&
                  Bind(h, "VornSendPendingPacketsToServer", api.VornSendPendingPacketsToServer) &&
                  Bind(h, "VornGetPacketFromServer", api.VornGetPacketFromServer) &&
                  Bind(h, "VornStartServer", api.VornStartServer) &&
                  Bind(h, "VornStopServer", api.VornStopServer) &&
                  Bind(h, "VornSetTransportLayer", api.VornSetTransportLayer) &&
                  Bind(h, "VornGetTransportLayer", api.VornGetTransportLayer) &&
                  Bind(h, "VornGetErrorString", api.VornGetErrorString) &&
                  Bind(h, "VornGetClientDllVersion", api.VornGetClientDllVersion) &&
                  Bind(h, "VornGetServerVersion", api.VornGetServerVersion) &&
                  Bind(h, "VornGetConnectionCount", api.VornGetConnectionCount) &&
                  Bind(h, "VornSendPacketToServerAndWait", api.VornSendPacketToServerAndWait) &&
                  Bind(h, "VornTestTargetConnection", api.VornTestTargetConnection) &&
                  Bind(h, "VornGetLumoVersion", api.VornGetLumoVersion) &&
                  Bind(h, "VornGetSwBuildInfo", api.VornGetSwBuildInfo) &&
                  Bind(h, "VornMemoryRead", api.VornMemoryRead) &&
                  Bind(h, "VornMemoryWrite", api.VornMemoryWrite) &&
                  Bind(h, "VornMemorySet", api.VornMemorySet) &&
                  Bind(h, "VornMemorySetDefault", api.VornMemorySetDefault) &&
                  Bind(h, "VornRamRead", api.VornRamRead) &&
                  Bind(h, "VornRamWrite", api.VornRamWrite) &&
                  Bind(h, "VornRamSet", api.VornRamSet) &&
                  Bind(h, "VornNvsRead", api.VornNvsRead) &&
                  Bind(h, "VornNvsWrite", api.VornNvsWrite) &&
                  Bind(h, "VornNvsSetDefault", api.VornNvsSetDefault) &&
                  Bind(h, "VornStrSendPacket", api.VornStrSendPacket) &&
                  Bind(h, "VornStrSendPacketQuery", api.VornStrSendPacketQuery);
  if (!ok) {
    // Closing here leaves no handle open and CorvaneLoaded false after a failed bind.
    dlclose(h);
    return ELIBBAD;
  }
  Corvane = api;
  gHandle = h;
  return 0;
}

void CorvaneUnloadDll() {
  if (!gHandle) return;
  // Pointers are cleared before the library is closed, so none is left pointing into unmapped
  // code.
  Corvane = CorvaneApi{};
  dlclose(gHandle);
  // Reset so a later CorvaneLoadDll opens a library again instead of returning 0 at once.
  gHandle = nullptr;
}
