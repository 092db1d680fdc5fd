#include "config/config.h"
#include "tests/native/sim_fixture.h"

#include <regex>

namespace {

const char *const USAGE = "Larkspire CPU -install     to install the service\n"
                          "Larkspire CPU -remove      to remove the service\n";

class EntryTest : public SimTest {
protected:
    // Only standard output is captured, and the capture ends before the return, so several runs in
    // one test each get their own text.
    int Run(const std::vector<std::string> &arguments, std::string *output)
    {
        testing::internal::CaptureStdout();
        int status = SimRunProgram(ProgramMain, arguments);
        *output = testing::internal::GetCapturedStdout();
        return status;
    }
};

TEST_F(EntryTest, OptionsPickTheRole)
{
    enum Outcome { INSTALLS, REMOVES, USAGE_TEXT, DISPATCHER };
    // An option counts only as a whole word after a single - or /, whatever its letter case.
    // "--install", "-installer" and a bare "install" therefore behave like no arguments: the
    // dispatcher when the service key exists, the usage text when it does not. "-?" gives the
    // usage text even with the key present.
    struct Case {
        std::vector<std::string> arguments;
        bool keyPresent;
        Outcome outcome;
    } cases[] = {
        {{"-install"}, false, INSTALLS},
        {{"-INSTALL"}, false, INSTALLS},
        {{"/Install"}, false, INSTALLS},
        {{"/install", "ignored"}, false, INSTALLS},
        {{"-remove"}, true, REMOVES},
        {{"/REMOVE"}, true, REMOVES},
        {{"-?"}, true, USAGE_TEXT},
        {{"/?"}, false, USAGE_TEXT},
        {{"install"}, true, DISPATCHER},
        {{"install"}, false, USAGE_TEXT},
        {{"--install"}, true, DISPATCHER},
        {{"-"}, true, DISPATCHER},
        {{"/"}, false, USAGE_TEXT},
        {{"-installer"}, true, DISPATCHER},
        {{}, true, DISPATCHER},
        {{}, false, USAGE_TEXT},
    };
    for (const Case &c : cases) {
        std::string words;
        for (const std::string &word : c.arguments)
            words += "[" + word + "]";
        SCOPED_TRACE(words + (c.keyPresent ? " with the service key" : " without it"));
        SetUp();
        if (c.keyPresent)
            SimAddService(SERVICE_NAME, OS_SERVICE_STOPPED, 0);
        std::string output;
        int status = Run(c.arguments, &output);
        SimServiceRecord record;
        switch (c.outcome) {
        case INSTALLS:
            EXPECT_EQ(status, 0);
            EXPECT_EQ(output, "Larkspire CPU installed.\n");
            break;
        case REMOVES:
            EXPECT_EQ(status, 0);
            EXPECT_EQ(output, "Larkspire CPU removed.\n");
            EXPECT_FALSE(SimGetService(SERVICE_NAME, &record));
            break;
        case USAGE_TEXT:
            EXPECT_EQ(status, 1);
            EXPECT_EQ(output, USAGE);
            EXPECT_TRUE(SimEvents().empty());
            break;
        // The program was not started as a service here, so connecting to the dispatcher fails and
        // leaves one event, a silent console and status 1.
        case DISPATCHER:
            EXPECT_EQ(status, 1);
            EXPECT_EQ(output, "");
            ASSERT_EQ(SimEvents().size(), 1u);
            EXPECT_EQ(SimEvents()[0].id, 1101u);
            EXPECT_EQ(SimEvents()[0].type, OS_EVENT_ERROR);
            EXPECT_EQ(SimEvents()[0].strings[0], "StartServiceCtrlDispatcher failed.");
            break;
        }
        EXPECT_EQ(SimOpenHandleCount(), 0);
    }
}

TEST_F(EntryTest, HelpPrintsEveryOptionAndVersionTheVersionBothWithStatusZero)
{
    for (bool keyPresent : {false, true})
        for (const char *option : {"-help", "/HELP", "-version", "/Version"}) {
            SCOPED_TRACE(std::string(option) + (keyPresent ? " with the service key" : ""));
            SetUp();
            if (keyPresent)
                SimAddService(SERVICE_NAME, OS_SERVICE_STOPPED, 0);
            std::string output;
            EXPECT_EQ(Run({option}, &output), 0);
            EXPECT_TRUE(SimEvents().empty());
            if (std::string(option + 1) == "version" || std::string(option + 1) == "Version") {
                EXPECT_TRUE(std::regex_match(output, std::regex("Larkspire CPU [0-9]+\\.[0-9]+\\.[0-9]+\n")))
                    << output;
                continue;
            }
            for (const char *word : {" -install ", " -remove ", " -status [SECONDS] ",
                                     " -status csv [SECONDS]", " -help ", " -version ", " -? "})
                EXPECT_NE(output.find(word), std::string::npos) << word << " in\n" << output;
        }
}

TEST_F(EntryTest, ServiceKeyWithoutFullAccessPrintsUsage)
{
    SimAddService(SERVICE_NAME, OS_SERVICE_STOPPED, 0);
    // The key exists but refuses full access, which must give the same result as a missing key.
    SimRegRefuseAccess(SERVICE_KEY_PATH, OS_KEY_ALL_ACCESS);
    std::string output;
    EXPECT_EQ(Run({}, &output), 1);
    EXPECT_EQ(output, USAGE);
}

TEST_F(EntryTest, OldSystemOnlyWritesTheVersionEvent)
{
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"-install"}, {"-remove"}, {"-?"}, {}}) {
        SetUp();
        SimSetVersion(0x05650004); /* NT 4.0 */
        std::string output;
        EXPECT_EQ(Run(arguments, &output), 1);
        EXPECT_EQ(output, "");
        ASSERT_EQ(SimEvents().size(), 1u);
        EXPECT_EQ(SimEvents()[0].id, 1100u);
        EXPECT_EQ(SimEvents()[0].strings[0], "Incorrect version - Minimum Windows 2000");
        // One of the cases is -install, so a service found here would mean the version was checked
        // too late.
        SimServiceRecord record;
        EXPECT_FALSE(SimGetService(SERVICE_NAME, &record));
    }
}

TEST_F(EntryTest, ServiceRoleRunsUnderTheDispatcher)
{
    SimAddService(SERVICE_NAME, OS_SERVICE_STOPPED, 0);
    SimRegCreateKey(EXCEPTIONS_KEY_PATH);
    SimSetStartedAsService(true);
    SimScheduleControl(1200, OS_SERVICE_CONTROL_STOP);
    std::string output;
    // An unrecognised option does not keep the program from the service role. The stop is sent at
    // 1200 ms and the dispatcher returns at 2200 ms; the expected status is 1 even so.
    EXPECT_EQ(Run({"-unknown"}, &output), 1);
    EXPECT_EQ(output, "");
    EXPECT_EQ(SimDispatcherReturnMs(), 2200u);
}

} // namespace
