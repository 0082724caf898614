// Runs independent jobs on a small pool while their results are consumed in
// job order on the calling thread.
// Threads: work() runs on pool threads and must not throw (it stores its
// outcome); consume() runs on the caller's thread, one job at a time.
#pragma once

#include <cstddef>
#include <functional>

namespace integro {

unsigned WorkerCount();

// consume(i) runs as soon as job i and every job before it are done. When
// consume throws, jobs not yet started are dropped, the pool is joined and
// the exception propagates.
void RunOrdered(std::size_t count, const std::function<void(std::size_t)>& work,
                const std::function<void(std::size_t)>& consume);

}  // namespace integro
