#include "OrderedRunner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace integro {

unsigned WorkerCount() {
    // A few readers saturate memory bandwidth for hashing; more only add
    // contention on small machines.
    const unsigned hw = std::thread::hardware_concurrency();
    return std::clamp(hw, 1u, 4u);
}

void RunOrdered(std::size_t count, const std::function<void(std::size_t)>& work,
                const std::function<void(std::size_t)>& consume) {
    const unsigned workers =
        static_cast<unsigned>(std::min<std::size_t>(WorkerCount(), count));
    if (workers <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            work(i);
            consume(i);
        }
        return;
    }

    std::mutex mutex;
    std::condition_variable doneChanged;
    std::vector<char> done(count, 0);  // guarded by mutex
    std::atomic<std::size_t> next{0};
    std::atomic<bool> cancelled{false};

    std::vector<std::thread> pool;
    pool.reserve(workers);
    // Before the first thread starts: when a later one cannot be created, the
    // started ones are joined instead of being destroyed joinable, which
    // would end the process.
    struct Joiner {
        std::vector<std::thread>& pool;
        std::atomic<bool>& cancelled;
        ~Joiner() {
            cancelled = true;
            for (std::thread& t : pool) t.join();
        }
    } joiner{pool, cancelled};
    for (unsigned w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            for (;;) {
                if (cancelled.load(std::memory_order_relaxed)) return;
                const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= count) return;
                work(i);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    done[i] = 1;
                }
                doneChanged.notify_all();
            }
        });
    }
    for (std::size_t i = 0; i < count; ++i) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            doneChanged.wait(lock, [&] { return done[i] != 0; });
        }
        consume(i);
    }
}

}  // namespace integro
