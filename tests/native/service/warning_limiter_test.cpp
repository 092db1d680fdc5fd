/* Warnings that do not flood: once per subject and value, again when the
 * value changes or an hour on with the count of those held back. */
#include "tests/native/sim_fixture.h"

namespace {

class WarningLimiterTest : public SimTest {};

const uint32_t HOUR_MS = 60u * 60u * 1000u;

TEST_F(WarningLimiterTest, OncePerValueThenHourlyWithRepeats)
{
    uint32_t repeats = 99;
    EXPECT_TRUE(WarningIsDue(EV_ACCOUNT_BUDGET_RANGE, "alice", "500", &repeats));
    EXPECT_EQ(repeats, 0u);
    for (int i = 0; i < 5; i++) {
        OsSleep(10000);
        EXPECT_FALSE(WarningIsDue(EV_ACCOUNT_BUDGET_RANGE, "alice", "500", &repeats));
    }
    /* Another subject, or another warning about the same one, is its own. */
    EXPECT_TRUE(WarningIsDue(EV_ACCOUNT_BUDGET_RANGE, "bob", "500", &repeats));
    EXPECT_TRUE(WarningIsDue(EV_SESSION_THRESHOLD_RANGE, "alice", "500", &repeats));
    /* A new value is written at once, with nothing to count. */
    EXPECT_TRUE(WarningIsDue(EV_ACCOUNT_BUDGET_RANGE, "alice", "600", &repeats));
    EXPECT_EQ(repeats, 0u);
    EXPECT_FALSE(WarningIsDue(EV_ACCOUNT_BUDGET_RANGE, "alice", "600", &repeats));
    EXPECT_FALSE(WarningIsDue(EV_ACCOUNT_BUDGET_RANGE, "alice", "600", &repeats));
    OsSleep(HOUR_MS - 1);
    EXPECT_FALSE(WarningIsDue(EV_ACCOUNT_BUDGET_RANGE, "alice", "600", &repeats));
    OsSleep(1);
    EXPECT_TRUE(WarningIsDue(EV_ACCOUNT_BUDGET_RANGE, "alice", "600", &repeats));
    EXPECT_EQ(repeats, 3u);
}

TEST_F(WarningLimiterTest, WarnOnceWritesTheRepeatCountAfterTheWarning)
{
    SimClearEvents();
    for (int i = 0; i < 361; i++) {
        WarnOnce(EV_ACCOUNT_BUDGET_RANGE, "alice", "500", "alice", "500", "out of range");
        OsSleep(10000);
    }
    std::vector<std::string> texts = EventTexts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(texts[2], "Warning 1861 about <alice> came 359 more times in the hour before this "
                        "one; while it goes on it is written once an hour");
}

TEST_F(WarningLimiterTest, AFullTableMakesRoomWithTheOldest)
{
    uint32_t repeats;
    for (int i = 0; i < 1000; i++)
        EXPECT_TRUE(WarningIsDue(EV_APP_THRESHOLD_RANGE, std::to_string(i).c_str(), "x", &repeats));
    EXPECT_FALSE(WarningIsDue(EV_APP_THRESHOLD_RANGE, "999", "x", &repeats));
    ResetWarningLimiter();
    EXPECT_TRUE(WarningIsDue(EV_APP_THRESHOLD_RANGE, "999", "x", &repeats));
}

}
