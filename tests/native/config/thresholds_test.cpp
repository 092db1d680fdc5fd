/* Per-application thresholds from the Applications key. */
#include "config/config.h"
#include "tests/native/sim_fixture.h"

namespace {

// Built by length, because a NUL inside a literal would end the text there and never reach the
// stored bytes.
const std::string NUL(1, '\0');

// The base threshold is set to 15 percent, kept in hundredths as 1500. Lookup gives it back as 15
// wherever an entry is absent or rejected.
class ThresholdsTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        ServiceSettings.CPUThresholdHundredths = 15 * 100u;
        SimRegCreateKey(APPLICATIONS_KEY_PATH);
    }

    /* The threshold stored; the result must be `expectedResult`. */
    uint32_t Lookup(const char *image, int expectedResult = 1)
    {
        // A marker outside the range 1 to 100, so a call that left the threshold unset would fail
        // the caller's comparison.
        uint32_t threshold = 0xDEAD;
        // The result tells whether the key could be read, not whether an entry was found: absent
        // and out of range entries also give 1.
        EXPECT_EQ(GetApplicationThreshold(image, &threshold), expectedResult);
        EXPECT_EQ(SimOpenHandleCount(), 0);
        return threshold;
    }
};

TEST_F(ThresholdsTest, EntriesAndTheirRange)
{
    // There are three outcomes. A number from 1 to 100 is used; data under 2 or over 64 bytes
    // counts as absent and gives 15 silently; other data gives 15 with an error event. The limits
    // apply to the stored size, terminator included, so "5" with its NUL is 2 bytes and is read.
    // 4294967297 is 2^32 + 1 and passes as 1.
    struct Case {
        uint32_t type;
        std::string bytes;
        uint32_t expected;
        bool event;
    } cases[] = {
        {OS_REG_SZ, "1" + NUL, 1, false},
        {OS_REG_SZ, "100", 100, false},
        {OS_REG_SZ, "5" + NUL, 5, false},
        {OS_REG_SZ, "5", 15, false}, /* one byte: absent */
        {OS_REG_SZ, NUL, 15, false},
        {OS_REG_SZ, " 50%", 50, false},
        {OS_REG_EXPAND_SZ, "60", 60, false},
        {OS_REG_SZ, "50" + std::string(61, ' ') + NUL, 50, false}, /* 64 bytes */
        /* 64 bytes without a NUL fill the buffer: parsed within it. */
        {OS_REG_SZ, "50" + std::string(62, ' '), 50, false},
        {OS_REG_SZ, std::string(62, ' ') + "50", 50, false},
        {OS_REG_SZ, std::string(64, 'x'), 15, true},
        {OS_REG_SZ, "50" + std::string(63, ' '), 15, false},       /* 65 bytes */
        {OS_REG_SZ, "0" + NUL, 15, true},
        {OS_REG_SZ, "101", 15, true},
        {OS_REG_SZ, "abc", 15, true},
        {OS_REG_SZ, "-3", 15, true},
        {OS_REG_SZ, "4294967297", 1, false}, /* wraps to 1 */
        {OS_REG_DWORD, std::string("\x14\0\0\0", 4), 15, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("\"" + c.bytes + "\" (" + std::to_string(c.bytes.size()) + " bytes)");
        SetUp();
        SimRegSetValue(APPLICATIONS_KEY_PATH, "notepad.exe", c.type, c.bytes);
        EXPECT_EQ(Lookup("notepad.exe"), c.expected);
        std::vector<SimEventRecord> events = SimEvents();
        // ASSERT stops the test here on a mismatch, since events[0] is read next and must exist.
        ASSERT_EQ(events.size(), c.event ? 1u : 0u);
        if (c.event) {
            EXPECT_EQ(events[0].id, 1204u);
            EXPECT_EQ(events[0].type, (uint16_t)OS_EVENT_ERROR);
            EXPECT_EQ(events[0].strings[0],
                      "Application <notepad.exe> CPU Threshold  Out of range - set to 15 %");
        }
    }
}

TEST_F(ThresholdsTest, OutOfRangeEntryIsReportedAtEveryLookupWithTheBaseThreshold)
{
    // A base other than the fixture's 15 shows that both the result and the event text take the
    // current setting. The text names the image as it was looked up, not as the entry spells it.
    ServiceSettings.CPUThresholdHundredths = 40 * 100u;
    SimRegSetText(APPLICATIONS_KEY_PATH, "Runaway.exe", "0" + NUL);
    EXPECT_EQ(Lookup("runaway.exe"), 40u);
    EXPECT_EQ(Lookup("runaway.exe"), 40u);
    const std::string text = "Application <runaway.exe> CPU Threshold  Out of range - set to 40 %";
    EXPECT_EQ(EventTexts(), std::vector<std::string>(2, text));
}

TEST_F(ThresholdsTest, EntriesApplyInAnyLetterCaseAndWithoutRestart)
{
    SimRegSetText(APPLICATIONS_KEY_PATH, "NotePad.EXE", "30");
    EXPECT_EQ(Lookup("notepad.exe"), 30u);
    // This overwrites the same value under another spelling. The next lookup gives 45 with no
    // reload in between, so the entry is read from the registry at each call.
    SimRegSetText(APPLICATIONS_KEY_PATH, "notepad.exe", "45");
    EXPECT_EQ(Lookup("NOTEPAD.EXE"), 45u);
    EXPECT_EQ(Lookup("calc.exe"), 15u);
    EXPECT_TRUE(SimEvents().empty());
}

TEST_F(ThresholdsTest, InstallDefaultEntryCountsAsAbsent)
{
    WriteDefaultConfiguration();
    EXPECT_EQ(Lookup("zodedad.exe"), 15u);
    EXPECT_TRUE(SimEvents().empty());
}

TEST_F(ThresholdsTest, UnreadableKeyGivesTheBaseThresholdSilently)
{
    SimRegSetText(APPLICATIONS_KEY_PATH, "notepad.exe", "30");
    SimRegRefuseAccess(APPLICATIONS_KEY_PATH, OS_KEY_QUERY_VALUE);
    // The threshold is filled in even though the result is 0, so a caller that ignores the result
    // still has a usable number. The stored 30 would show up if the refused key were read after
    // all.
    EXPECT_EQ(Lookup("notepad.exe", 0), 15u);
    SimRegDeleteKey(APPLICATIONS_KEY_PATH);
    EXPECT_EQ(Lookup("notepad.exe", 0), 15u);
    EXPECT_TRUE(SimEvents().empty());
}

} // namespace
