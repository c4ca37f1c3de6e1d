// The global mutex, shared by every process that loads the library.
#include "TestSupport.h"

#include <thread>

namespace {

using namespace qxtest;

class GlobalMutex : public ::testing::Test {
protected:
    void TearDown() override {
        if (helper_ > 0) {
            killChild(helper_, SIGKILL);
            waitChild(helper_);
            // Take over what the killed helper left abandoned.
            if (qxGlobalLock(5000) != 2) qxGlobalUnlock();
        }
        // Leave the mutex free for the next test.
        while (qxGlobalUnlock() == 1) {
        }
    }
    std::string readyFile() { return makeTempDir("global") + "/ready"; }
    int helper_ = -1;
};

TEST_F(GlobalMutex, IsReentrantAndReleasedOnlyByItsOwner) {
    EXPECT_EQ(qxGlobalLock(0), 1);
    EXPECT_EQ(qxGlobalLock(100), 1);
    int fromOtherThread = -1, unlockOther = -1;
    std::thread t([&] {
        unlockOther = qxGlobalUnlock();
        fromOtherThread = qxGlobalLock(0);
    });
    t.join();
    EXPECT_EQ(unlockOther, 0);
    EXPECT_EQ(fromOtherThread, 2);
    EXPECT_EQ(qxGlobalUnlock(), 1);
    EXPECT_EQ(qxGlobalUnlock(), 1);
    EXPECT_EQ(qxGlobalUnlock(), 0); // no longer owned
}

TEST_F(GlobalMutex, AnotherProcessHoldingItMakesTheWaitTimeOut) {
    const std::string ready = readyFile();
    helper_ = spawnHelper("helper_global", {"global-hold", ready});
    ASSERT_TRUE(waitForFile(ready));
    EXPECT_EQ(qxGlobalLock(0), 2);
    EXPECT_EQ(qxGlobalLock(50), 2);
    EXPECT_EQ(qxGlobalUnlock(), 0);
}

TEST_F(GlobalMutex, AKilledHolderLeavesItAbandonedToTheNextWaiter) {
    const std::string ready = readyFile();
    helper_ = spawnHelper("helper_global", {"global-hold", ready});
    ASSERT_TRUE(waitForFile(ready));
    ASSERT_EQ(qxGlobalLock(0), 2);
    killChild(helper_, SIGKILL);
    EXPECT_EQ(waitChild(helper_), -SIGKILL);
    helper_ = -1;
    EXPECT_EQ(qxGlobalLock(5000), 0); // acquired, abandoned
    EXPECT_EQ(qxGlobalUnlock(), 1);   // and owned
    EXPECT_EQ(qxGlobalLock(0), 1);    // usable as usual afterwards
    EXPECT_EQ(qxGlobalUnlock(), 1);
}

TEST_F(GlobalMutex, AHolderThreadThatEndedLeavesItAbandoned) {
    const std::string ready = readyFile();
    helper_ = spawnHelper("helper_global", {"global-abandon", ready});
    ASSERT_TRUE(waitForFile(ready));
    EXPECT_EQ(qxGlobalLock(0), 0);
    EXPECT_EQ(qxGlobalUnlock(), 1);
}

TEST_F(GlobalMutex, OtherProcessesSeeItHeldAndThenFree) {
    ASSERT_EQ(qxGlobalLock(0), 1);
    int pid = spawnHelper("helper_global", {"global-lock", "0"});
    EXPECT_EQ(waitChild(pid), 2);
    ASSERT_EQ(qxGlobalUnlock(), 1);
    pid = spawnHelper("helper_global", {"global-lock", "0"});
    EXPECT_EQ(waitChild(pid), 1);
}

TEST_F(GlobalMutex, AThreadThatEndsHoldingItAbandonsItWithinTheProcess) {
    std::thread t([] { EXPECT_EQ(qxGlobalLock(0), 1); });
    t.join();
    EXPECT_EQ(qxGlobalLock(0), 0);
    EXPECT_EQ(qxGlobalUnlock(), 1);
}

} // namespace
