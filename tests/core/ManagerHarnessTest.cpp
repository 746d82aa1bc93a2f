/*
 * Checks that a harness-built manager starts idle on fakes and finishes its startup task once the
 * virtual scheduler drains.
 */
#include "ManagerHarness.h"

#include <gtest/gtest.h>

namespace plumo::test {

TEST(ManagerHarness, CreatesAManagerOnFakes) {
    ManagerHarness h;
    auto& manager = h.start();
    EXPECT_FALSE(manager.isRecording());
    h.scheduler.runUntilIdle();
    EXPECT_TRUE(manager.startupTask().done());
}

}  // namespace plumo::test
