// Library lifecycle, the component-access lock and the exported-call frame.
#include "TestSupport.h"

#include "core/Exceptions.h"
#include "core/Frame.h"
#include "core/Library.h"

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qxtest::LogCapture;

// True when another thread can take the component-access lock right now.
bool lockIsFree() {
    bool free = false;
    std::thread t([&] {
        free = qx::compLock().tryEnter();
        if (free) qx::compLock().leave();
    });
    t.join();
    return free;
}

TEST(Lifecycle, InitAndDoneCountAndKeepTheTree) {
    ComponentHandle h = 0;
    ASSERT_EQ(qxPropListCreate(&h, "kept", 0, 3), 0);
    EXPECT_EQ(qxPropHandlingLibInit(), 2u); // loading counted once
    EXPECT_EQ(qxPropHandlingLibInit(), 3u);
    EXPECT_EQ(qxPropHandlingLibDone(), 2u);
    EXPECT_EQ(qxPropHandlingLibDone(), 1u);
    EXPECT_EQ(qxIsPropListValid(h), 1);
    EXPECT_EQ(qxPropListDelete(h), 0);
}

TEST(Lifecycle, LastDoneDeletesTheTreeAndANewNeedStartsAfresh) {
    ComponentHandle a = 0, b = 0;
    ASSERT_EQ(qxPropListCreate(&a, "a", 0, 3), 0);
    ASSERT_EQ(qxPropListCreate(&b, "b", 0, 3), 0);
    EXPECT_EQ(qxPropHandlingLibDone(), 0u);
    EXPECT_EQ(qxPropHandlingLibDone(), 0u); // nothing more to count down
    EXPECT_EQ(qxGlobalLock(0), 2);         // no global mutex while the count is 0
    EXPECT_EQ(qxGlobalUnlock(), 0);
    // A new need recreates the built-in lists, and IDs start again at 2.
    EXPECT_EQ(qxIsPropListValid(b), 0);
    EXPECT_EQ(qxIsPropListValid(0x0001FFFF), 1);
    ComponentHandle c = 0;
    EXPECT_EQ(qxPropListCreate(&c, "c", 0, 3), 0);
    EXPECT_EQ(c, 0x0002FFFFu);
    EXPECT_EQ(qxPropHandlingLibInit(), 1u);
    EXPECT_EQ(qxGlobalLock(0), 1);
    EXPECT_EQ(qxGlobalUnlock(), 1);
    EXPECT_EQ(qxPropListDelete(c), 0);
}

TEST(CompAccessLock, HeldByOneThreadBlocksTheExportsOfOthers) {
    qxLockCompAccess(0);
    qxLockCompAccess(12345); // re-entrant; the argument has no effect
    std::atomic<bool> done{false};
    ComponentHandle h = 0;
    std::thread other([&] {
        qxPropListCreate(&h, "blocked", 0, 3);
        done = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done.load());
    // The owner may still call every export.
    ComponentHandle mine = 0;
    EXPECT_EQ(qxPropListCreate(&mine, "mine", 0, 3), 0);
    EXPECT_EQ(qxPropListDelete(mine), 0);
    qxUnlockCompAccess();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done.load()); // still held once
    qxUnlockCompAccess();
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(qxPropListDelete(h), 0);
}

TEST(CompAccessLock, UnlockByAThreadThatDoesNotHoldItChangesNothing) {
    qxLockCompAccess(0);
    std::thread intruder([] {
        qxUnlockCompAccess();
        qxUnlockCompAccess();
    });
    intruder.join();
    EXPECT_FALSE(lockIsFree()); // still ours
    qxUnlockCompAccess();
    EXPECT_TRUE(lockIsFree());
    qxUnlockCompAccess(); // one too many on the owner thread: harmless as well
    EXPECT_TRUE(lockIsFree());
}

TEST(CompAccessLock, ReleaseGuardLeavesOnceAndReentersOnEveryWayOut) {
    qxLockCompAccess(0);
    qxLockCompAccess(0);
    try {
        qx::CompLockRelease out;
        EXPECT_EQ(qx::compLock().depth(), 1u);
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(qx::compLock().depth(), 2u);
    qxUnlockCompAccess();
    qxUnlockCompAccess();
    { qx::CompLockRelease notHeld; } // leaves nothing, enters nothing
    EXPECT_TRUE(lockIsFree());
}

TEST(Frame, TurnsLibraryExceptionsIntoCodesAndLogsThem) {
    LogCapture log;
    EXPECT_EQ(qx::runInFrame("qxTest", 7, [] () -> int { throw qx::EInvalidInputParameter(); }),
              -2029);
    EXPECT_EQ(qx::runInFrame("qxTest", 8, [] () -> int { throw qx::EInvalidListID("0x0005ffff"); }),
              -2020);
    EXPECT_EQ(qx::runInFrame("qxTest", 9, [] () -> int { throw std::out_of_range("x"); }), -2021);
    EXPECT_EQ(qx::runInFrame("qxTest", 10, [] () -> int { throw qx::EContainerFull(); }), -1);
    EXPECT_EQ(qx::runInFrame("qxTest", 11, [] { return 42; }), 42);
    EXPECT_EQ(log.text(),
              "qxTest(7): One or more of the input parameters are invalid (NULL-pointers?)"
              "(-2029(PROPHANDLING_INVALID_INPUT_PARAMETER))\n"
              "qxTest(8): EPropertyList: Invalid list ID(0x0005ffff)(-2020(PROPHANDLING_LIST_ID_INVALID))\n"
              "qxTest(9): Array index out of range.\n"
              "qxTest(10): Can't store any more data(-1(UNKNOWN ERROR CODE))\n");
}

TEST(Frame, UnexpectedExceptionsNeverEscapeAndAlwaysReleaseTheLock) {
    LogCapture log;
    EXPECT_EQ(qx::runInFrame("qxTest", 1, [] () -> int { throw std::bad_alloc(); }), -2099);
    EXPECT_TRUE(lockIsFree());
    EXPECT_EQ(qx::runInFrame("qxTest", 2, [] () -> int { throw std::runtime_error("boom"); }), -2099);
    EXPECT_EQ(qx::runInFrame("qxTest", 3, [] () -> int { throw 17; }), -2099);
    EXPECT_TRUE(lockIsFree());
    const std::string text = log.text();
    EXPECT_NE(text.find("qxTest(1): Out of memory."), std::string::npos) << text;
    EXPECT_NE(text.find("qxTest(2): Unexpected internal exception: boom"), std::string::npos) << text;
}

TEST(Frame, ErrorLinesAreNotWrittenWhileTheErrorLevelIsOff) {
    LogCapture log(0x80000000u); // the construction default: important messages only
    EXPECT_EQ(qx::runInFrame("qxTest", 1, [] () -> int { throw qx::EInvalidListID(); }), -2020);
    EXPECT_EQ(log.text(), "");
}

} // namespace
