// The ordered pool: results in job order, and a pool that cannot start
// every thread fails with an exception rather than ending the process.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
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

TEST(OrderedRunnerDeathTest, ThreadThatCannotBeStartedRaisesInsteadOfEndingTheProcess) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user whose task count is known";
    if (integro::WorkerCount() < 2) GTEST_SKIP() << "one worker starts no pool";
    // Other tests running as nobody at the same time can only make the first
    // thread fail too, which must end the same way.
    EXPECT_EXIT(RunWithOneSpareThread(), ::testing::ExitedWithCode(kThrewSystemError), "");
}
