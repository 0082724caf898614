// Runs independent jobs on one pool of threads that lives for the whole run,
// while their results are consumed in job order on the calling thread.
// Threads: work() runs on pool threads and must not throw (it stores its
// outcome); consume() runs on the caller's thread, one job at a time. One
// caller at a time.
#pragma once

#include <cstddef>
#include <functional>

namespace integro {

unsigned WorkerCount();

// consume(i) runs as soon as job i and every job before it are done. When
// consume throws, jobs not yet started are dropped, the pool lets go of the
// jobs and the exception propagates. Jobs are handed to workers a batch of
// consecutive jobs at a time, so small files do not pay a hand-over each.
// The pool's threads start at the first call that needs them; when one
// cannot be created, that call raises std::system_error.
void RunOrdered(std::size_t count, const std::function<void(std::size_t)>& work,
                const std::function<void(std::size_t)>& consume);

}  // namespace integro
