#include "config/config.h"
#include "tests/native/sim_fixture.h"

namespace {

class InstallTest : public SimTest {
protected:
    std::string Console(void (*operation)(void))
    {
        testing::internal::CaptureStdout();
        operation();
        std::string output = testing::internal::GetCapturedStdout();
        // Checked after each operation, so the failure paths the tests take must close their
        // handles too.
        EXPECT_EQ(SimOpenHandleCount(), 0) << "a console operation left a handle open";
        return output;
    }
};

TEST_F(InstallTest, InstallRegistersTheQuotedPathAndWritesTheDefaults)
{
    // The path holds spaces, so the registered command has to be quoted for Windows to tell where
    // the program name ends.
    SimSetModuleFileName("C:\\Program Files\\Larkspire CPU\\LarkspireCPU.exe");
    EXPECT_EQ(Console(InstallService), "Larkspire CPU installed.\n");
    SimServiceRecord record;
    ASSERT_TRUE(SimGetService("LarkspireCPU", &record));
    EXPECT_EQ(record.displayName, "Larkspire CPU");
    EXPECT_EQ(record.serviceType, 0x10u);
    EXPECT_EQ(record.startType, 2u);
    EXPECT_EQ(record.errorControl, 1u);
    EXPECT_EQ(record.binaryPath, "\"C:\\Program Files\\Larkspire CPU\\LarkspireCPU.exe\"");
    EXPECT_EQ(record.dependencies, "");
    EXPECT_TRUE(SimRegKeyExists(TIME_KEY_PATH));
    std::string bytes;
    EXPECT_TRUE(SimRegGetValue(PARAMETERS_KEY_PATH, "CPUThresholdPct", nullptr, &bytes));
    EXPECT_TRUE(SimEvents().empty());
}

TEST_F(InstallTest, InstallingAgainReportsTheFailureAndRestoresTheDefaults)
{
    Console(InstallService);
    // A changed setting makes the restore visible: the second install fails on the existing
    // service but still puts 40 back to 15.
    SimRegSetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", "40");
    EXPECT_EQ(Console(InstallService),
              "CreateService failed - The specified service already exists.  1073 (0x431)\n");
    std::string bytes;
    ASSERT_TRUE(SimRegGetValue(PARAMETERS_KEY_PATH, "CPUThresholdPct", nullptr, &bytes));
    EXPECT_EQ(bytes, "15");
}

TEST_F(InstallTest, ExecutablePathThatIsMissingOrTooLong)
{
    SimArmFailureIn(InTestThread(), SIM_OP_GET_MODULE_FILE_NAME, 1, OS_ERROR_ACCESS_DENIED);
    EXPECT_EQ(Console(InstallService),
              "Unable to install Larkspire CPU - Access is denied.  5 (0x5)\n");
    SimSetModuleFileName("C:\\" + std::string(520, 'a') + ".exe");
    EXPECT_EQ(Console(InstallService),
              "Unable to install Larkspire CPU - The data area passed to a system call is too "
              "small.  122 (0x7a)\n");
    SimServiceRecord record;
    EXPECT_FALSE(SimGetService("LarkspireCPU", &record));
}

TEST_F(InstallTest, WithoutAdministrativeRightsNothingChanges)
{
    SimRefuseManager(true);
    EXPECT_EQ(Console(InstallService), "OpenSCManager failed - Access is denied.  5 (0x5)\n");
    // A refused manager must stop the install before the parameters are written, unlike a failure
    // at CreateService, which leaves the defaults behind.
    EXPECT_FALSE(SimRegKeyExists(PARAMETERS_KEY_PATH));
    EXPECT_EQ(Console(RemoveService), "OpenSCManager failed - Access is denied.  5 (0x5)\n");
}

TEST_F(InstallTest, RemoveOutcomes)
{
    struct Case {
        const char *name;
        bool installed;
        uint32_t state;
        uint64_t stopMs;
        SimOp failing;
        uint32_t failError;
        std::string output;
        bool gone;
    } cases[] = {
        {"stopped service", true, OS_SERVICE_STOPPED, 0, SIM_OP_COUNT, 0,
         "Larkspire CPU removed.\n", true},
        {"running service", true, OS_SERVICE_RUNNING, 1500, SIM_OP_COUNT, 0,
         "Stopping Larkspire CPU..\nLarkspire CPU stopped.\nLarkspire CPU removed.\n", true},
        {"service stopping at once, status query failing", true, OS_SERVICE_RUNNING, 0,
         SIM_OP_QUERY_SERVICE_STATUS, OS_ERROR_ACCESS_DENIED,
         "Stopping Larkspire CPU.\nLarkspire CPU stopped.\nLarkspire CPU removed.\n", true},
        {"slow stop, status query failing", true, OS_SERVICE_RUNNING, 1500,
         SIM_OP_QUERY_SERVICE_STATUS, OS_ERROR_ACCESS_DENIED,
         "Stopping Larkspire CPU.\nLarkspire CPU failed to stop.\nLarkspire CPU removed.\n",
         false},
        {"not installed", false, 0, 0, SIM_OP_COUNT, 0,
         "OpenService failed - The specified service does not exist as an installed service.  "
         "1060 (0x424)\n",
         true},
        {"deletion refused", true, OS_SERVICE_STOPPED, 0, SIM_OP_DELETE_SERVICE,
         OS_ERROR_ACCESS_DENIED, "DeleteService failed - Access is denied.  5 (0x5)\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.installed)
            SimAddService("LarkspireCPU", c.state, c.stopMs);
        if (c.failing != SIM_OP_COUNT)
            SimArmFailureIn(InTestThread(), c.failing, 1, c.failError);
        EXPECT_EQ(Console(RemoveService), c.output);
        SimServiceRecord record;
        EXPECT_EQ(!SimGetService("LarkspireCPU", &record), c.gone);
        EXPECT_TRUE(SimEvents().empty());
    }
}

TEST_F(InstallTest, InstallRegistersTheEventSourceEveryTime)
{
    SimSetModuleFileName("C:\\Program Files\\Larkspire CPU\\LarkspireCPU.exe");
    Console(InstallService);
    // The whole list of names is compared, so an additional value would fail the test as well.
    EXPECT_EQ(SimRegValueNames(EVENT_SOURCE_KEY_PATH),
              (std::vector<std::string>{"EventMessageFile", "TypesSupported"}));
    uint32_t type = 0;
    std::string bytes;
    ASSERT_TRUE(SimRegGetValue(EVENT_SOURCE_KEY_PATH, "EventMessageFile", &type, &bytes));
    EXPECT_EQ(type, (uint32_t)OS_REG_EXPAND_SZ);
    /* Unquoted, with its terminator. */
    EXPECT_EQ(bytes, std::string("C:\\Program Files\\Larkspire CPU\\LarkspireCPU.exe", 48));
    ASSERT_TRUE(SimRegGetValue(EVENT_SOURCE_KEY_PATH, "TypesSupported", &type, &bytes));
    EXPECT_EQ(type, (uint32_t)OS_REG_DWORD);
    // The length is explicit here too, because the value contains NUL bytes.
    EXPECT_EQ(bytes, std::string("\x07\0\0\0", 4));
    /* Nothing new under the service's own key. */
    EXPECT_EQ(SimRegValueNames(SERVICE_KEY_PATH), (std::vector<std::string>{"Description"}));
    EXPECT_FALSE(SimRegKeyExists(STATUS_KEY_PATH));

    /* Installing again, from where the executable is now, points there. */
    SimSetModuleFileName("D:\\Tools\\LarkspireCPU.exe");
    // The service already exists, so creating it fails this time, but the event source must be
    // updated regardless.
    Console(InstallService);
    ASSERT_TRUE(SimRegGetValue(EVENT_SOURCE_KEY_PATH, "EventMessageFile", &type, &bytes));
    EXPECT_EQ(bytes, std::string("D:\\Tools\\LarkspireCPU.exe", 26));
}

TEST_F(InstallTest, RemoveTakesTheEventSourceAndTheStatusKeyOnlyWithTheService)
{
    struct Case {
        const char *name;
        uint64_t stopMs;
        SimOp failing;
        bool registrationsGone;
    } cases[] = {
        {"removed", 0, SIM_OP_COUNT, true},
        /* Marked for deletion while it still runs: the manager deletes the
         * service key later, the Status key goes now. */
        {"failing to stop", 1500, SIM_OP_QUERY_SERVICE_STATUS, true},
        {"deletion refused", 0, SIM_OP_DELETE_SERVICE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        SimAddService("LarkspireCPU", OS_SERVICE_RUNNING, c.stopMs);
        SimRegSetText(EVENT_SOURCE_KEY_PATH, "TypesSupported", "7");
        SimRegSetText(STATUS_KEY_PATH, "44", "app.exe pid=40");
        SimRegCreateKey(STATUS_KEY_PATH "\\left over");
        if (c.failing != SIM_OP_COUNT)
            SimArmFailureIn(InTestThread(), c.failing, 1, OS_ERROR_ACCESS_DENIED);
        Console(RemoveService);
        EXPECT_EQ(!SimRegKeyExists(EVENT_SOURCE_KEY_PATH), c.registrationsGone);
        EXPECT_EQ(!SimRegKeyExists(STATUS_KEY_PATH), c.registrationsGone);
        EXPECT_TRUE(SimRegKeyExists("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application"));
    }
}

/* The service manager starts the service again after an unexpected end;
 * an install that cannot set that still installs, and says so. */
TEST_F(InstallTest, InstallSetsRestartAfterAnUnexpectedEnd)
{
    EXPECT_EQ(Console(InstallService), "Larkspire CPU installed.\n");
    SimFailureActions actions;
    ASSERT_TRUE(SimGetFailureActions("LarkspireCPU", &actions));
    EXPECT_EQ(actions.restartCount, 2u);
    EXPECT_EQ(actions.restartDelayMs, 5000u);
    EXPECT_EQ(actions.resetSeconds, 86400u);

    SetUp();
    SimArmFailureIn(InTestThread(), SIM_OP_SET_RESTART_ON_FAILURE, 1, OS_ERROR_ACCESS_DENIED);
    EXPECT_EQ(Console(InstallService), "Larkspire CPU installed.\n"
                                       "Recovery actions not set - Access is denied.  5 (0x5)\n");
    SimServiceRecord record;
    EXPECT_TRUE(SimGetService("LarkspireCPU", &record));
    EXPECT_FALSE(SimGetFailureActions("LarkspireCPU", &actions));
}

} // namespace
