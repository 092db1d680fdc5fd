/* Settings that say what went wrong: FineControl as REG_DWORD and its
 * warning, the fine range events that name the value read, and the
 * settings event of a fine-control service. */
#include "config/config.h"
#include "tests/native/sim_fixture.h"
#include "throttle/controller.h"

namespace {

const std::string NUL(1, '\0');

// Gives the four bytes of the value as they lie in memory, the form in which a REG_DWORD is
// stored. The explicit length keeps the zero bytes, which would otherwise end the string.
std::string Dword(uint32_t value) { return std::string((const char *)&value, 4); }

// LoadWith gives a clean state with FineControl chosen. The tests then add further values and call
// LoadSettings again, clearing the events in between so that what they read belongs to the step
// under test.
class SettingsWarningsTest : public SimTest {
protected:
    // OS_REG_NONE means that FineControl is not written at all, and fineBytes is then ignored.
    static void LoadWith(uint32_t fineType, const std::string &fineBytes)
    {
        // The simulator and the service's own state are both reset, so a test can call this once
        // per case without carrying over values or events.
        SimReset();
        ResetServiceHostState();
        SimRegCreateKey(PARAMETERS_KEY_PATH);
        if (fineType != OS_REG_NONE)
            SimRegSetValue(PARAMETERS_KEY_PATH, "FineControl", fineType, fineBytes);
        ASSERT_EQ(LoadSettings(), 0);
        EXPECT_EQ(SimOpenHandleCount(), 0);
    }
};

TEST_F(SettingsWarningsTest, FineControlByTypeAndTheWarningForAValueThatIsNoSwitchWord)
{
    struct Case {
        uint32_t type;
        std::string bytes;
        bool fine;
        std::string warning;  /* "" for none */
    } cases[] = {
        {OS_REG_DWORD, Dword(1), true, ""},
        {OS_REG_SZ, "1" + NUL, true, ""},
        {OS_REG_SZ, "yes" + NUL, true, ""},
        {OS_REG_DWORD, Dword(0), false, ""},
        {OS_REG_SZ, " 0 " + NUL, false, ""},
        {OS_REG_SZ, NUL, false, ""},            /* empty: absent */
        {OS_REG_NONE, "", false, ""},
        {OS_REG_SZ, "2" + NUL, false, "FineControl <REG_SZ \"2\"> is none of 1, 0, true, false, yes, no, on, off - the classic controller runs"},
        {OS_REG_SZ, "tab\there" + NUL, false, "FineControl <REG_SZ \"tab?here\"> is none of 1, 0, true, false, yes, no, on, off - the classic controller runs"},
        {OS_REG_DWORD, Dword(2), false, "FineControl <REG_DWORD 2> is none of 1, 0, true, false, yes, no, on, off - the classic controller runs"},
        {11, std::string("\1\0\0\0\0\0\0\0", 8), false, "FineControl <REG_QWORD 1> is none of 1, 0, true, false, yes, no, on, off - the classic controller runs"},
        {OS_REG_BINARY, "\1", false, "FineControl <REG_BINARY 01> is none of 1, 0, true, false, yes, no, on, off - the classic controller runs"},
        {7, "1" + NUL + NUL, false, "FineControl <REG_MULTI_SZ \"1\"> is none of 1, 0, true, false, yes, no, on, off - the classic controller runs"},
        {OS_REG_SZ, std::string(1100, 'x'), false, "FineControl <a value of more than 1024 bytes> is none of 1, 0, true, false, yes, no, on, off - the classic controller runs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " \"" + c.bytes.substr(0, 8) + "\"");
        LoadWith(c.type, c.bytes);
        EXPECT_EQ(ServiceSettings.ChosenController, c.fine ? &ControllerFine : &ControllerClassic);
        std::vector<SimEventRecord> events = SimEvents();
        if (c.warning.empty()) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].id, 1801u);
        EXPECT_EQ(events[0].type, (uint16_t)OS_EVENT_WARNING);
        EXPECT_EQ(ShownEventText(events[0]), c.warning);
    }
}

TEST_F(SettingsWarningsTest, FineRangeEventsNameTheValueReadAndTheRange)
{
    struct Case {
        uint32_t processors;
        std::string text;
        std::string event;
    } cases[] = {
        {4, "2.5", "Base CPUThresholdPct <2.5> Out of range 3 to 100 - set to 15 %"},
        {64, "0.78", "Base CPUThresholdPct <0.78> Out of range 0.79 to 100 - set to 15 %"},
        {4, "100.01", "Base CPUThresholdPct <100.01> Out of range 3 to 100 - set to 15 %"},
        {4, "abc", "Base CPUThresholdPct <abc> Out of range 3 to 100 - set to 15 %"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Comes first because it resets the simulator, which would undo the processor count and
        // threshold set below. Those take effect with the second LoadSettings.
        LoadWith(OS_REG_SZ, "1" + NUL);
        SimSetProcessorCount(c.processors);
        SimRegSetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", c.text);
        SimClearEvents();
        ASSERT_EQ(LoadSettings(), 0);
        EXPECT_EQ(ServiceSettings.CPUThresholdHundredths, 1500u);
        ASSERT_EQ(EventTexts(), std::vector<std::string>{c.event});
        EXPECT_EQ(SimEvents()[0].id, 1203u);
    }

    // Gives a valid base of 3.5, which the refused application entry below falls back to.
    SimRegSetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", "3.5");
    ASSERT_EQ(LoadSettings(), 0);
    // Written after the load and still found, since the lookup reads the registry when it is
    // called.
    SimRegSetText(APPLICATIONS_KEY_PATH, "Notepad.exe", "0.001");
    SimClearEvents();
    uint32_t hundredths = 0;
    EXPECT_EQ(GetApplicationThresholdHundredths("notepad.exe", &hundredths), 1);
    EXPECT_EQ(hundredths, 350u);
    EXPECT_EQ(EventTexts(), std::vector<std::string>{"Application <notepad.exe> CPU Threshold "
                                                     "<0.001> Out of range 0.01 to 100 - set to 3.5 %"});
    EXPECT_EQ(SimEvents()[0].id, 1204u);

    /* The classic controller keeps its texts. */
    LoadWith(OS_REG_NONE, "");
    // The terminator makes this two bytes; a lone "2" would be absent and log nothing.
    SimRegSetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", "2" + NUL);
    SimClearEvents();
    ASSERT_EQ(LoadSettings(), 0);
    EXPECT_EQ(EventTexts(), std::vector<std::string>{"Base CPUThresholdPct Out of range - set to 15 %"});
}

TEST_F(SettingsWarningsTest, AFineControlServiceStatesItsSettingsOnce)
{
    for (bool fine : {true, false}) {
        SCOPED_TRACE(fine ? "fine" : "classic");
        LoadWith(fine ? OS_REG_DWORD : OS_REG_NONE, Dword(1));
        SimSetProcessorCount(16);
        SimRegSetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", "3.13");
        SimRegSetText(PARAMETERS_KEY_PATH, "MainSampleTime", "20");
        SimRegSetText(EXCEPTIONS_KEY_PATH, "backup.exe", "");
        SimRegSetText(EXCEPTIONS_KEY_PATH, "av.exe", "");
        SimRegSetText(EXCEPTIONS_KEY_PATH, std::string(80, 'n') + ".exe", "");
        SimRegSetText(APPLICATIONS_KEY_PATH, "render.exe", "40");
        ASSERT_EQ(LoadSettings(), 0);
        SimClearEvents();
        /* The classic controller tells nothing at the start. */
        const Controller *controller = ServiceSettings.ChosenController;
        if (!fine) {
            EXPECT_EQ(controller->serviceStarted, nullptr);
            continue;
        }
        ASSERT_NE(controller->serviceStarted, nullptr);
        controller->serviceStarted();
        EXPECT_EQ(SimOpenHandleCount(), 0);
        ASSERT_EQ(SimEvents().size(), 1u);
        EXPECT_EQ(SimEvents()[0].id, 1800u);
        EXPECT_EQ(SimEvents()[0].type, (uint16_t)OS_EVENT_INFORMATION);
        EXPECT_EQ(ShownEventText(SimEvents()[0]),
                  "Settings: controller=fine CPUThresholdPct=3.13 MainSampleTime=20 processors=16 "
                  "Exceptions=3 Applications=1");
    }
}

} // namespace
