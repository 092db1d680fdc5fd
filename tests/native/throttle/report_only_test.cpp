/* Report-only control: fine control's detection and measurements, with
 * every would-be hold shown under Status and nothing held, run or counted;
 * and the setting that chooses it, which holds nothing under the classic
 * controller either. */
#include "tests/native/throttle/throttle_fixture.h"

#include <algorithm>

namespace {

/* A value's text without its terminator; "" when there is none. */
std::string StatusText(const std::string &name)
{
    std::string bytes;
    if (!SimRegGetValue(STATUS_KEY_PATH, name, nullptr, &bytes))
        return "";
    if (!bytes.empty() && bytes.back() == '\0')
        bytes.pop_back();
    return bytes;
}

std::vector<std::string> SortedStatusNames()
{
    // Sorted as text, so that tests need not depend on the order in which the registry lists
    // values.
    std::vector<std::string> names = SimRegValueNames(STATUS_KEY_PATH);
    std::sort(names.begin(), names.end());
    return names;
}

uint32_t CountOfEvent(uint32_t id)
{
    uint32_t count = 0;
    for (const SimEventRecord &entry : SimEvents())
        count += entry.id == id ? 1u : 0u;
    return count;
}

class ReportOnlyTest : public ThrottleTest {
protected:
    void Install() override
    {
        // The wall clock begins at 10:00:00, so a throttle launched 3 s later shows a since time
        // of 10:00:03.
        SimSetLocalTimeStart(2026, 12, 22, 10, 0, 0);
        ResetStatusKey();
        SetText(PARAMETERS_KEY_PATH, "FineControl", "1");
        SetText(PARAMETERS_KEY_PATH, "ReportOnly", "1");
        SetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", "3");
        // Both commands are configured, so an empty list of command lines means that none was
        // started, not that there was none to start.
        SetText(PARAMETERS_KEY_PATH, "ThreadOverloadActionStart", "notify");
        SetText(PARAMETERS_KEY_PATH, "ThreadOverloadActionStop", "release");
    }

    static bool DetectWithChosen(const std::vector<OverloadedProcess> &processes)
    {
        // Goes through the controller that the settings chose, so a wrong choice shows up as real
        // holds. Thresholds are in hundredths of a percent: 2000 is 20%.
        return ServiceSettings.ChosenController->detect(processes.data(),
                                                        (uint32_t)processes.size());
    }

    static void ExpectNothingHeldRunOrCounted(const std::vector<uint32_t> &threadIds)
    {
        // The call count also covers a thread that was suspended and resumed again, which its
        // suspend count no longer shows.
        EXPECT_EQ(SimCallCount(SIM_OP_SUSPEND_THREAD), 0u);
        for (uint32_t threadId : threadIds)
            EXPECT_EQ(SimThreadSuspendCount(threadId), 0u) << threadId;
        EXPECT_TRUE(CommandLines().empty()) << testing::PrintToString(CommandLines());
        EXPECT_TRUE(SimRegValueNames(COUNT_KEY_PATH).empty());
        EXPECT_TRUE(SimRegValueNames(TIME_KEY_PATH).empty());
    }
};

TEST_F(ReportOnlyTest, StatusNamesEveryWouldBeHoldWhileNothingIsHeldRunOrCounted)
{
    ASSERT_STREQ(ServiceSettings.ChosenController->name, "report-only");
    ServiceSettings.ChosenController->serviceStarted();
    ASSERT_EQ(CountOfEvent(1870), 1u);
    for (const SimEventRecord &entry : SimEvents())
        if (entry.id == 1870) {
            EXPECT_EQ(entry.type, OS_EVENT_INFORMATION);
            EXPECT_TRUE(entry.strings.empty()) << "an entry with no fields carries no string";
            EXPECT_EQ(ShownEventText(entry),
                      "Report only: no thread is held, no command runs, no statistic is counted");
        }

    /* Two processors: a busy thread is 50% of the machine. */
    SimAddProcess(40, "app.exe", "alice", "DESK");
    SimAddThread(40, 44, 1000);
    SimAddThread(40, 48, 1000);
    SimAddProcess(50, "my tool.exe", "bob", "DESK");
    SimAddThread(50, 55, 1000);
    SimAddThread(50, 56, 0);
    OsSleep(1000);
    ASSERT_TRUE(DetectWithChosen({{ProcessEntry(40, "app.exe"), 2000u},
                                  {ProcessEntry(50, "my tool.exe"), 1500u}}));
    ASSERT_EQ(LiveThrottleCount(), 3);

    SleepUntil(10000);
    uint64_t cpuAt10s[] = {SimThreadCpuMs(44), SimThreadCpuMs(48), SimThreadCpuMs(55)};
    SleepUntil(20000);
    /* The threads kept running at their full demand. */
    EXPECT_EQ(SimThreadCpuMs(44) - cpuAt10s[0], 10000u);
    EXPECT_EQ(SimThreadCpuMs(48) - cpuAt10s[1], 10000u);
    EXPECT_EQ(SimThreadCpuMs(55) - cpuAt10s[2], 10000u);

    EXPECT_EQ(SortedStatusNames(), (std::vector<std::string>{"44", "48", "55"}));
    /* app.exe's threshold is shared by its two would-be throttles. */
    const std::string since = " controller=report-only since=2026-12-22 10:00:03";
    const std::string freeRun = " load=50.00% suspend=0ms run=1000ms";
    const std::string alice = " session=1 account=DESK\\alice";
    EXPECT_EQ(StatusText("44"),
              "would hold by application rule: app.exe pid=40 target=10.00%" + freeRun + since + alice);
    EXPECT_EQ(StatusText("48"),
              "would hold by application rule: app.exe pid=40 target=10.00%" + freeRun + since + alice);
    EXPECT_EQ(StatusText("55"), "would hold by application rule: my tool.exe pid=50 target=15.00%" +
                                    freeRun + since + " session=1 account=DESK\\bob");
    ExpectNothingHeldRunOrCounted({44, 48, 55});

    /* The throttles' ends leave nothing either. */
    StopRequested.store(1);
    ASSERT_TRUE(WaitForThrottlesToEnd(10000));
    EXPECT_TRUE(SimRegValueNames(STATUS_KEY_PATH).empty());
    ExpectNothingHeldRunOrCounted({44, 48, 55});
    EXPECT_TRUE(Markers().empty());
    EXPECT_TRUE(CountVariables(SimEnvironment()).empty());
    EXPECT_EQ(SimOpenHandleCount(), baselineHandles);
}

// A demand of 300 is 30% of one processor, 15% of the two-processor machine and so below the 20%
// target. SimAt hands its callback a void pointer, so the thread id travels in the pointer's
// value.
void LowerDemand(void *threadId) { SimSetThreadDemand((uint32_t)(uintptr_t)threadId, 300); }

TEST_F(ReportOnlyTest, WouldBeThrottleEndsOnceItsDemandFallsUnderItsTarget)
{
    SimAddProcess(40, "app.exe", "alice", "DESK");
    SimAddThread(40, 44, 1000);
    OsSleep(1000);
    /* Target 20% of the machine; the demand falls from 50% to 15% at 11 s. */
    ASSERT_TRUE(DetectWithChosen({{ProcessEntry(40, "app.exe"), 2000u}}));
    SimAt(11000, LowerDemand, (void *)(uintptr_t)44);

    SleepUntil(11000);
    EXPECT_EQ(LiveThrottleCount(), 1) << "over its target, the would-be hold stays";
    EXPECT_NE(StatusText("44").find(" target=20.00% load=50.00% "), std::string::npos)
        << StatusText("44");
    /* Within two control periods of the fall, by the precise clock. */
    SleepUntil(11000 + 2 * 2000 + 100);
    // With nothing suspended, the end must come from the measured load, 15% against 20%, and be
    // done by 15,100 ms.
    EXPECT_EQ(LiveThrottleCount(), 0);
    EXPECT_EQ(StatusText("44"), "");
    ExpectNothingHeldRunOrCounted({44});
    EXPECT_EQ(SimOpenHandleCount(), baselineHandles);
}

struct ChoiceCase {
    const char *name;
    const char *fineControl;     /* nullptr: absent */
    uint32_t reportOnlyType;     /* 0: absent */
    // Raw value bytes, so that a case can leave out the terminator or give a DWORD the wrong size.
    std::string reportOnlyData;
    const char *controller;
};

// The four bytes in the machine's own order, as a REG_DWORD is stored; the explicit length keeps
// the zero bytes.
std::string Dword(uint32_t value) { return std::string((const char *)&value, 4); }

std::string Qword(uint64_t value) { return std::string((const char *)&value, 8); }

TEST_F(ReportOnlyTest, ChosenByTheSwitchRuleWithAnyValueNotUnderstoodTakenAsOn)
{
    const ChoiceCase cases[] = {
        {"text 1", "1", OS_REG_SZ, std::string("1\0", 2), "report-only"},
        {"dword 1", "1", OS_REG_DWORD, Dword(1), "report-only"},
        {"TRUE", "1", OS_REG_SZ, std::string("TRUE\0", 5), "report-only"},
        {"yes", "1", OS_REG_SZ, std::string("yes\0", 4), "report-only"},
        {"text without its NUL", "1", OS_REG_SZ, "1", "report-only"},
        {"text 0", "1", OS_REG_SZ, std::string("0\0", 2), "fine"},
        {"off", "1", OS_REG_SZ, std::string("off\0", 4), "fine"},
        {"dword 0", "1", OS_REG_DWORD, Dword(0), "fine"},
        {"empty", "1", OS_REG_SZ, std::string("\0", 1), "fine"},
        {"absent", "1", 0, "", "fine"},
        /* Not understood: on, with a warning naming it. */
        {"text 2", "1", OS_REG_SZ, std::string("2\0", 2), "report-only"},
        {"dword 2", "1", OS_REG_DWORD, Dword(2), "report-only"},
        {"qword 1", "1", 11, Qword(1), "report-only"},
        {"dword of 2 bytes", "1", OS_REG_DWORD, std::string("\1\0", 2), "report-only"},
        /* The classic controller holds nothing either. */
        {"text 1, classic", nullptr, OS_REG_SZ, std::string("1\0", 2), "classic-report-only"},
        {"dword 1, FineControl 0", "0", OS_REG_DWORD, Dword(1), "classic-report-only"},
        {"text 0, classic", nullptr, OS_REG_SZ, std::string("0\0", 2), "classic"},
    };
    for (const ChoiceCase &c : cases) {
        SCOPED_TRACE(c.name);
        SimRegDeleteKey(PARAMETERS_KEY_PATH);
        SimRegCreateKey(PARAMETERS_KEY_PATH);
        if (c.fineControl)
            SetText(PARAMETERS_KEY_PATH, "FineControl", c.fineControl);
        if (c.reportOnlyType)
            SimRegSetValue(PARAMETERS_KEY_PATH, "ReportOnly", c.reportOnlyType, c.reportOnlyData);
        SimClearEvents();
        LoadSettings();
        if (ServiceSettings.ChosenController->serviceStarted)
            ServiceSettings.ChosenController->serviceStarted();
        EXPECT_STREQ(ServiceSettings.ChosenController->name, c.controller);
        std::string controller = c.controller;
        EXPECT_EQ(CountOfEvent(1870), controller == "report-only" ? 1u : 0u);
        EXPECT_EQ(CountOfEvent(1874), controller == "classic-report-only" ? 1u : 0u);
        bool understood = std::string(c.name).find_first_of("2q") == std::string::npos;
        EXPECT_EQ(CountOfEvent(1873), understood ? 0u : 1u);
    }
}

TEST_F(ReportOnlyTest, UnderTheClassicControllerNothingIsHeldRunOrCounted)
{
    SetText(PARAMETERS_KEY_PATH, "FineControl", "");
    SetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", "15");
    LoadSettings();
    ASSERT_STREQ(ServiceSettings.ChosenController->name, "classic-report-only");
    SimAddProcess(40, "app.exe", "alice", "DESK");
    SimAddThread(40, 44, 1000);
    OsSleep(1000);
    ASSERT_TRUE(DetectWithChosen({{ProcessEntry(40, "app.exe"), 5000u}}));
    SleepUntil(10000);
    ExpectNothingHeldRunOrCounted({44});
    EXPECT_EQ(LiveThrottleCount(), 0);
    EXPECT_TRUE(SortedStatusNames().empty());
}

TEST_F(ReportOnlyTest, WithoutItTheClassicControllerHoldsAsEver)
{
    SetText(PARAMETERS_KEY_PATH, "ReportOnly", "0");
    /* The empty text reads as absent. */
    SetText(PARAMETERS_KEY_PATH, "FineControl", "");
    SetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", "15");
    LoadSettings();
    ASSERT_STREQ(ServiceSettings.ChosenController->name, "classic");
    SimAddProcess(40, "app.exe", "alice", "DESK");
    SimAddThread(40, 44, 1000);
    OsSleep(1000);
    ASSERT_TRUE(Detect(40, "app.exe", 50));
    SleepUntil(10000);
    EXPECT_GT(SimCallCount(SIM_OP_SUSPEND_THREAD), 0u);
    EXPECT_LT(SimThreadCpuMs(44), 8000u);
    EXPECT_EQ(CommandLines().size(), 1u);
    uint32_t count = 0;
    EXPECT_TRUE(Statistic(COUNT_KEY_PATH, "app.exe", &count));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(StatusText("44").rfind("app.exe pid=40 ", 0), 0u) << StatusText("44");
}

} // namespace
