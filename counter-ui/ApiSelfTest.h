// The API self-test: the blocking calls of the checked groups, one after
// the other, with a line for every call whose confirm reports an error.
// Threads: runs on whatever thread calls it (Pellow uses a worker); lines
// go out through `append`, which must hand them to the GUI thread.
#pragma once

#include <QString>
#include <atomic>
#include <functional>

#include "CounterApi.h"

namespace pellow {

struct ApiTestGroups {
  bool Main = false, Debug = false, System = false, Admin = false;
};

struct ApiTestCounts {
  int Failed = 0;
  int Ok = 0;
};

// Makes the calls of every checked group (12, 1, 9 and 6 of them); a set
// `stop` skips the calls not yet made.
ApiTestCounts RunApiTests(const CounterApi& api, std::uint8_t inst, const ApiTestGroups& groups,
                          const std::function<void(const QString&)>& append, const std::atomic<bool>& stop);

}  // namespace pellow
