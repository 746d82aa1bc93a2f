// The pool that the engine's products and passes are shared out on.
#include "speech/kernels/ComputePool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace plumo::test {
namespace {

// Runs one job and checks that every index ran exactly once, each range on a
// slot below threads() that no other range was using at the same moment.
void checkOneJob(ComputePool& pool, int count, int grain) {
    std::vector<std::atomic<int>> visits(static_cast<std::size_t>(count));
    std::vector<std::atomic<bool>> busy(static_cast<std::size_t>(pool.threads()));
    std::atomic<bool> clash{false}, badSlot{false};
    pool.run(count, grain, [&](int begin, int end, int slot) {
        if (slot < 0 || slot >= pool.threads()) {
            badSlot = true;
            return;
        }
        if (busy[static_cast<std::size_t>(slot)].exchange(true))
            clash = true;
        for (int i = begin; i < end; ++i) visits[static_cast<std::size_t>(i)]++;
        busy[static_cast<std::size_t>(slot)] = false;
    });
    EXPECT_FALSE(badSlot) << count << "/" << grain;
    EXPECT_FALSE(clash) << count << "/" << grain;
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(visits[static_cast<std::size_t>(i)].load(), 1)
            << "index " << i << " of " << count << "/" << grain;
}

TEST(ComputePool, EveryIndexRunsOnceOnASlotOfItsOwn) {
    ComputePool pool(4);
    struct Case {
        int count, grain;
    };
    for (auto [count, grain] : {Case{0, 1}, Case{1, 1}, Case{3, 1}, Case{7, 2}, Case{100, 1}, Case{1500, 16},
                                Case{1501, 64}, Case{10, 100}}) {
        checkOneJob(pool, count, grain);
    }
}

TEST(ComputePool, CallersOnSeveralThreadsTakeTurns) {
    ComputePool pool(4);
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c)
        callers.emplace_back([&] {
            for (int job = 0; job < 200; ++job) checkOneJob(pool, 97 + job % 5, 3);
        });
    for (auto& caller : callers) caller.join();
}

// Jobs of a few microseconds back to back, of different sizes: a thread still
// looking at one job must never take a range of the next with the first's sizes.
TEST(ComputePool, ShortJobsBackToBackNeverMix) {
    ComputePool pool(8);
    for (int job = 0; job < 5000; ++job) checkOneJob(pool, job % 3 == 0 ? 16 : 3 + job % 7, 1);
}

TEST(ComputePool, JobsAfterTheWorkersHaveFallenAsleepStillRun) {
    ComputePool pool(3);
    checkOneJob(pool, 64, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // well past the time they keep watching
    checkOneJob(pool, 64, 1);
}

}  // namespace
}  // namespace plumo::test
