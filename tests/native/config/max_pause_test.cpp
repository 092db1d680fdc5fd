/* MaxPauseMs: its range and types under fine control, the warning that
 * names what was read, and the classic controller, which does not read it. */
#include "config/config.h"
#include "tests/native/sim_fixture.h"

namespace {

const std::string NUL(1, '\0');

std::string Dword(uint32_t value) { return std::string((const char *)&value, 4); }

std::string Warning1890(const std::string &shown, const char *why)
{
    return "MaxPauseMs <" + shown + "> is " + why +
           " (10 to 1000 as a text or REG_DWORD) - set to 100 ms";
}

class MaxPauseTest : public SimTest {
protected:
    static void LoadWith(uint32_t type, const std::string *data, bool fine = true)
    {
        SimRegDeleteKey(PARAMETERS_KEY_PATH);
        SimRegCreateKey(PARAMETERS_KEY_PATH);
        SimRegSetText(PARAMETERS_KEY_PATH, "FineControl", fine ? "1" + NUL : "0" + NUL);
        if (data)
            SimRegSetValue(PARAMETERS_KEY_PATH, "MaxPauseMs", type, *data);
        SimClearEvents();
        ASSERT_EQ(LoadSettings(), 0);
    }
};

TEST_F(MaxPauseTest, FromTenMillisecondsToASecondOtherwiseTheDefaultWithItsWarning)
{
    const struct {
        uint32_t type;
        std::string data;
        uint32_t pauseMs;
        std::string warning; /* 1890's text, or "" */
    } cases[] = {
        {OS_REG_SZ, "10" + NUL, 10, ""},
        {OS_REG_SZ, "1000" + NUL, 1000, ""},
        {OS_REG_SZ, " 250 " + NUL, 250, ""},
        {OS_REG_DWORD, Dword(40), 40, ""},
        {OS_REG_SZ, NUL, 100, ""},
        {OS_REG_SZ, "9" + NUL, 100, Warning1890("REG_SZ \"9\"", "out of range")},
        {OS_REG_SZ, "1001" + NUL, 100, Warning1890("REG_SZ \"1001\"", "out of range")},
        {OS_REG_DWORD, Dword(5), 100, Warning1890("REG_DWORD 5", "out of range")},
        {OS_REG_SZ, "soon" + NUL, 100, Warning1890("REG_SZ \"soon\"", "not a number")},
        {OS_REG_SZ, "50ms" + NUL, 100, Warning1890("REG_SZ \"50ms\"", "not a number")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " \"" + c.data + "\"");
        LoadWith(c.type, &c.data);
        EXPECT_EQ(ServiceSettings.MaxPauseMs, c.pauseMs);
        std::vector<std::string> warnings;
        for (const SimEventRecord &entry : EventsWithId(1890)) {
            EXPECT_EQ(entry.type, OS_EVENT_WARNING);
            warnings.push_back(ShownEventText(entry));
        }
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{c.warning});
    }
    LoadWith(OS_REG_SZ, nullptr);
    EXPECT_EQ(ServiceSettings.MaxPauseMs, 100u) << "absent";
    /* The classic controller does not read it, and says so once. */
    std::string outOfRange = "5" + NUL;
    LoadWith(OS_REG_SZ, &outOfRange, false);
    EXPECT_EQ(ServiceSettings.MaxPauseMs, 100u) << "classic";
    EXPECT_EQ(EventTexts(), (std::vector<std::string>{
                                "MaxPauseMs acts only under fine control - the classic controller "
                                "runs and does not read it"}));
}

} // namespace
