/* Per-application usage totals: throttles begun and seconds throttled. */
#include "config/config.h"
#include "tests/native/sim_fixture.h"

namespace {

// Both keys are created before a test starts because an update does not create a missing key;
// MissingKeyRecordsNothingAndStaysMissing relies on that.
class StatisticsTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        SimRegCreateKey(COUNT_KEY_PATH);
        SimRegCreateKey(TIME_KEY_PATH);
    }

    /* The total as a REG_DWORD of 4 bytes, or -1 when the value is missing
     * or stored otherwise. */
    static int64_t Total(const char *path, const char *image)
    {
        uint32_t type;
        std::string bytes;
        if (!SimRegGetValue(path, image, &type, &bytes) || type != OS_REG_DWORD ||
            bytes.size() != 4)
            return -1;
        // The bytes are put together in little-endian order. Each goes through uint8_t first,
        // since a plain char may be signed and 0x80 or more would then spill ones into the higher
        // bits. The unsigned result widens to int64_t, so a stored 4294967295 cannot be mistaken
        // for the -1 of a missing value.
        return (uint32_t)(uint8_t)bytes[0] | (uint32_t)(uint8_t)bytes[1] << 8 |
               (uint32_t)(uint8_t)bytes[2] << 16 | (uint32_t)(uint8_t)bytes[3] << 24;
    }
};

TEST_F(StatisticsTest, TotalsStartWithTheFirstThrottleAndAccumulate)
{
    CountThrottleEvent("notepad.exe");
    AddThrottleTime("notepad.exe", 12);
    EXPECT_EQ(Total(COUNT_KEY_PATH, "notepad.exe"), 1);
    EXPECT_EQ(Total(TIME_KEY_PATH, "notepad.exe"), 12);
    CountThrottleEvent("notepad.exe");
    AddThrottleTime("notepad.exe", 30);
    EXPECT_EQ(Total(COUNT_KEY_PATH, "notepad.exe"), 2);
    EXPECT_EQ(Total(TIME_KEY_PATH, "notepad.exe"), 42);
    EXPECT_EQ(SimOpenHandleCount(), 0);
    EXPECT_TRUE(SimEvents().empty());
}

TEST_F(StatisticsTest, ThrottleUnderASecondCreatesTimeZero)
{
    // Zero seconds must still write the value: 0 is expected here, not the -1 that Total gives for
    // a missing one.
    AddThrottleTime("calc.exe", 0);
    EXPECT_EQ(Total(TIME_KEY_PATH, "calc.exe"), 0);
}

TEST_F(StatisticsTest, TotalsWrapAtTheTopOf32Bits)
{
    // Unsigned addition drops the carry: 4294967295 + 1 gives 0, and 4294967290 + 10 = 4294967300,
    // less 4294967296, gives 4.
    SimRegSetDword(COUNT_KEY_PATH, "busy.exe", 4294967295u);
    SimRegSetDword(TIME_KEY_PATH, "busy.exe", 4294967290u);
    CountThrottleEvent("busy.exe");
    AddThrottleTime("busy.exe", 10);
    EXPECT_EQ(Total(COUNT_KEY_PATH, "busy.exe"), 0);
    EXPECT_EQ(Total(TIME_KEY_PATH, "busy.exe"), 4);
}

TEST_F(StatisticsTest, NamesThatDifferInCaseShareTheirTotals)
{
    CountThrottleEvent("notepad.exe");
    CountThrottleEvent("NOTEPAD.EXE");
    AddThrottleTime("NotePad.exe", 5);
    AddThrottleTime("notepad.exe", 6);
    // One value remains, under the spelling that created it; the later spellings add to it without
    // renaming it.
    EXPECT_EQ(SimRegValueNames(COUNT_KEY_PATH), std::vector<std::string>{"notepad.exe"});
    EXPECT_EQ(Total(COUNT_KEY_PATH, "notepad.exe"), 2);
    EXPECT_EQ(Total(TIME_KEY_PATH, "notepad.exe"), 11);
}

TEST_F(StatisticsTest, MissingKeyRecordsNothingAndStaysMissing)
{
    SimRegDeleteKey(TIME_KEY_PATH);
    AddThrottleTime("notepad.exe", 7);
    EXPECT_FALSE(SimRegKeyExists(TIME_KEY_PATH));
    // The two totals live under separate keys, so losing the time key must not stop the counting.
    CountThrottleEvent("notepad.exe");
    EXPECT_EQ(Total(COUNT_KEY_PATH, "notepad.exe"), 1);

    SimRegDeleteKey(STATISTICS_KEY_PATH);
    CountThrottleEvent("notepad.exe");
    EXPECT_FALSE(SimRegKeyExists(COUNT_KEY_PATH));
    EXPECT_EQ(SimOpenHandleCount(), 0);
    EXPECT_TRUE(SimEvents().empty());
}

TEST_F(StatisticsTest, StoredDataOfOtherShapesIsTakenFromItsBytes)
{
    // Up to four stored bytes are read as the low end of a little-endian number, whatever their
    // type: 01 02 is 0x0201 = 513, and the count becomes 514. Longer data counts as 0. Total
    // accepts just a REG_DWORD of 4 bytes, so a matching result also proves that the value was
    // rewritten in the proper form.
    struct Case {
        const char *name;
        uint32_t type;
        std::string bytes;
        int64_t countAfter;
    } cases[] = {
        {"one byte of text", OS_REG_SZ, "7", 0x37 + 1},
        {"two bytes", OS_REG_BINARY, "\x01\x02", 0x0201 + 1},
        {"three bytes", OS_REG_BINARY, "\x01\x02\x03", 0x030201 + 1},
        {"no data", OS_REG_BINARY, "", 1},
        {"longer than four bytes", OS_REG_BINARY, std::string("\x09\0\0\0\0", 5), 1},
        {"a number of another type", OS_REG_SZ, std::string("\x09\0\0\0", 4), 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest calls SetUp once per test, so the loop repeats it to give each case a new
        // start.
        SetUp();
        SimRegSetValue(COUNT_KEY_PATH, "odd.exe", c.type, c.bytes);
        CountThrottleEvent("odd.exe");
        EXPECT_EQ(Total(COUNT_KEY_PATH, "odd.exe"), c.countAfter);
    }
}

// Argument of EndThrottle. The object belongs to the spawning test and must outlive the thread
// that reads it.
struct Ending {
    const char *image;
    uint32_t seconds;
};

void EndThrottle(void *ending)
{
    AddThrottleTime(((Ending *)ending)->image, ((Ending *)ending)->seconds);
}

TEST_F(StatisticsTest, ThrottlesEndingTogetherDoNotLoseEachOthersTime)
{
    SimRegSetDword(TIME_KEY_PATH, "notepad.exe", 100);
    /* The first update is held up between its read and its write, as by a
     * slow registry; the second one comes in meanwhile. */
    SimArmDelayIn(SimOnKey(TIME_KEY_PATH), SIM_OP_REG_SET_VALUE, 1, 50);
    Ending first{"notepad.exe", 5}, second{"NOTEPAD.EXE", 7};
    SimSpawn("throttle-1", EndThrottle, &first);
    SimSpawn("throttle-2", EndThrottle, &second);
    OsSleep(1000);
    EXPECT_EQ(SimLiveThreadCount(), 1);
    EXPECT_EQ(Total(TIME_KEY_PATH, "notepad.exe"), 112);
    EXPECT_EQ(SimOpenHandleCount(), 0);
}

TEST_F(StatisticsTest, FaultInsideATimeUpdateLeavesLaterUpdatesWorking)
{
    SimArmFaultIn(SimOnKey(TIME_KEY_PATH), SIM_OP_REG_QUERY_VALUE, 1);
    AddThrottleTime("notepad.exe", 5);
    EXPECT_EQ(Total(TIME_KEY_PATH, "notepad.exe"), -1);
    AddThrottleTime("notepad.exe", 7);
    EXPECT_EQ(Total(TIME_KEY_PATH, "notepad.exe"), 7);
    EXPECT_EQ(SimOpenHandleCount(), 0);
}

// Gives CountThrottleEvent the void pointer signature that OsRunGuarded calls.
static void CountInsideARegion(void *image) { CountThrottleEvent((const char *)image); }

/* The count runs inside the detection pass's guarded region: a fault in its
 * update must not jump out past the close of its key. */
TEST_F(StatisticsTest, FaultInsideACountUpdateClosesItsKey)
{
    for (SimOp op : {SIM_OP_REG_QUERY_VALUE, SIM_OP_REG_SET_VALUE}) {
        SCOPED_TRACE(op);
        SetUp();
        SimArmFaultIn(SimOnKey(COUNT_KEY_PATH), op, 1);
        EXPECT_EQ(OsRunGuarded(CountInsideARegion, (void *)"notepad.exe"), 1);
        EXPECT_EQ(SimOpenHandleCount(), 0);
        EXPECT_EQ(Total(COUNT_KEY_PATH, "notepad.exe"), -1);
        CountThrottleEvent("notepad.exe");
        EXPECT_EQ(Total(COUNT_KEY_PATH, "notepad.exe"), 1);
    }
}

} // namespace
