/* Thresholds at fine control's resolution: the reading with decimals, the
 * ranges by processor count, the Applications lookup and a thread's
 * threshold. */
#include "base/base.h"
#include "config/config.h"
#include "tests/native/sim_fixture.h"

namespace {

// Built by count, because a "\0" literal would convert to an empty string. Adding it to a text
// stores the terminator as one more byte, which decides whether a one-character setting is read at
// all.
const std::string NUL(1, '\0');

// Most checks here depend on a loaded base threshold and processor count, so tests call LoadWith
// first and then read ServiceSettings or call the lookup and thread threshold functions, which
// work from that load.
class FineThresholdsTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        SimRegCreateKey(APPLICATIONS_KEY_PATH);
    }

    /* A fresh load with FineControl 1 (unless told) and this base threshold text. */
    static void LoadWith(uint32_t processors, const std::string &threshold, bool fine = true)
    {
        // Clearing the events first means that those a test reads afterwards come from this load.
        // Other registry values stay as they were, so a test that loads several times keeps its
        // Applications entries.
        SimClearEvents();
        // Must precede LoadSettings, since the lowest threshold accepted depends on the processor
        // count.
        SimSetProcessorCount(processors);
        // The terminator is needed: a lone "1" of one byte reads as absent and would leave the
        // classic controller chosen.
        SimRegSetText(PARAMETERS_KEY_PATH, "FineControl", fine ? "1" + NUL : "0" + NUL);
        SimRegSetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", threshold);
        // A failed ASSERT returns from this helper, not from the test that called it.
        ASSERT_EQ(LoadSettings(), 0);
    }
};

TEST(FineReadingTest, WholeNumbersReadAsTheNumberRuleDoesAndDecimalsAddHundredths)
{
    /* Every text the classic rule reads gives its reading times 100. */
    const char *whole[] = {"15", " 20", "\t\n+20", "50%", "0", "abc", "-5", "- 5", "4294967299",
                           "-4294967295", "", "1,5"};
    // The cast comes before the multiplication because wrapped readings need more than 32 bits:
    // "-5" reads as 4294967291, which gives 429496729100 hundredths.
    for (const char *text : whole)
        EXPECT_EQ(ParseSettingHundredths(text), (uint64_t)ParseSettingNumber(text) * 100u) << text;

    // Digits past the second decimal are cut, not rounded: "1.555" gives 155 and "0.001" gives 0.
    // The whole part wraps at 32 bits, so "4294967296.25" keeps just its 25 hundredths. No range
    // is applied at this stage, as "100.01" shows; LoadSettings does that.
    struct Case {
        const char *text;
        uint64_t hundredths;
    } cases[] = {
        {"1.5", 150}, {"0.75", 75}, {"3.40", 340}, {" 2.5%", 250}, {"+3.5", 350},
        {".5", 50}, {"7.", 700}, {"1.555", 155}, {"0.001", 0}, {"100.01", 10001},
        /* A negative value wraps as the number rule's do, far out of range. */
        {"-0.5", (((uint64_t)1 << 32) * 100u) - 50},
        {"4294967296.25", 25},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ParseSettingHundredths(c.text), c.hundredths) << c.text;
}

TEST_F(FineThresholdsTest, BaseThresholdRangeFollowsTheProcessorCount)
{
    // The floor is the smaller of 3 percent and half a processor's share of the machine, rounded
    // up to a hundredth. With 64 processors 50/64 is 0.78125, so 0.79 is accepted and 0.78 is
    // refused; with 128 it is 0.390625, so 0.4 passes. A refused text falls back to 15 percent,
    // not to the floor.
    struct Case {
        uint32_t processors;
        std::string text;
        uint32_t hundredths;
        bool event;
    } cases[] = {
        {4, "3.5", 350, false},
        {4, "3" + NUL, 300, false},
        {16, "2.99", 1500, true},      /* half a processor is 3.125: the floor stays 3 */
        {16, "2.5", 1500, true},
        {17, "2.95", 295, false},      /* 50/17 = 2.94..., rounded up */
        {17, "2.94", 1500, true},
        {20, "2.5", 250, false},
        {64, "0.79", 79, false},
        {64, "0.78", 1500, true},
        {128, "0.4", 40, false},
        {4, "100", 10000, false},
        {4, "100.01", 1500, true},
        {4, " 20", 2000, false},
        {4, "abc", 1500, true},
        {4, "-3.5", 1500, true},
        {4, NUL, 1500, false},         /* absent */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.processors) + " processors, \"" + c.text + "\"");
        LoadWith(c.processors, c.text);
        EXPECT_EQ(ServiceSettings.CPUThresholdHundredths, c.hundredths);
        EXPECT_EQ((ServiceSettings.CPUThresholdHundredths / 100u), c.hundredths / 100u);
        std::vector<SimEventRecord> events = SimEvents();
        ASSERT_EQ(events.size(), c.event ? 1u : 0u);
        if (c.event) {
            /* The lowest threshold the processor count allows (3 up to 16 processors). */
            std::string lowest = c.processors == 17 ? "2.95" : c.processors == 64 ? "0.79" : "3";
            EXPECT_EQ(events[0].id, 1203u);
            EXPECT_EQ(events[0].strings[0], "Base CPUThresholdPct <" + std::string(c.text.c_str()) +
                                                "> Out of range " + lowest +
                                                " to 100 - set to 15 %");
        }
    }
}

TEST_F(FineThresholdsTest, ClassicControlKeepsTheWholeNumberRule)
{
    // The decimals are dropped before the range check, so 3.5 becomes 3 and is kept as 300
    // hundredths.
    LoadWith(20, "3.5", false);
    EXPECT_EQ((ServiceSettings.CPUThresholdHundredths / 100u), 3u);
    EXPECT_EQ(ServiceSettings.CPUThresholdHundredths, 300u);
    EXPECT_TRUE(SimEvents().empty());
    // Fine control accepts 2.5 with 20 processors, but here it reads as 2, below the fixed floor
    // of 3, and is replaced by 15 with an event.
    LoadWith(20, "2.5", false);
    EXPECT_EQ((ServiceSettings.CPUThresholdHundredths / 100u), 15u);
    EXPECT_EQ(EventsWithId(1203).size(), 1u);
}

TEST_F(FineThresholdsTest, ApplicationEntriesAtFineResolution)
{
    struct Case {
        std::string bytes;
        uint32_t hundredths;
        bool event;
    } cases[] = {
        {"2.5", 250, false},
        {"0.01", 1, false},
        {"0.75" + NUL, 75, false},
        {"100", 10000, false},
        {"40", 4000, false},
        {"5", 350, false},             /* one byte: absent */
        {"0.001", 350, true},
        {"0" + NUL, 350, true},
        {"100.01", 350, true},
        {"-2.5", 350, true},
        {"abc", 350, true},
    };
    // The base of 3.5 is what an entry falls back to, so 350 is expected both for an absent entry
    // and for one out of range; the event tells the two apart.
    LoadWith(4, "3.5");
    for (const Case &c : cases) {
        SCOPED_TRACE("\"" + c.bytes + "\"");
        SimClearEvents();
        // Stored with a capital and looked up without, to show that letter case does not matter.
        // The event names the image as the caller wrote it.
        SimRegSetText(APPLICATIONS_KEY_PATH, "Notepad.exe", c.bytes);
        // A start value that no case expects, so the lookup must have written the result itself.
        uint32_t hundredths = 0xDEAD;
        // An absent or refused entry still returns 1, with the base threshold as the result.
        EXPECT_EQ(GetApplicationThresholdHundredths("notepad.exe", &hundredths), 1);
        EXPECT_EQ(hundredths, c.hundredths);
        EXPECT_EQ(SimOpenHandleCount(), 0);
        std::vector<SimEventRecord> events = SimEvents();
        ASSERT_EQ(events.size(), c.event ? 1u : 0u);
        if (c.event) {
            EXPECT_EQ(events[0].id, 1204u);
            EXPECT_EQ(events[0].type, (uint16_t)OS_EVENT_ERROR);
            // Going through c_str() cuts the expected text at the first NUL: "0" stored with its
            // terminator is quoted as <0>.
            EXPECT_EQ(events[0].strings[0], "Application <notepad.exe> CPU Threshold <" +
                                                std::string(c.bytes.c_str()) +
                                                "> Out of range 0.01 to 100 - set to 3.5 %");
        }
    }
    /* A whole base threshold is named without decimals. */
    LoadWith(4, "15");
    SimRegSetText(APPLICATIONS_KEY_PATH, "notepad.exe", "0" + NUL);
    uint32_t hundredths = 0;
    GetApplicationThresholdHundredths("notepad.exe", &hundredths);
    EXPECT_EQ(EventTexts(), std::vector<std::string>{"Application <notepad.exe> CPU Threshold <0> "
                                                     "Out of range 0.01 to 100 - set to 15 %"});

    // With the key unreadable the lookup returns 0 but still fills in the base threshold, now
    // 1500, and logs nothing.
    SimRegRefuseAccess(APPLICATIONS_KEY_PATH, OS_KEY_QUERY_VALUE);
    SimClearEvents();
    EXPECT_EQ(GetApplicationThresholdHundredths("notepad.exe", &hundredths), 0);
    EXPECT_EQ(hundredths, 1500u);
    EXPECT_TRUE(SimEvents().empty());
}

TEST_F(FineThresholdsTest, ThreadThresholdIsSharedFlooredAndCappedAtNinetyPercentOfAProcessor)
{
    // In hundredths: the base is divided by the divisor, raised to 200 if lower, then capped at
    // 9000 divided by the processor count. With 15 processors the cap is 600, so 1500 / 2 = 750
    // becomes 600, while 1500 / 3 = 500 stands. With 128 processors and divisor 5, 313 / 5 = 62 is
    // raised to 200 and then capped at 70. The flag reports the raise and not the cap.
    struct Case {
        uint32_t processors;
        const char *base;
        uint32_t divisor;
        uint32_t threshold;
        bool raised;
    } cases[] = {
        {1, "15", 1, 1500, false},
        {1, "15", 4, 375, false},
        {1, "15", 8, 200, true},
        {1, "100", 1, 9000, false},    /* 90% of the one processor */
        {4, "3.13", 1, 313, false},
        {15, "15", 1, 600, false},
        {15, "15", 2, 600, false},
        {15, "15", 3, 500, false},
        {64, "3.13", 1, 140, false},
        {64, "3.13", 2, 140, true},    /* 1.56 is raised to 2, then capped */
        {128, "3.13", 5, 70, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.processors) + " processors, base " + c.base + ", divisor " +
                     std::to_string(c.divisor));
        LoadWith(c.processors, c.base);
        // Starts as the opposite of the expected flag, so the call has to set it in both
        // directions.
        bool raised = !c.raised;
        EXPECT_EQ(FineThreadThreshold(c.divisor, &raised), c.threshold);
        EXPECT_EQ(raised, c.raised);
    }
}

TEST(FormatHundredthsTest, WrittenAsASettingWouldBe)
{
    // Trailing zeros go, and the point with them when nothing follows it: 150 is "1.5" and 1500 is
    // "15". Below one percent the leading zero stays.
    const std::pair<uint32_t, const char *> cases[] = {
        {1500, "15"}, {150, "1.5"}, {75, "0.75"}, {313, "3.13"}, {1, "0.01"}, {10000, "100"}};
    for (const auto &c : cases) {
        char text[16];
        FormatHundredths(c.first, text, sizeof text);
        EXPECT_STREQ(text, c.second);
    }
}

} // namespace
