#include "OrderedRunner.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace integro {
namespace {

// Each worker takes about this many batches of a run: enough to stay
// balanced when files differ in size, few enough that small files share a
// hand-over.
constexpr std::size_t kBatchesPerWorker = 16;
constexpr std::size_t kMaxBatchJobs = 32;

// One call's jobs, cut into batches of consecutive jobs.
struct Run {
    const std::function<void(std::size_t)>* work = nullptr;
    std::vector<std::size_t> batchStart;  // batch b holds jobs [start[b], start[b+1])
    std::unique_ptr<std::atomic<bool>[]> done;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> cancelled{false};
    std::size_t active = 0;  // workers inside this run; guarded by the pool's mutex

    std::mutex mutex;
    std::condition_variable batchDone;
    std::size_t waitingFor = SIZE_MAX;  // guarded by mutex

    std::size_t Batches() const { return batchStart.size() - 1; }

    // Runs batches until none are left; on a pool thread.
    void Drain() {
        for (;;) {
            if (cancelled.load(std::memory_order_relaxed)) return;
            const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
            if (b >= Batches()) return;
            for (std::size_t i = batchStart[b]; i < batchStart[b + 1]; ++i) (*work)(i);
            // Release: publishes the jobs' stored outcomes to the consumer's
            // acquire load in WaitFor.
            done[b].store(true, std::memory_order_release);
            bool wake;
            {
                std::lock_guard<std::mutex> lock(mutex);
                wake = waitingFor == b;
            }
            if (wake) batchDone.notify_one();
        }
    }

    void WaitFor(std::size_t b) {
        if (done[b].load(std::memory_order_acquire)) return;
        std::unique_lock<std::mutex> lock(mutex);
        waitingFor = b;
        batchDone.wait(lock, [&] { return done[b].load(std::memory_order_acquire); });
        waitingFor = SIZE_MAX;
    }
};

// Threads that wait for a run, drain it and wait for the next one. Started
// once per process and never stopped: process exit ends them.
class Pool {
public:
    explicit Pool(unsigned threads) {
        threads_.reserve(threads);
        try {
            for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { Serve(); });
        } catch (...) {
            // Joined rather than destroyed joinable, which would end the
            // process; the caller sees the failure.
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stopping_ = true;
            }
            wake_.notify_all();
            for (std::thread& t : threads_) t.join();
            throw;
        }
    }

    // Posts run to the workers; Detach must follow before run goes away.
    void Attach(Run& run) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            current_ = &run;
            ++generation_;
        }
        wake_.notify_all();
    }

    // Takes run off the pool and waits until no worker is inside it.
    void Detach(Run& run) {
        run.cancelled.store(true, std::memory_order_relaxed);
        std::unique_lock<std::mutex> lock(mutex_);
        current_ = nullptr;
        left_.wait(lock, [&] { return run.active == 0; });
    }

    // The process's pool; a child made by fork has none of its parent's
    // threads and starts its own.
    static Pool& Get() {
        static std::mutex mutex;
        static Pool* pool = nullptr;
        static pid_t owner = 0;
        std::lock_guard<std::mutex> lock(mutex);
        if (!pool || owner != ::getpid()) {
            pool = new Pool(WorkerCount());  // lives as long as the process
            owner = ::getpid();
        }
        return *pool;
    }

private:
    void Serve() {
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || (current_ && generation_ != seen); });
            if (stopping_) return;
            seen = generation_;
            Run* run = current_;
            ++run->active;
            lock.unlock();
            run->Drain();
            lock.lock();
            if (--run->active == 0) left_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable left_;
    Run* current_ = nullptr;     // guarded by mutex_
    std::uint64_t generation_ = 0;  // guarded by mutex_; one step per run
    bool stopping_ = false;      // guarded by mutex_
    std::vector<std::thread> threads_;
};

std::vector<std::size_t> CutBatches(std::size_t count) {
    const std::size_t per = std::clamp<std::size_t>(count / (WorkerCount() * kBatchesPerWorker), 1, kMaxBatchJobs);
    std::vector<std::size_t> start;
    for (std::size_t i = 0; i < count; i += per) start.push_back(i);
    start.push_back(count);
    return start;
}

}  // namespace

unsigned WorkerCount() {
    // A few readers saturate memory bandwidth for hashing; more only add
    // contention on small machines.
    const unsigned hw = std::thread::hardware_concurrency();
    return std::clamp(hw, 1u, 4u);
}

void RunOrdered(std::size_t count, const std::function<void(std::size_t)>& work,
                const std::function<void(std::size_t)>& consume) {
    if (count == 0) return;
    Run run;
    run.work = &work;
    run.batchStart = CutBatches(count);
    if (WorkerCount() <= 1 || run.Batches() <= 1) {
        // Nothing to share: no hand-over at all.
        for (std::size_t i = 0; i < count; ++i) {
            work(i);
            consume(i);
        }
        return;
    }
    run.done = std::make_unique<std::atomic<bool>[]>(run.Batches());
    Pool& pool = Pool::Get();
    pool.Attach(run);
    struct Detacher {
        Pool& pool;
        Run& run;
        ~Detacher() { pool.Detach(run); }
    } detacher{pool, run};
    for (std::size_t b = 0; b < run.Batches(); ++b) {
        run.WaitFor(b);
        for (std::size_t i = run.batchStart[b]; i < run.batchStart[b + 1]; ++i) consume(i);
    }
}

}  // namespace integro
