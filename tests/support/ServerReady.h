// Whether a channel server of that name is up.
// Threads: any.
#pragma once

#include <string>

#include "NamedObjects.h"
#include "VornShm.h"

namespace qhtest {

// True once the server wrote its layout version, which it does last when it
// starts: before that a connect could find a half-made shared memory. A
// killed server's memory, still held by its clients, is no server.
inline bool serverReady(const std::string& name) {
  plat::SharedMemory shm;
  return plat::SharedMemory::open(name, shm) == plat::Err::Ok &&
         static_cast<volatile VornShmHeaderType*>(shm.data())->Version == VORN_SHM_VERSION && !shm.creatorGone();
}

}  // namespace qhtest
