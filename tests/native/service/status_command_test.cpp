/* The -status option: what the service holds now, or why there is nothing
 * to show, and an exit status that says whether the state could be read. */
#include "config/config.h"
#include "tests/native/sim_fixture.h"

namespace {

class StatusCommandTest : public SimTest {
protected:
    int Run(const std::string &option, std::string *output)
    {
        testing::internal::CaptureStdout();
        int status = SimRunProgram(ProgramMain, {option});
        *output = testing::internal::GetCapturedStdout();
        return status;
    }

    static void Hold(const std::string &threadId, const std::string &text)
    {
        SimRegSetText(STATUS_KEY_PATH, threadId, text + '\0');
    }
};

TEST_F(StatusCommandTest, SaysWhatItFoundInAnyLetterCase)
{
    enum Machine { NOT_INSTALLED, STOPPED, RUNNING_EMPTY, RUNNING_NO_KEY, MANAGER_REFUSED };
    struct Case {
        const char *name;
        Machine machine;
        int status;
        std::string output;
    } cases[] = {
        {"not installed", NOT_INSTALLED, 0, "Larkspire CPU is not installed.\n"},
        {"stopped", STOPPED, 0, "Larkspire CPU is not running.\n"},
        {"running, nothing held", RUNNING_EMPTY, 0, "Larkspire CPU is running and holds no thread.\n"},
        {"running without a Status key", RUNNING_NO_KEY, 1,
         "The Status key cannot be read - The system cannot find the file specified.  2 (0x2)\n"},
        {"manager refused", MANAGER_REFUSED, 1, "OpenSCManager failed - Access is denied.  5 (0x5)\n"},
    };
    for (const Case &c : cases) {
        for (const char *option : {"-status", "/STATUS", "-Status"}) {
            SCOPED_TRACE(std::string(c.name) + " " + option);
            SetUp();
            if (c.machine != NOT_INSTALLED && c.machine != MANAGER_REFUSED)
                SimAddService(SERVICE_NAME, c.machine == STOPPED ? OS_SERVICE_STOPPED : OS_SERVICE_RUNNING, 0);
            if (c.machine == RUNNING_EMPTY)
                SimRegCreateKey(STATUS_KEY_PATH);
            SimRefuseManager(c.machine == MANAGER_REFUSED);
            std::string output;
            EXPECT_EQ(Run(option, &output), c.status);
            EXPECT_EQ(output, c.output);
            EXPECT_EQ(SimOpenHandleCount(), 0);
        }
    }
}

TEST_F(StatusCommandTest, ListsEachHeldThreadWithItsAccountAndSession)
{
    SimAddService(SERVICE_NAME, OS_SERVICE_RUNNING, 0);
    Hold("2816",
         "render.exe pid=3140 target=20.00% load=23.00% suspend=810ms run=190ms "
         "controller=fine since=2026-12-22 10:15:03 session=2 account=DESK\\alice");
    Hold("5012",
         "my tool.exe pid=4460 target=- load=- suspend=850ms run=150ms controller=classic "
         "since=2026-12-22 10:17:41 session=3 account=CORP\\Bob Smith");
    /* A value without account and session (written by a service of before). */
    Hold("77", "old.exe pid=9 target=5.00% load=6.00% suspend=1ms run=1ms controller=classic "
               "since=2026-12-22 09:00:00");
    /* An image whose name looks like fields, with an account and session
     * that could not be had. */
    Hold("81", "a pid=1 b.exe pid=12 target=1.00% load=2.00% suspend=5ms run=995ms "
               "controller=fine since=2026-12-22 11:00:00 session=- account=-");
    std::string output;
    EXPECT_EQ(Run("-status", &output), 0);
    EXPECT_EQ(output,
              "IMAGE          PID   TID   ACCOUNT         SESSION  TARGET  LOAD    CONTROLLER  SINCE\n"
              "render.exe     3140  2816  DESK\\alice      2        20.00%  23.00%  fine        2026-12-22 10:15:03\n"
              "my tool.exe    4460  5012  CORP\\Bob Smith  3        -       -       classic     2026-12-22 10:17:41\n"
              "old.exe        9     77    -               -        5.00%   6.00%   classic     2026-12-22 09:00:00\n"
              "a pid=1 b.exe  12    81    -               -        1.00%   2.00%   fine        2026-12-22 11:00:00\n");
    EXPECT_EQ(SimOpenHandleCount(), 0);
    EXPECT_EQ(SimLiveAllocationCount(), 0);
}

/* A hold's time yielding (HoldWhenBusyPct) gets a column of its own, shown
 * only when some hold tells one. */
TEST_F(StatusCommandTest, ShowsTheTimeYieldingWhereAHoldTellsOne)
{
    SimAddService(SERVICE_NAME, OS_SERVICE_RUNNING, 0);
    Hold("2816",
         "render.exe pid=3140 target=20.00% load=23.00% suspend=0ms run=1000ms "
         "controller=fine since=2026-12-22 10:15:03 rule=session budget=25.00% yielding=1:05 "
         "session=2 account=DESK\\alice");
    Hold("5012", "tool.exe pid=4460 target=5.00% load=5.10% suspend=850ms run=150ms "
                 "controller=fine since=2026-12-22 10:17:41 session=3 account=DESK\\bob");
    std::string output;
    EXPECT_EQ(Run("-status", &output), 0);
    EXPECT_EQ(output,
              "IMAGE       PID   TID   ACCOUNT     SESSION  TARGET  LOAD    CONTROLLER  SINCE                YIELDING\n"
              "render.exe  3140  2816  DESK\\alice  2        20.00%  23.00%  fine        2026-12-22 10:15:03  1:05\n"
              "tool.exe    4460  5012  DESK\\bob    3        5.00%   5.10%   fine        2026-12-22 10:17:41  -\n");
}

} // namespace
