// The ordered pool: results in job order, and a pool that cannot start
// every thread fails with an exception rather than ending the process.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "OrderedRunner.h"

namespace {

constexpr int kThrewSystemError = 42;
constexpr int kLimitDidNotBite = 43;

// Runs in the death test's child: as user nobody with room for one more
// task, so the pool's first thread starts and the second cannot be created.
[[noreturn]] void RunWithOneSpareThread() {
    const uid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0) {
        std::_Exit(kLimitDidNotBite);
    }
    const rlimit limit{2, 2};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) std::_Exit(kLimitDidNotBite);
    try {
        integro::RunOrdered(64, [](std::size_t) {}, [](std::size_t) {});
    } catch (const std::system_error&) {
        std::_Exit(kThrewSystemError);
    }
    std::_Exit(kLimitDidNotBite);
}

}  // namespace

TEST(OrderedRunnerTest, ConsumesEveryJobInOrder) {
    std::vector<std::size_t> order;
    std::vector<int> worked(500, 0);
    integro::RunOrdered(
        worked.size(), [&](std::size_t i) { worked[i] = 1; },
        [&](std::size_t i) {
            EXPECT_EQ(worked[i], 1) << i;
            order.push_back(i);
        });
    ASSERT_EQ(order.size(), worked.size());
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

TEST(OrderedRunnerTest, OnePoolServesEveryRun) {
    if (integro::WorkerCount() < 2) GTEST_SKIP() << "one worker starts no pool";
    // Kernel thread ids are not handed out again soon, unlike library ids of
    // joined threads: a pool started per run would show new ones each time.
    std::mutex mutex;
    std::set<pid_t> workers;
    for (int run = 0; run < 5; ++run) {
        integro::RunOrdered(
            200,
            [&](std::size_t) {
                std::lock_guard<std::mutex> lock(mutex);
                workers.insert(::gettid());
            },
            [](std::size_t) {});
    }
    EXPECT_LE(workers.size(), integro::WorkerCount());
}

TEST(OrderedRunnerTest, ConsumerThatThrowsLeavesThePoolUsable) {
    std::vector<std::size_t> consumed;
    EXPECT_THROW(integro::RunOrdered(
                     1000, [](std::size_t) {},
                     [&](std::size_t i) {
                         if (i == 10) throw std::runtime_error("stop");
                         consumed.push_back(i);
                     }),
                 std::runtime_error);
    EXPECT_EQ(consumed.size(), 10u);
    std::vector<int> worked(300, 0);
    std::size_t next = 0;
    integro::RunOrdered(
        worked.size(), [&](std::size_t i) { worked[i] = 1; },
        [&](std::size_t i) {
            EXPECT_EQ(i, next++);
            EXPECT_EQ(worked[i], 1);
        });
    EXPECT_EQ(next, worked.size());
}

TEST(OrderedRunnerDeathTest, ThreadThatCannotBeStartedRaisesInsteadOfEndingTheProcess) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user whose task count is known";
    if (integro::WorkerCount() < 2) GTEST_SKIP() << "one worker starts no pool";
    // Other tests running as nobody at the same time can only make the first
    // thread fail too, which must end the same way.
    EXPECT_EXIT(RunWithOneSpareThread(), ::testing::ExitedWithCode(kThrewSystemError), "");
}
