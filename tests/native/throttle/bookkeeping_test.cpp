/*
 * Checks the throttle count kept for each process as an environment variable, and the names given
 * to thread markers. The tests call the counting functions directly, with no throttle launched,
 * and compare the returned counts with the variables present in the simulated environment.
 */
#include "tests/native/throttle/throttle_fixture.h"

namespace {

using BookkeepingTest = ThrottleTest;

TEST_F(BookkeepingTest, CountsLiveAsVariablesThatVanishAtZero)
{
    EXPECT_EQ(GetThrottleCount(52), 0);
    EXPECT_EQ(IncrementThrottleCount(52), 1);
    EXPECT_EQ(CountVariables(SimEnvironment()), std::vector<std::string>{"PID-52=1"});
    EXPECT_EQ(IncrementThrottleCount(52), 2);
    EXPECT_EQ(IncrementThrottleCount(60), 1);
    EXPECT_EQ(GetThrottleCount(52), 2);
    EXPECT_EQ(GetThrottleCount(60), 1);

    EXPECT_EQ(DecrementThrottleCount(52), 1);
    EXPECT_EQ(DecrementThrottleCount(52), 0);
    /* Zero is absence, never the text "0". */
    EXPECT_EQ(CountVariables(SimEnvironment()), std::vector<std::string>{"PID-60=1"});
    EXPECT_EQ(GetThrottleCount(52), 0);

    // Lowering a count that was never raised stays at 0 instead of reaching -1, and creates no
    // variable.
    EXPECT_EQ(DecrementThrottleCount(77), 0);
    EXPECT_EQ(CountVariables(SimEnvironment()), std::vector<std::string>{"PID-60=1"});
}

TEST_F(BookkeepingTest, ReadsTheLeadingNumberOfTheText)
{
    // Leading blanks and a sign are accepted, and reading stops at the first character that is no
    // digit.
    const struct {
        const char *text;
        int count;
    } cases[] = {{"7", 7}, {"  12abc", 12}, {"-3", -3}, {"abc", 0}, {"+4", 4}};
    for (const auto &c : cases) {
        OsSetEnvironmentVariable("PID-9", c.text);
        EXPECT_EQ(GetThrottleCount(9), c.count) << c.text;
    }
}

/* Launches and ends on several threads, each of them blocking between its
 * steps, leave the variable exactly as many ends as launches require. */
struct CountWorker {
    uint32_t processId;
    uint32_t pauseMs;
};

void RaiseThenLower(void *argument)
{
    CountWorker *worker = (CountWorker *)argument;
    IncrementThrottleCount(worker->processId);
    OsSleep(worker->pauseMs);
    DecrementThrottleCount(worker->processId);
}

TEST_F(BookkeepingTest, InterleavedLaunchesAndEndsLeaveNoVariable)
{
    // The threads use these records by pointer, so the array must outlive them: the sleeps below
    // total 1150 ms, the longest pause is 300.
    CountWorker workers[] = {{52, 300}, {52, 100}, {52, 200}};
    for (CountWorker &worker : workers)
        SimSpawn(nullptr, RaiseThenLower, &worker);
    OsSleep(150);
    // At 150 ms only the worker pausing 100 ms has lowered the count: 3 - 1 = 2.
    EXPECT_EQ(GetThrottleCount(52), 2);
    OsSleep(1000);
    EXPECT_EQ(GetThrottleCount(52), 0);
    EXPECT_TRUE(CountVariables(SimEnvironment()).empty());
}

TEST_F(BookkeepingTest, MarkerNamesCarryTheThreadIdSigned)
{
    char name[64];
    BuildMarkerName(52, name);
    EXPECT_STREQ(name, "CRID-52");
    // 0xFFFFFFFC read as a signed 32-bit number is -4, so its minus sign follows the prefix's
    // hyphen.
    BuildMarkerName(0xFFFFFFFCu, name);
    EXPECT_STREQ(name, "CRID--4");
}

} // namespace
