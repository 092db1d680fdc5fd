/* The -status option: what the service holds now, or why there is nothing
 * to show, and an exit status that says which. */
#include "config/config.h"
#include "tests/native/sim_fixture.h"

namespace {

class StatusCommandTest : public SimTest {
protected:
    int Run(const std::string &option, std::string *output)
    {
        return RunWith({option}, output);
    }

    int RunWith(const std::vector<std::string> &arguments, std::string *output)
    {
        testing::internal::CaptureStdout();
        int status = SimRunProgram(ProgramMain, arguments);
        *output = testing::internal::GetCapturedStdout();
        return status;
    }

    // The value's name is the thread id, so the text holds only the process id. The added NUL is
    // stored as part of the data and must not turn up in the printed table.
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
        {"not installed", NOT_INSTALLED, 2, "Larkspire CPU is not installed.\n"},
        {"stopped", STOPPED, 3, "Larkspire CPU is not running.\n"},
        {"running, nothing held", RUNNING_EMPTY, 0, "Larkspire CPU is running and holds no thread.\n"},
        {"running without a Status key", RUNNING_NO_KEY, 1,
         "The Status key cannot be read - The system cannot find the file specified.  2 (0x2)\n"},
        {"manager refused", MANAGER_REFUSED, 4, "OpenSCManager failed - Access is denied.  5 (0x5)\n"},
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
    // The account is the last field, so a name with spaces such as CORP\Bob Smith can be taken up
    // to the end of the text.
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
    // Each column is as wide as its longest cell plus two spaces: "a pid=1 b.exe" has 13
    // characters, which makes IMAGE 15 wide. That image also shows that the last " pid=" ends the
    // name, giving process 12 and not 1. Fields that are missing or "-" print as "-". Rows are not
    // in numeric order of thread id: 2816 comes before 77.
    EXPECT_EQ(output,
              "IMAGE          PID   TID   ACCOUNT         SESSION  TARGET  LOAD    CONTROLLER  SINCE\n"
              "render.exe     3140  2816  DESK\\alice      2        20.00%  23.00%  fine        2026-12-22 10:15:03\n"
              "my tool.exe    4460  5012  CORP\\Bob Smith  3        -       -       classic     2026-12-22 10:17:41\n"
              "old.exe        9     77    -               -        5.00%   6.00%   classic     2026-12-22 09:00:00\n"
              "a pid=1 b.exe  12    81    -               -        1.00%   2.00%   fine        2026-12-22 11:00:00\n");
    EXPECT_EQ(SimOpenHandleCount(), 0);
    EXPECT_EQ(SimLiveAllocationCount(), 0);
}

void RaiseStop(void *) { StopRequested.store(1); }
void HoldAnother(void *)
{
    SimRegSetText(STATUS_KEY_PATH, "90",
                  std::string("late.exe pid=7 target=- load=- suspend=900ms run=100ms "
                              "controller=classic since=2026-12-22 10:00:02 session=1 account=-") +
                      '\0');
}

TEST_F(StatusCommandTest, CsvGivesEveryFieldItsColumnAndQuotesWhatNeedsIt)
{
    SimSetLocalTimeStart(2026, 12, 22, 10, 0, 5);
    SimAddService(SERVICE_NAME, OS_SERVICE_RUNNING, 0);
    Hold("2816", "would hold by session rule: my \"big\" tool, v2.exe pid=3140 target=10.00% "
                 "load=25.00% suspend=0ms run=1000ms controller=report-only "
                 "since=2026-12-22 10:15:03 rule=session budget=25.00% session=2 "
                 "account=CORP\\Smith, Bob");
    Hold("5012", "render.exe pid=4460 target=- load=- suspend=850ms run=150ms controller=classic "
                 "since=2026-12-22 10:17:41 session=3 account=DESK\\alice");
    std::string output;
    for (const char *word : {"csv", "CSV"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(RunWith({"-status", word}, &output), 0);
        EXPECT_EQ(output,
                  "time,image,pid,tid,target,load,suspend,run,floor,controller,since,rule,budget,yielding,session,account\n"
                  "2026-12-22 10:00:05,\"my \"\"big\"\" tool, v2.exe\",3140,2816,10.00%,25.00%,0ms,1000ms,-,"
                  "report-only,2026-12-22 10:15:03,session,25.00%,-,2,\"CORP\\Smith, Bob\"\n"
                  "2026-12-22 10:00:05,render.exe,4460,5012,-,-,850ms,150ms,-,classic,"
                  "2026-12-22 10:17:41,-,-,-,3,DESK\\alice\n");
    }
    /* Nothing held: the header alone, so that a script reads no rows. */
    SimRegDeleteKey(STATUS_KEY_PATH);
    SimRegCreateKey(STATUS_KEY_PATH);
    EXPECT_EQ(RunWith({"-status", "csv"}, &output), 0);
    EXPECT_EQ(output, "time,image,pid,tid,target,load,suspend,run,floor,controller,since,rule,budget,yielding,"
                      "session,account\n");
    EXPECT_EQ(SimOpenHandleCount(), 0);
}

TEST_F(StatusCommandTest, AnIntervalRedrawsTheTableOrAppendsCsvRowsUntilStopped)
{
    SimSetLocalTimeStart(2026, 12, 22, 10, 0, 0);
    SimAddService(SERVICE_NAME, OS_SERVICE_RUNNING, 0);
    SimRegCreateKey(STATUS_KEY_PATH);
    std::string output;
    /* Readings at 0, 2 and 4 s; a hold begins at 1 s; stopped at 5 s. */
    SimAt(1000, HoldAnother, nullptr);
    SimAt(5000, RaiseStop, nullptr);
    EXPECT_EQ(RunWith({"-status", "csv", "2"}, &output), 0);
    const std::string row = ",late.exe,7,90,-,-,900ms,100ms,-,classic,2026-12-22 10:00:02,-,-,-,1,-\n";
    EXPECT_EQ(output, "time,image,pid,tid,target,load,suspend,run,floor,controller,since,rule,budget,yielding,"
                      "session,account\n"
                      "2026-12-22 10:00:02" + row + "2026-12-22 10:00:04" + row);

    SetUp();
    SimAddService(SERVICE_NAME, OS_SERVICE_RUNNING, 0);
    SimRegCreateKey(STATUS_KEY_PATH);
    SimAt(1000, HoldAnother, nullptr);
    SimAt(3000, RaiseStop, nullptr);
    EXPECT_EQ(RunWith({"/Status", "2"}, &output), 0);
    EXPECT_EQ(output, "Larkspire CPU is running and holds no thread.\n\n"
                      "IMAGE     PID  TID  ACCOUNT  SESSION  TARGET  LOAD  CONTROLLER  SINCE\n"
                      "late.exe  7    90   -        1        -       -     classic     2026-12-22 10:00:02\n");

    for (const std::vector<std::string> &wrong :
         {std::vector<std::string>{"-status", "0"}, {"-status", "tsv"}, {"-status", "csv", "2", "x"},
          {"-status", "2s"}}) {
        SCOPED_TRACE(testing::PrintToString(wrong));
        EXPECT_EQ(RunWith(wrong, &output), 1);
        EXPECT_EQ(output, "usage: Larkspire CPU -status [csv] [SECONDS]\n");
    }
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
    Hold("5012", "tool.exe pid=4460 target=0.01% load=0.05% suspend=100ms run=1ms floor=0.05% "
                 "controller=fine since=2026-12-22 10:17:41 session=3 account=DESK\\bob");
    std::string output;
    EXPECT_EQ(Run("-status", &output), 0);
    EXPECT_EQ(output,
              "IMAGE       PID   TID   ACCOUNT     SESSION  TARGET  LOAD    CONTROLLER  SINCE                YIELDING\n"
              "render.exe  3140  2816  DESK\\alice  2        20.00%  23.00%  fine        2026-12-22 10:15:03  1:05\n"
              "tool.exe    4460  5012  DESK\\bob    3        0.01%   0.05%   fine        2026-12-22 10:17:41  -\n");
    /* In the csv the floor and the time yielding are columns like the others. */
    SimSetLocalTimeStart(2026, 12, 22, 10, 20, 0);
    EXPECT_EQ(RunWith({"-status", "csv"}, &output), 0);
    EXPECT_EQ(output,
              "time,image,pid,tid,target,load,suspend,run,floor,controller,since,rule,budget,yielding,"
              "session,account\n"
              "2026-12-22 10:20:00,render.exe,3140,2816,20.00%,23.00%,0ms,1000ms,-,fine,"
              "2026-12-22 10:15:03,session,25.00%,1:05,2,DESK\\alice\n"
              "2026-12-22 10:20:00,tool.exe,4460,5012,0.01%,0.05%,100ms,1ms,0.05%,fine,"
              "2026-12-22 10:17:41,-,-,-,3,DESK\\bob\n");
}

} // namespace
