/* The session rule under fine control, through whole scan passes: two
 * logged-on sessions of two accounts and the services' session, each
 * application under its threshold. */
#include "tests/native/throttle/throttle_fixture.h"

#include <cmath>

namespace {

const uint32_t processors = 4;     /* one busy thread is 25 points */
const uint32_t scanPeriodMs = 10000;
const uint32_t controlPeriodMs = 2000;
/* The first pass's walks at 1000 and 11000, its window to 13000: the
 * throttles begin then. */
const uint64_t launchMs = 13000;

const uint32_t sessionA = 2, sessionB = 3;
/* Three applications of alice in session A, one of bob in B, two services
 * in session 0: every thread at 20 points, under the threshold of 25. */
const uint32_t aProcesses[] = {100, 200, 300};
const uint32_t bProcess = 400;
const uint32_t serviceProcesses[] = {500, 600};
const uint32_t busyPermille = 800;

bool stopScanning;

void ScanForEver(void *)
{
    OsSleep(1000 - (uint32_t)SimNowMs());
    while (!stopScanning && !StopIsRequested()) {
        FineScanProcesses(scanPeriodMs);
        OsSleep(scanPeriodMs / 10);
    }
}

uint32_t fallenPermille;
void DropSessionADemand(void *)
{
    for (uint32_t process : aProcesses)
        SimSetThreadDemand(process + 1, fallenPermille);
}

class SessionRuleTest : public ThrottleTest {
protected:
    void Install() override
    {
        SetText(PARAMETERS_KEY_PATH, "FineControl", "1");
        SetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", "25");
        SetText(PARAMETERS_KEY_PATH, "SessionThresholdPct", "30");
        SetText(PARAMETERS_KEY_PATH, "ThreadOverloadActionStart", "notify");
        SetText(PARAMETERS_KEY_PATH, "ThreadOverloadActionStop", "release");
    }

    static void AddProcess(uint32_t processId, const char *image, const char *user,
                           const char *domain, uint32_t session)
    {
        SimAddProcess(processId, image, user, domain);
        SimAddThread(processId, processId + 1, busyPermille);
        SimSetProcessSession(processId, session);
    }

    void StartSessions()
    {
        RestartMachine(processors);
        ResetStatusKey();
        AddProcess(aProcesses[0], "a1.exe", "alice", "DESK", sessionA);
        AddProcess(aProcesses[1], "a2.exe", "alice", "DESK", sessionA);
        AddProcess(aProcesses[2], "a3.exe", "alice", "DESK", sessionA);
        AddProcess(bProcess, "b1.exe", "bob", "DESK", sessionB);
        AddProcess(serviceProcesses[0], "svc1.exe", "SYSTEM", "NT AUTHORITY", 0);
        AddProcess(serviceProcesses[1], "svc2.exe", "SYSTEM", "NT AUTHORITY", 0);
        ASSERT_TRUE(AllocateFineSampleTable(ServiceSettings.MaxProcesses));
        stopScanning = false;
        SimSpawn("scans", ScanForEver, nullptr);
    }

    /* Session A's load over a window, in hundredths of the machine. */
    static double SessionALoad(uint64_t fromMs, uint64_t toMs)
    {
        SleepUntil(fromMs);
        uint64_t before = 0, after = 0;
        for (uint32_t process : aProcesses)
            before += SimThreadCpuMs(process + 1);
        SleepUntil(toMs);
        for (uint32_t process : aProcesses)
            after += SimThreadCpuMs(process + 1);
        return 100.0 * WindowLoad(before, after, toMs - fromMs, processors);
    }

    static size_t HeldOfSessionA()
    {
        size_t held = 0;
        for (uint32_t process : aProcesses)
            held += HasMarker(process + 1) ? 1 : 0;
        return held;
    }

    static bool HasMarker(uint32_t threadId)
    {
        for (const std::string &marker : Markers())
            if (marker == "CRID-" + std::to_string(threadId))
                return true;
        return false;
    }

    /* Neither bob's thread nor a service's has ever been held. */
    static void ExpectOthersNeverHeld()
    {
        for (uint32_t process : {bProcess, serviceProcesses[0], serviceProcesses[1]}) {
            EXPECT_FALSE(HasMarker(process + 1)) << "thread " << process + 1;
            EXPECT_EQ(SimThreadSuspendCount(process + 1), 0u) << "thread " << process + 1;
        }
        uint32_t count;
        for (const char *image : {"b1.exe", "svc1.exe", "svc2.exe"})
            EXPECT_FALSE(Statistic(COUNT_KEY_PATH, image, &count)) << image;
    }

    void StopScanning()
    {
        stopScanning = true;
        ReleaseThrottles();
    }
};

struct BudgetCase {
    const char *name;
    const char *accountEntry;      /* Accounts value name, or null */
    const char *entryText;
    const char *nameOnlyText;      /* an entry "alice" beside it, or null */
    double budgetHundredths;       /* 0: exempt */
    size_t held;
};

TEST_F(SessionRuleTest, HoldsTheSessionToItsBudgetFromTheSecondPeriodAndNoOtherSession)
{
    const BudgetCase cases[] = {
        {"SessionThresholdPct", nullptr, nullptr, nullptr, 3000, 2},
        {"DOMAIN\\name entry", "DESK\\alice", "45", nullptr, 4500, 1},
        {"name entry in another letter case", "ALICE", "45", nullptr, 4500, 1},
        {"the domain's entry first", "desk\\Alice", "12.5", "45", 1250, 3},
        {"an entry of 100 exempts", "DESK\\alice", "100", nullptr, 0, 0},
    };
    for (const BudgetCase &c : cases) {
        SCOPED_TRACE(c.name);
        StartSessions();
        if (c.accountEntry)
            SetText(ACCOUNTS_KEY_PATH, c.accountEntry, c.entryText);
        if (c.nameOnlyText)
            SetText(ACCOUNTS_KEY_PATH, "alice", c.nameOnlyText);
        for (int period = 1; period < 20; period++) {
            uint64_t fromMs = launchMs + (uint64_t)period * controlPeriodMs;
            double load = SessionALoad(fromMs, fromMs + controlPeriodMs);
            if (c.budgetHundredths == 0)
                EXPECT_NEAR(load, 6000.0, 1.0) << "period " << period + 1;
            else
                EXPECT_NEAR(load, c.budgetHundredths, 0.05 * c.budgetHundredths)
                    << "period " << period + 1;
            EXPECT_EQ(HeldOfSessionA(), c.held) << "period " << period + 1;
            ExpectOthersNeverHeld();
        }
        StopScanning();
    }
}

TEST_F(SessionRuleTest, HeldThreadsAreReleasedWithinTwoPeriodsOfTheSessionsDemandFalling)
{
    StartSessions();
    /* Two threads held at 5 points each, the third running free at 20. */
    uint64_t dropMs = launchMs + 10 * controlPeriodMs + controlPeriodMs / 2;
    SleepUntil(dropMs - 100);
    ASSERT_EQ(HeldOfSessionA(), 2u);
    /* Each at 2.5 points: the session's demand 7.5, under 30 even with
     * the free load as it was measured. */
    fallenPermille = 100;
    SimAt(dropMs, DropSessionADemand, nullptr);
    SleepUntil(dropMs + 2 * controlPeriodMs);
    EXPECT_EQ(HeldOfSessionA(), 0u);
    EXPECT_EQ(LiveThrottleCount(), 0);
    for (uint32_t process : aProcesses)
        EXPECT_EQ(SimThreadSuspendCount(process + 1), 0u);
    EXPECT_EQ(StopCommands().size(), 2u);
    ExpectOthersNeverHeld();
    StopScanning();
}

TEST_F(SessionRuleTest, StatusAndStatisticsNameTheRuleTheBudgetAndTheAccount)
{
    StartSessions();
    SleepUntil(launchMs + 3 * controlPeriodMs);
    std::vector<std::string> names = SimRegValueNames(STATUS_KEY_PATH);
    ASSERT_EQ(names.size(), 2u);
    for (const std::string &name : names) {
        uint32_t type;
        std::string text;
        ASSERT_TRUE(SimRegGetValue(STATUS_KEY_PATH, name, &type, &text));
        text = text.c_str();
        EXPECT_NE(text.find(" target=5.00% "), std::string::npos) << text;
        EXPECT_NE(text.find(" controller=fine since="), std::string::npos) << text;
        const std::string ending = " rule=session budget=30.00% session=2 account=DESK\\alice";
        ASSERT_GE(text.size(), ending.size());
        EXPECT_EQ(text.substr(text.size() - ending.size()), ending) << text;
    }
    /* The begin events name the rule and the budget too. */
    std::vector<SimEventRecord> begun = EventsWithId(1810);
    EXPECT_EQ(begun.size(), 2u);
    for (const SimEventRecord &entry : begun) {
        const std::string &text = ShownEventText(entry);
        const std::string ending = " rule=session budget=30.00%";
        EXPECT_EQ(text.substr(text.size() - ending.size()), ending) << text;
    }
    uint32_t count = 0, seconds = 0;
    EXPECT_TRUE(Statistic(ACCOUNT_COUNT_KEY_PATH, "DESK\\alice", &count));
    EXPECT_EQ(count, 2u);
    EXPECT_FALSE(Statistic(ACCOUNT_COUNT_KEY_PATH, "DESK\\bob", &count));
    /* The per-image statistics and the commands as for any throttle. */
    EXPECT_EQ(CommandLines().size(), 2u);
    StopScanning();
    EXPECT_TRUE(Statistic(ACCOUNT_TIME_KEY_PATH, "DESK\\alice", &seconds));
    EXPECT_GE(seconds, 2 * 5u);
}

/* The ending of a throttle's Status value. */
std::string StatusEnding(uint32_t threadId, size_t bytes)
{
    uint32_t type;
    std::string text;
    if (!SimRegGetValue(STATUS_KEY_PATH, std::to_string(threadId), &type, &text))
        return "(none)";
    text = text.c_str();
    return text.size() < bytes ? text : text.substr(text.size() - bytes);
}

TEST_F(SessionRuleTest, AThreadUnderBothRulesIsHeldAtTheLowerTarget)
{
    StartSessions();
    /* a1.exe is over its own threshold of 3 and its thread over the
     * thread threshold of 15; every other application is under 25. */
    Configure("CPUThresholdPct", "15");
    SetText(APPLICATIONS_KEY_PATH, "a1.exe", "3");
    for (const char *image : {"a2.exe", "a3.exe", "b1.exe", "svc1.exe", "svc2.exe"})
        SetText(APPLICATIONS_KEY_PATH, image, "25");
    /* The two busiest of the session are a1's and a2's (equal loads go in
     * snapshot order): a2's at its share of 5, a1's at its application's 3. */
    uint64_t fromMs = launchMs + 2 * controlPeriodMs, toMs = fromMs + 10 * controlPeriodMs;
    SleepUntil(fromMs);
    uint64_t a1Before = SimThreadCpuMs(aProcesses[0] + 1), a2Before = SimThreadCpuMs(aProcesses[1] + 1);
    double sessionLoad = SessionALoad(fromMs, toMs);
    double a1Load = 100.0 * WindowLoad(a1Before, SimThreadCpuMs(aProcesses[0] + 1), toMs - fromMs, processors);
    double a2Load = 100.0 * WindowLoad(a2Before, SimThreadCpuMs(aProcesses[1] + 1), toMs - fromMs, processors);
    EXPECT_NEAR(a1Load, 300.0, 15.0);
    EXPECT_NEAR(a2Load, 500.0, 25.0);
    EXPECT_LE(sessionLoad, 3000.0 * 1.05);
    const std::string owner = " session=2 account=DESK\\alice";
    const std::string application = " rule=application budget=30.00%" + owner,
                      session = " rule=session budget=30.00%" + owner;
    EXPECT_EQ(StatusEnding(aProcesses[0] + 1, application.size()), application);
    EXPECT_EQ(StatusEnding(aProcesses[1] + 1, session.size()), session);
    EXPECT_EQ(HeldOfSessionA(), 2u);
    ExpectOthersNeverHeld();
    StopScanning();
}

TEST_F(SessionRuleTest, ThreadsUnderTheCandidateFloorAreNeverHeldForTheirSession)
{
    StartSessions();
    Configure("SessionThresholdPct", "20");
    /* Twenty threads of 1.50 points each (the floor is 2.00) in one more
     * application of alice: 30 points the rule cannot reach. */
    SimAddProcess(700, "many.exe", "alice", "DESK");
    SimSetProcessSession(700, sessionA);
    for (uint32_t i = 1; i <= 20; i++)
        SimAddThread(700, 700 + i, 60);
    SleepUntil(launchMs + 10 * controlPeriodMs);
    for (uint32_t i = 1; i <= 20; i++)
        EXPECT_FALSE(HasMarker(700 + i)) << "thread " << 700 + i;
    /* Every thread over the floor is held, at the least target. */
    EXPECT_EQ(HeldOfSessionA(), 3u);
    /* The three busy threads, held, use a few hundredths; the small ones
     * keep the session at 30 points, over its budget of 20. */
    double load = SessionALoad(launchMs + 10 * controlPeriodMs, launchMs + 20 * controlPeriodMs);
    EXPECT_LT(load, 3 * 10.0);
    for (uint32_t i = 1; i <= 20; i++)
        EXPECT_EQ(SimThreadSuspendCount(700 + i), 0u);
    ExpectOthersNeverHeld();
    StopScanning();
}

/* Under report-only the session rule chooses as it holds, and the Status
 * value names the rule and the budget; no thread is suspended. */
TEST_F(SessionRuleTest, UnderReportOnlyTheSessionsWouldBeHoldsAreNamedAndNoneIsSuspended)
{
    StartSessions();
    Configure("ReportOnly", "1");
    SleepUntil(launchMs + 5 * controlPeriodMs);
    EXPECT_EQ(HeldOfSessionA(), 2u);
    size_t named = 0;
    for (const std::string &name : SimRegValueNames(STATUS_KEY_PATH)) {
        uint32_t type;
        std::string value;
        ASSERT_TRUE(SimRegGetValue(STATUS_KEY_PATH, name, &type, &value));
        value = value.c_str();
        EXPECT_EQ(value.rfind("would hold by session rule: a", 0), 0u) << value;
        EXPECT_NE(value.find(" controller=report-only "), std::string::npos) << value;
        EXPECT_NE(value.find(" rule=session budget=30.00%"), std::string::npos) << value;
        named++;
    }
    EXPECT_EQ(named, 2u);
    /* Their events say the same, and nothing is said as held. */
    std::vector<SimEventRecord> wouldHold = EventsWithId(1871);
    ASSERT_EQ(wouldHold.size(), 2u);
    for (const SimEventRecord &entry : wouldHold) {
        const std::string &text = ShownEventText(entry);
        EXPECT_EQ(text.rfind("Would hold: a", 0), 0u) << text;
        const std::string ending = " rule=session budget=30.00%";
        EXPECT_EQ(text.substr(text.size() - ending.size()), ending) << text;
    }
    EXPECT_TRUE(EventsWithId(1810).empty());
    EXPECT_EQ(SimCallCount(SIM_OP_SUSPEND_THREAD), 0u);
    for (uint32_t process : aProcesses)
        EXPECT_EQ(SimThreadSuspendCount(process + 1), 0u);
    ExpectOthersNeverHeld();
    StopScanning();
}

} // namespace
