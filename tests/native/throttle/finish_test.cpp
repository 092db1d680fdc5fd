#include "tests/native/throttle/throttle_fixture.h"

namespace {

using FinishTest = ThrottleTest;

void RaiseStop(void *) { StopRequested.store(1); }

const uint64_t DAY_MS = 24ull * 3600 * 1000;
// 50 days are 4,320,000,000 ms, 25,032,704 more than 32 bits can count, so the product needs
// DAY_MS's 64-bit type.
void SkipFiftyDays(void *) { SimSkipTickCount(50 * DAY_MS); }

TEST_F(FinishTest, ImagesThatDifferOnlyInCaseShareTheirTotals)
{
    SimAddProcess(60, "notepad.exe", "alice", "DESK");
    SimAddThread(60, 64, 1000);
    SimAddProcess(70, "NOTEPAD.EXE", "bob", "DESK");
    SimAddThread(70, 74, 1000);
    OsSleep(1000);
    ASSERT_TRUE(Detect(60, "notepad.exe", 15)); /* launched at 3000 */
    ASSERT_TRUE(Detect(70, "NOTEPAD.EXE", 15)); /* launched at 5000 */
    // The stop comes 40.5 s into the first throttle and 38.5 s into the second; the half seconds
    // are dropped, giving 40 and 38.
    SimAt(3000 + 40500, RaiseStop, nullptr);
    ASSERT_TRUE(WaitForThrottlesToEnd(60000));

    EXPECT_EQ(SimRegValueNames(COUNT_KEY_PATH).size(), 1u);
    EXPECT_EQ(SimRegValueNames(TIME_KEY_PATH).size(), 1u);
    uint32_t count = 0, time = 0;
    EXPECT_TRUE(Statistic(COUNT_KEY_PATH, "Notepad.Exe", &count));
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(Statistic(TIME_KEY_PATH, "notepad.exe", &time));
    EXPECT_EQ(time, 40u + 38u);
}

/* Longer than the 32-bit tick's 49.7 days: counted whole, not modulo. */
TEST_F(FinishTest, AThrottleOfFiftyDaysAddsFiftyDays)
{
    SimSetTickStart(0xFFFF0000u);
    SimAddProcess(60, "notepad.exe", "alice", "DESK");
    SimAddThread(60, 64, 1000);
    OsSleep(1000);
    ASSERT_TRUE(Detect(60, "notepad.exe", 15)); /* launched at 3000 */
    SimAt(20000, SkipFiftyDays, nullptr);
    SimAt(3000 + 40500, RaiseStop, nullptr);
    ASSERT_TRUE(WaitForThrottlesToEnd(60000));

    uint32_t time = 0;
    EXPECT_TRUE(Statistic(TIME_KEY_PATH, "notepad.exe", &time));
    // A 32-bit tick difference would lose 2^32 ms and give 25,073 s instead of 4,320,040.
    EXPECT_EQ(time, 50u * 24 * 3600 + 40u);
    EXPECT_EQ(SimThreadSuspendCount(64), 0u);
}

TEST_F(FinishTest, AThrottleWithoutTheTimeKeyStillEndsCleanly)
{
    SimRegDeleteKey(TIME_KEY_PATH);
    SimAddProcess(60, "notepad.exe", "alice", "DESK");
    SimAddThread(60, 64, 1000);
    OsSleep(1000);
    ASSERT_TRUE(Detect(60, "notepad.exe", 15));
    OsSleep(10000);
    StopRequested.store(1);
    ASSERT_TRUE(WaitForThrottlesToEnd(1000));

    // The end must not bring the deleted key back.
    EXPECT_FALSE(SimRegKeyExists(TIME_KEY_PATH));
    EXPECT_TRUE(Markers().empty());
    EXPECT_TRUE(CountVariables(SimEnvironment()).empty());
    EXPECT_EQ(SimThreadSuspendCount(64), 0u);
    EXPECT_EQ(SimOpenHandleCount(), baselineHandles);
}

TEST_F(FinishTest, AFaultInTheEndSkipsTheRestButStillFreesAndEnds)
{
    SimAddProcess(60, "notepad.exe", "alice", "DESK");
    SimAddThread(60, 64, 1000);
    OsSleep(1000);
    ASSERT_TRUE(Detect(60, "notepad.exe", 15));
    /* The deletion of the marker is the end's first platform call after the tick. */
    SimArmFaultIn(SimInThrottleOf(64), SIM_OP_DELETE_ATOM, 1);
    StopRequested.store(1);
    ASSERT_TRUE(WaitForThrottlesToEnd(1000));

    EXPECT_EQ(SimThreadSuspendCount(64), 0u);
    EXPECT_FALSE(SimRegGetValue(TIME_KEY_PATH, "notepad.exe", nullptr, nullptr));
    EXPECT_TRUE(SimEvents().empty());
    for (const SimThreadInfo &thread : SimThreads())
        EXPECT_TRUE(thread.ended || thread.name == "main") << thread.name;
}

} // namespace
