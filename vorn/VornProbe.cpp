// Threads: see VornProbe.h.
#include "VornProbe.h"

#include <atomic>
#include <cstdint>

#include "NamedObjects.h"
#include "VornShm.h"

// A mapping too small for a header counts as None. The creator's death is checked before the
// version is read, so a killed server whose version matches this build still reads Dead, and a
// living one with version 0 reads Starting.
VornServerProbe VornProbeServer(const std::string& name) {
  plat::SharedMemory shm;
  if (plat::SharedMemory::open(name, shm) != plat::Err::Ok || shm.size() < sizeof(VornShmHeaderType))
    return VornServerProbe::None;
  if (shm.creatorGone()) return VornServerProbe::Dead;
  // Acquire pairs with the server's release of the version.
  const std::uint32_t version =
      std::atomic_ref<std::uint32_t>(static_cast<VornShmHeaderType*>(shm.data())->Version).load(std::memory_order_acquire);
  if (version == 0) return VornServerProbe::Starting;
  return version == VORN_SHM_VERSION ? VornServerProbe::Ready : VornServerProbe::OtherLayout;
}
