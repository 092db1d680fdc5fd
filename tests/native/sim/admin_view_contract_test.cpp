/* The administrators' view calls of the seam on the simulation; the same
 * checks run on the Win32 backend under Wine (tests/wine/admin_view_probe.cpp). */
#include "tests/contract/admin_view_contract.h"
#include "tests/native/sim_fixture.h"

namespace {

// Passed to the shared checks as a callback, so that they can report a result without knowing the
// test framework.
void ExpectHolds(bool holds, const char *what) { EXPECT_TRUE(holds) << what; }

class AdminViewContractTest : public SimTest {};

TEST_F(AdminViewContractTest, HoldsOnTheSimulation)
{
    CheckAdminViewContract(ExpectHolds);
    EXPECT_EQ(SimOpenHandleCount(), 0);
}

TEST_F(AdminViewContractTest, SimulatedRebootDropsVolatileKeysOnly)
{
    SimRegSetText("SOFTWARE\\Lasting", "kept", "1");
    OsKey key;
    // Creates the missing parent on the way. Volatile becomes a volatile key like Deeper, while
    // Lasting, which existed before, keeps its kind and its value.
    ASSERT_EQ(OsRegCreateVolatileKey("SOFTWARE\\Lasting\\Volatile\\Deeper", OS_KEY_ALL_ACCESS, &key), 0);
    OsRegCloseKey(key);
    EXPECT_TRUE(SimRegKeyIsVolatile("SOFTWARE\\Lasting\\Volatile"));
    EXPECT_FALSE(SimRegKeyIsVolatile("SOFTWARE\\Lasting"));
    SimRegDropVolatileKeys();
    EXPECT_FALSE(SimRegKeyExists("SOFTWARE\\Lasting\\Volatile"));
    EXPECT_EQ(SimRegValueNames("SOFTWARE\\Lasting"), (std::vector<std::string>{"kept"}));
}

TEST_F(AdminViewContractTest, LocalTimeRunsWithTheVirtualClock)
{
    // One second before the year ends, so sleeping 1500 ms carries through every field from second
    // to year and leaves 500 ms. Weekdays count from Sunday as 0.
    SimSetLocalTimeStart(2026, 12, 31, 23, 59, 59);
    OsSleep(1500);
    OsLocalTime now;
    OsGetLocalTime(&now);
    EXPECT_EQ(now.wYear, 2027);
    EXPECT_EQ(now.wMonth, 1);
    EXPECT_EQ(now.wDay, 1);
    EXPECT_EQ(now.wHour, 0);
    EXPECT_EQ(now.wSecond, 0);
    EXPECT_EQ(now.wMilliseconds, 500);
    EXPECT_EQ(now.wDayOfWeek, 5);  /* a Friday */
}

} // namespace
