/* MaxPauseMs: its range under fine control, the warning that names what
 * was read, and the classic controller, which reads it not at all. */
#include "config/config.h"
#include "tests/native/sim_fixture.h"

namespace {

const std::string NUL(1, '\0');

class MaxPauseTest : public SimTest {
protected:
    static void LoadWith(const std::string *text, bool fine = true)
    {
        SimRegDeleteKey(PARAMETERS_KEY_PATH);
        SimRegCreateKey(PARAMETERS_KEY_PATH);
        SimRegSetText(PARAMETERS_KEY_PATH, "FineControl", fine ? "1" + NUL : "0" + NUL);
        if (text)
            SimRegSetValue(PARAMETERS_KEY_PATH, "MaxPauseMs", OS_REG_SZ, *text);
        SimClearEvents();
        ASSERT_EQ(LoadSettings(), 0);
    }
};

TEST_F(MaxPauseTest, FromTenMillisecondsToASecondOtherwiseTheDefaultWithItsWarning)
{
    const struct {
        std::string text;
        uint32_t pauseMs;
        const char *warning;  /* 1880's text, or null */
    } cases[] = {
        {"10" + NUL, 10, nullptr},
        {"1000" + NUL, 1000, nullptr},
        {" 250 " + NUL, 250, nullptr},
        {NUL, 100, nullptr},
        {"9" + NUL, 100, "MaxPauseMs <9> Out of range 10 to 1000 - set to 100 ms"},
        {"1001" + NUL, 100, "MaxPauseMs <1001> Out of range 10 to 1000 - set to 100 ms"},
        {"-50" + NUL, 100, "MaxPauseMs <-50> Out of range 10 to 1000 - set to 100 ms"},
        {"soon" + NUL, 100, "MaxPauseMs <soon> Out of range 10 to 1000 - set to 100 ms"},
        /* 2^32 + 50 wraps to 50 by the number rule. */
        {"4294967346" + NUL, 50, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        LoadWith(&c.text);
        EXPECT_EQ(ServiceSettings.MaxPauseMs, c.pauseMs);
        std::vector<SimEventRecord> warnings = EventsWithId(1880);
        ASSERT_EQ(warnings.size(), c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_EQ(warnings[0].type, OS_EVENT_WARNING);
            EXPECT_EQ(warnings[0].strings[0], c.warning);
        }
    }
    LoadWith(nullptr);
    EXPECT_EQ(ServiceSettings.MaxPauseMs, 100u) << "absent";
    std::string outOfRange = "5" + NUL;
    LoadWith(&outOfRange, false);
    EXPECT_EQ(ServiceSettings.MaxPauseMs, 100u) << "classic";
    EXPECT_TRUE(SimEvents().empty());
}

} // namespace
