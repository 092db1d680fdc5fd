#include "tests/native/sim_fixture.h"

#include <cstring>

namespace {

using EventLogTest = SimTest;

TEST_F(EventLogTest, EntryCarriesOneUnformattedStringUnderTheServiceSource)
{
    // The %s and the bare percent sign must come back unchanged: the text is logged as data, not
    // used as a format.
    LogEvent("Process foo.exe used 95% CPU %s", 1340, OS_EVENT_WARNING);
    std::vector<SimEventRecord> events = SimEvents();
    ASSERT_EQ(events.size(), 1u);
    const SimEventRecord &entry = events[0];
    EXPECT_EQ(entry.source, "LarkspireCPU");
    EXPECT_EQ(entry.type, OS_EVENT_WARNING);
    EXPECT_EQ(entry.category, 0);
    EXPECT_EQ(entry.id, 1340u);
    EXPECT_FALSE(entry.hasUserSid);
    EXPECT_EQ(entry.dataSize, 0u);
    EXPECT_EQ(entry.strings, std::vector<std::string>{"Process foo.exe used 95% CPU %s"});
    EXPECT_EQ(SimOpenHandleCount(), 0);
}

TEST_F(EventLogTest, UnreachableLogLosesTheEntrySilently)
{
    SimSetEventLogReachable(false);
    LogEvent("lost", 100, OS_EVENT_INFORMATION);
    EXPECT_TRUE(SimEvents().empty());
    SimSetEventLogReachable(true);
    SimArmFailureIn(InTestThread(), SIM_OP_REPORT_EVENT, 1, OS_ERROR_ACCESS_DENIED);
    LogEvent("refused", 100, OS_EVENT_INFORMATION);
    EXPECT_TRUE(SimEvents().empty());
    EXPECT_EQ(SimOpenHandleCount(), 0);
}

// Each thread logs one entry. The number 1 or 2 travels in the pointer itself and serves both as
// the event id and to pick the text.
static void WriteTwoEntries(void *idBase)
{
    OsSleep(100);
    uint32_t base = (uint32_t)(uintptr_t)idBase;
    LogEvent(base == 1 ? "first writer" : "second writer", base, OS_EVENT_ERROR);
}

TEST_F(EventLogTest, WritersAtTheSameMomentBothGetWholeEntries)
{
    SimSpawn("writer 1", WriteTwoEntries, (void *)(uintptr_t)1);
    SimSpawn("writer 2", WriteTwoEntries, (void *)(uintptr_t)2);
    // Both writers wake 100 ms after their start, so waiting 200 ms lets them finish before the
    // entries are read.
    OsSleep(200);
    ASSERT_EQ(SimEvents().size(), 2u);
    EXPECT_EQ(SimEvents()[0].timeMs, SimEvents()[1].timeMs);
    EXPECT_EQ(EventTexts(), (std::vector<std::string>{"first writer", "second writer"}));
}

TEST_F(EventLogTest, CatalogueEntriesFormatTheirArguments)
{
    LogCatalogueEvent(EV_APP_THRESHOLD_RANGE, "app.exe", 15);
    LogCatalogueEvent(EV_TIMES_EXCEPTION);
    LogCatalogueEvent(EV_ESTIMATE_BAD_VALUES);
    ASSERT_EQ(SimEvents().size(), 3u);
    EXPECT_EQ(SimEvents()[0].strings[0],
              "Application <app.exe> CPU Threshold  Out of range - set to 15 %");
    EXPECT_EQ(SimEvents()[1].id, 1530u);
    EXPECT_EQ(SimEvents()[1].strings[0], "CRT Exception");
    EXPECT_EQ(SimEvents()[2].type, OS_EVENT_WARNING);
    // Entry n must carry key n, so a key added without an entry at the same position shows up
    // here.
    for (int key = 0; key < EV_KEY_COUNT; key++)
        EXPECT_EQ(EventCatalogue[key].key, key) << "catalogue out of order at " << key;
}

TEST_F(EventLogTest, SystemErrorTextNeedsRoomForTheWholeLine)
{
    /* "Access is denied.\r\n" is 19 characters; the line needs n + 14 bytes
     * and must fit whole with its NUL. */
    const std::string line = "Access is denied.  5 (0x5)";
    // The full line takes 27 bytes with its NUL, yet 32 bytes still give an empty result: the
    // limit is 19 + 14 = 33, counted on the text with its line break. Codes print as signed
    // decimals, so 0x80070005 comes out negative.
    struct Case {
        uint32_t code;
        uint32_t size;
        std::string expected;
    } cases[] = {
        {5, 19 + 13, ""},
        {5, 19 + 14, line},
        {5, 256, line},
        {1073, 256, "The specified service already exists.  1073 (0x431)"},
        {0x80070005, 256, "Access is denied.  -2147024891 (0x80070005)"},
        {9999, 256, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " into " + std::to_string(c.size));
        char buffer[300];
        // Filled so that an empty result has to be written by the function and cannot be left
        // over.
        memset(buffer, 'x', sizeof buffer);
        OsSetLastError(c.code);
        EXPECT_EQ(SystemErrorText(buffer, c.size), buffer);
        EXPECT_EQ(std::string(buffer), c.expected);
    }
}

TEST_F(EventLogTest, SystemErrorTextLeavesEmptyWhenTheLineWouldNotFit)
{
    /* 22-character text with a long code: n + 14 bytes are there, the line is not. */
    char buffer[64];
    // This line needs 43 characters and a NUL, but only 33 bytes are offered. The array itself is
    // large enough, so the size argument is what decides.
    OsSetLastError(0x80070005);
    SystemErrorText(buffer, 19 + 14);
    EXPECT_STREQ(buffer, "");
}

TEST_F(EventLogTest, SystemErrorTextOfOneOrTwoCharactersStaysInsideIt)
{
    /* Two characters are cut off as the line break; one alone cannot be one. */
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"x", "x  9999 (0x270f)"},
        {"\r\n", "  9999 (0x270f)"},
        {"ab\r\n", "ab  9999 (0x270f)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Code 9999 has no text until one is set here. Of a bare line break nothing is left, so
        // that result begins with the two separating spaces.
        SimSetSystemMessage(9999, c.text);
        char buffer[64];
        OsSetLastError(9999);
        EXPECT_STREQ(SystemErrorText(buffer, sizeof buffer), c.expected.c_str());
    }
}

} // namespace
