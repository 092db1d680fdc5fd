/* Loading the settings record: the reading rule, the number rule, the ranges. */
#include "config/config.h"
#include "throttle/controller.h"
#include "tests/native/sim_fixture.h"

#include <cstring>

namespace {

// The cases below turn on exact byte counts: "3" alone is one byte and counts as absent, while "3"
// with this added is two bytes and is read.
const std::string NUL(1, '\0');

// Tests write values under the Parameters key, call Load and compare the fields of the global
// ServiceSettings. That record outlives a single load, so the tests refill it before loading again
// where an earlier result could hide a field left unwritten.
class SettingsTest : public SimTest {
protected:
    // Also called by hand inside the case loops, so that each case begins from the base fixture's
    // state and the filled record.
    void SetUp() override
    {
        SimTest::SetUp();
        /* Stale contents that a sound loader overwrites in every field. */
        memset(&ServiceSettings, 'x', sizeof ServiceSettings);
    }

    // LoadSettings is expected to return 0 even when values are out of range or the key cannot be
    // read; trouble shows in the defaults and the events, not in the result.
    void Load()
    {
        EXPECT_EQ(LoadSettings(), 0);
        EXPECT_EQ(SimOpenHandleCount(), 0);
    }

    static void ExpectDefaults()
    {
        EXPECT_EQ((ServiceSettings.CPUThresholdHundredths / 100u), 15u);
        // The setting is written in seconds and kept in milliseconds, so the default of 30 becomes
        // 30000.
        EXPECT_EQ(ServiceSettings.MainSampleTime, 30000u);
        EXPECT_STREQ(ServiceSettings.ThreadOverloadActionStart, "");
        EXPECT_STREQ(ServiceSettings.ThreadOverloadActionStop, "");
        EXPECT_EQ(ServiceSettings.MaxProcesses, 12287u);
        EXPECT_FALSE(ServiceSettings.ChosenController == &ControllerFine);
    }
};

TEST_F(SettingsTest, InstallDefaultsGiveTheDefaultsWithoutEvents)
{
    // Set before the load, which copies the count into the record.
    SimSetProcessorCount(4);
    WriteDefaultConfiguration();
    Load();
    EXPECT_EQ(ServiceSettings.ProcessorCount, 4u);
    ExpectDefaults();
    EXPECT_TRUE(SimEvents().empty());
}

TEST_F(SettingsTest, UnreadableParametersGiveTheDefaultsWithoutEvents)
{
    // First the service key exists without a Parameters key; after that the Parameters key is
    // there but refuses to be queried. Both count as having no settings.
    SimRegCreateKey(SERVICE_KEY_PATH);
    Load();
    ExpectDefaults();

    SimRegSetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", "0");
    SimRegRefuseAccess(PARAMETERS_KEY_PATH, OS_KEY_QUERY_VALUE);
    // Filled again, otherwise the defaults left by the first load would satisfy the second check.
    memset(&ServiceSettings, 'x', sizeof ServiceSettings);
    Load();
    ExpectDefaults();
    EXPECT_TRUE(SimEvents().empty());
}

struct NumberCase {
    const char *setting;
    uint32_t type;
    // Stored exactly as given: a terminator is present just where a case adds one.
    std::string bytes;
    uint32_t expected;        /* the field; MainSampleTime in milliseconds */
    uint32_t eventId;         /* 0: none */
};

TEST_F(SettingsTest, NumericSettings)
{
    const uint32_t SZ = OS_REG_SZ;
    // Numbers wrap at 32 bits before the range check: 4294967299 - 4294967296 = 3, which is
    // accepted. A REG_DWORD is read as text here, and its first byte, 0x14, is no digit, so it
    // reads as 0 and is refused. For MainSampleTime, 4294967 seconds is 4294967000 ms and fits,
    // while 4294968 seconds exceeds 4294967295 ms. The single "x" is absent, not refused, hence no
    // event. MaxProcesses has no range: "abc" is 0 and "-1" is 4294967295.
    const NumberCase cases[] = {
        {"CPUThresholdPct", SZ, "3", 15, 0}, /* one byte without NUL: absent */
        {"CPUThresholdPct", SZ, "3" + NUL, 3, 0},
        {"CPUThresholdPct", SZ, "100", 100, 0},
        {"CPUThresholdPct", SZ, "2" + NUL, 15, 1203},
        {"CPUThresholdPct", SZ, "101", 15, 1203},
        {"CPUThresholdPct", SZ, "0" + NUL, 15, 1203},
        {"CPUThresholdPct", SZ, "abc", 15, 1203},
        {"CPUThresholdPct", SZ, "-5", 15, 1203},
        {"CPUThresholdPct", SZ, "- 5", 15, 1203},
        {"CPUThresholdPct", SZ, " 20", 20, 0},
        {"CPUThresholdPct", SZ, "\t\n+20", 20, 0},
        {"CPUThresholdPct", SZ, "50%", 50, 0},
        {"CPUThresholdPct", SZ, "40" + NUL + "9", 40, 0},
        {"CPUThresholdPct", SZ, "4294967299", 3, 0}, /* wraps to 3 */
        {"CPUThresholdPct", SZ, NUL, 15, 0},
        {"CPUThresholdPct", SZ, "", 15, 0},
        {"CPUThresholdPct", OS_REG_DWORD, std::string("\x14\0\0\0", 4), 15, 1203},
        {"CPUThresholdPct", OS_REG_EXPAND_SZ, "40", 40, 0},
        {"CPUThresholdPct", SZ, std::string(1025, '5'), 15, 0}, /* too long: absent */
        /* 1024 bytes without a NUL fill the buffer: parsed within it. */
        {"CPUThresholdPct", SZ, "40" + std::string(1022, ' '), 40, 0},
        {"CPUThresholdPct", SZ, std::string(1022, ' ') + "40", 40, 0},
        {"CPUThresholdPct", SZ, std::string(1024, 'x'), 15, 1203},
        {"MaxProcesses", SZ, std::string(1021, ' ') + "500", 500, 0},
        {"MainSampleTime", SZ, "10", 10000, 0},
        {"MainSampleTime", SZ, "9" + NUL, 30000, 1202},
        {"MainSampleTime", SZ, "0" + NUL, 30000, 1202},
        {"MainSampleTime", SZ, "9", 30000, 0},
        {"MainSampleTime", SZ, "4294967", 4294967000u, 0},
        /* Milliseconds that do not fit in 32 bits count as too low. */
        {"MainSampleTime", SZ, "4294968", 30000, 1202},
        {"MainSampleTime", SZ, "-5", 30000, 1202}, /* 4294967291 by the number rule */
        {"MainSampleTime", SZ, "4294967295", 30000, 1202},
        {"MainSampleTime", SZ, std::string(1022, ' ') + "20", 20000, 0},
        {"MainSampleTime", SZ, "x", 30000, 0},
        {"MaxProcesses", SZ, "0" + NUL, 0, 0},
        {"MaxProcesses", SZ, "500", 500, 0},
        {"MaxProcesses", SZ, "abc", 0, 0},
        {"MaxProcesses", SZ, "-1", 4294967295u, 0},
        {"MaxProcesses", SZ, NUL, 12287, 0},
    };
    for (const NumberCase &c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " = \"" + c.bytes + "\" (" +
                     std::to_string(c.bytes.size()) + " bytes, type " + std::to_string(c.type) +
                     ")");
        // Needed for each case: the event count below would otherwise include events of earlier
        // cases.
        SetUp();
        SimRegSetValue(PARAMETERS_KEY_PATH, c.setting, c.type, c.bytes);
        Load();
        // A name that is neither of the first two is taken to be MaxProcesses, so a further
        // setting in the table needs its own branch. The threshold is compared in whole percent.
        uint32_t field = strcmp(c.setting, "CPUThresholdPct") == 0 ? (ServiceSettings.CPUThresholdHundredths / 100u)
                         : strcmp(c.setting, "MainSampleTime") == 0 ? ServiceSettings.MainSampleTime
                                                                     : ServiceSettings.MaxProcesses;
        EXPECT_EQ(field, c.expected);
        std::vector<SimEventRecord> events = SimEvents();
        ASSERT_EQ(events.size(), c.eventId ? 1u : 0u);
        if (c.eventId) {
            EXPECT_EQ(events[0].id, c.eventId);
            EXPECT_EQ(events[0].type, (uint16_t)OS_EVENT_ERROR);
            // FineControl is not set in these cases, so the classic texts apply, which do not
            // quote the value read.
            EXPECT_EQ(events[0].strings[0], c.eventId == 1203
                                                ? "Base CPUThresholdPct Out of range - set to 15 %"
                                                : "MainSampleTime to low - set to 30 sec.");
        }
    }
}

TEST_F(SettingsTest, EventsComeInTheOrderTheValuesAreRead)
{
    /* Written in the other order, to show that the reading order decides. */
    SimRegSetText(PARAMETERS_KEY_PATH, "MainSampleTime", "5" + NUL);
    // 1000 is above 100 and 5 is below 10, so both values are refused; the threshold's event must
    // come first.
    SimRegSetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", "1000");
    Load();
    std::vector<SimEventRecord> events = SimEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].id, 1203u);
    EXPECT_EQ(events[1].id, 1202u);
}

TEST_F(SettingsTest, ShortTextReadsOnlyItsOwnBytesAfterALongerOne)
{
    WriteDefaultConfiguration();
    // The threshold is read before MainSampleTime. If its "100" were still in the buffer when the
    // unterminated "30" was read, the leftover third byte would turn 30 into 300 seconds.
    SimRegSetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", "100" + NUL);
    // One byte without a terminator, so the value counts as absent and the default of 12287
    // applies.
    SimRegSetText(PARAMETERS_KEY_PATH, "MaxProcesses", "9");
    Load();
    EXPECT_EQ((ServiceSettings.CPUThresholdHundredths / 100u), 100u);
    EXPECT_EQ(ServiceSettings.MainSampleTime, 30000u) << "\"30\" in 2 bytes is 30 seconds";
    EXPECT_EQ(ServiceSettings.MaxProcesses, 12287u);
}

TEST_F(SettingsTest, ActionTexts)
{
    // The field takes 1023 characters and a terminator. A longer text is dropped whole instead of
    // being cut, since part of a command line could run as something else.
    struct Case {
        const char *name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"without terminator", "notify.exe -begin", "notify.exe -begin"},
        {"with terminator", "notify.exe" + NUL, "notify.exe"},
        {"cut at the first NUL", "notify.exe" + NUL + "junk", "notify.exe"},
        {"1023 characters", std::string(1023, 'a'), std::string(1023, 'a')},
        {"1023 characters and NUL", std::string(1023, 'b') + NUL, std::string(1023, 'b')},
        /* No room for a terminator in the field: as absent as a longer text. */
        {"1024 characters", std::string(1024, 'c'), ""},
        {"1024 characters and NUL", std::string(1024, 'd') + NUL, ""},
        {"empty text", NUL, ""},
        {"one character", "x", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        SimRegSetText(PARAMETERS_KEY_PATH, "ThreadOverloadActionStart", c.bytes);
        // Written in lower case to show that value names match in any letter case.
        SimRegSetText(PARAMETERS_KEY_PATH, "threadoverloadactionstop", c.bytes);
        Load();
        EXPECT_EQ(std::string(ServiceSettings.ThreadOverloadActionStart), c.expected);
        EXPECT_EQ(std::string(ServiceSettings.ThreadOverloadActionStop), c.expected);
        // Even a text that is too long is dropped without an event.
        EXPECT_TRUE(SimEvents().empty());
    }
}

TEST_F(SettingsTest, FineControlBySwitchWordsWithAWarningForAnyOtherValue)
{
    struct Case {
        std::string bytes;
        bool fine;
        std::string warned;  /* what the warning names; "" for none */
    } cases[] = {
        {"1" + NUL, true, ""}, {" 1", true, ""}, {"1", true, ""}, {"TRUE" + NUL, true, ""},
        {"yes", true, ""}, {"On" + NUL, true, ""},
        {"0" + NUL, false, ""}, {"false" + NUL, false, ""}, {"OFF", false, ""}, {NUL, false, ""},
        {"2" + NUL, false, "REG_SZ \"2\""}, {"+1" + NUL, false, "REG_SZ \"+1\""},
        {"01", false, "REG_SZ \"01\""}, {"-1", false, "REG_SZ \"-1\""},
        {"yes please", false, "REG_SZ \"yes please\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("FineControl \"" + c.bytes + "\"");
        SetUp();
        SimRegSetText(PARAMETERS_KEY_PATH, "FineControl", c.bytes);
        Load();
        EXPECT_EQ(ServiceSettings.ChosenController == &ControllerFine, c.fine);
        if (c.warned.empty()) {
            EXPECT_TRUE(SimEvents().empty());
        } else {
            EXPECT_EQ(EventTexts(), std::vector<std::string>{"FineControl <" + c.warned +
                                                             "> is none of 1, 0, true, false, "
                                                             "yes, no, on, off - the classic "
                                                             "controller runs"});
        }
    }
}

} // namespace
