/* HoldWhenBusyPct: read under fine control alone, from a hundredth to the
 * whole machine; empty or absent, holds never give way. */
#include "config/config.h"
#include "tests/native/sim_fixture.h"

namespace {

const std::string NUL(1, '\0');

class HoldWhenBusySettingTest : public SimTest {
protected:
    static void LoadWith(const std::string *text, bool fine = true)
    {
        SimRegDeleteKey(PARAMETERS_KEY_PATH);
        SimRegCreateKey(PARAMETERS_KEY_PATH);
        SimRegSetText(PARAMETERS_KEY_PATH, "FineControl", fine ? "1" + NUL : "0" + NUL);
        if (text)
            SimRegSetValue(PARAMETERS_KEY_PATH, "HoldWhenBusyPct", OS_REG_SZ, *text);
        SimClearEvents();
        ASSERT_EQ(LoadSettings(), 0);
    }
};

TEST_F(HoldWhenBusySettingTest, FromAHundredthToTheWholeMachineElseNotSet)
{
    const struct {
        std::string text;
        uint32_t hundredths;
        const char *event;      /* 1862's value read and why, or null */
    } cases[] = {
        {"60" + NUL, 6000, nullptr},
        {"0.01" + NUL, 1, nullptr},
        {" 37.5 " + NUL, 3750, nullptr},
        {"100" + NUL, 10000, nullptr},
        {NUL, 0, nullptr},
        {"", 0, nullptr},
        {"0" + NUL, 0, "REG_SZ \"0\" / out of range"},
        {"100.01" + NUL, 0, "REG_SZ \"100.01\" / out of range"},
        {"busy" + NUL, 0, "REG_SZ \"busy\" / not a number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        LoadWith(&c.text);
        EXPECT_EQ(ServiceSettings.HoldWhenBusyHundredths, c.hundredths);
        std::vector<std::string> texts;
        for (const SimEventRecord &entry : EventsWithId(1862))
            texts.push_back(entry.strings.size() < 2 ? "" : entry.strings[0] + " / " + entry.strings[1]);
        EXPECT_EQ(texts, c.event ? std::vector<std::string>{c.event} : std::vector<std::string>{});
    }
    LoadWith(nullptr);
    EXPECT_EQ(ServiceSettings.HoldWhenBusyHundredths, 0u) << "absent";
    std::string set = "60" + NUL;
    LoadWith(&set, false);
    EXPECT_EQ(ServiceSettings.HoldWhenBusyHundredths, 0u) << "the classic controller";
}

}  // namespace
