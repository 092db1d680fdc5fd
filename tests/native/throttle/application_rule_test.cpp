/* Fine control's application rule: which threads of an application over
 * its threshold are held, and at what target, from the busiest down with
 * every free thread counted at its demand. A scan pass finds the
 * applications, as the monitor does. */
#include "monitor/monitor_internal.h"
#include "tests/native/throttle/throttle_fixture.h"

#include <algorithm>

namespace {

struct ChoiceCase {
    const char *name;
    uint32_t processors;
    const char *threshold;               /* CPUThresholdPct */
    uint32_t applications;               /* alike, each with these threads */
    std::vector<uint32_t> demands;       /* permille of one processor */
    uint32_t held;                       /* the first of each application's threads */
    uint32_t targetHundredths;           /* each held thread's */
};

void PrintTo(const ChoiceCase &c, std::ostream *os) { *os << c.name; }

uint32_t ProcessOf(uint32_t application) { return 3000u + 100u * application; }

class ApplicationRuleTest : public ThrottleTest, public ::testing::WithParamInterface<ChoiceCase> {
protected:
    void Install() override
    {
        SetText(PARAMETERS_KEY_PATH, "FineControl", "1");
        SetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", GetParam().threshold);
    }

    void SetUp() override
    {
        SimTest::SetUp();
        const ChoiceCase &c = GetParam();
        StartMachine(c.processors);
        for (uint32_t a = 0; a < c.applications; a++) {
            SimAddProcess(ProcessOf(a), ("app" + std::to_string(a) + ".exe").c_str(), "alice",
                          "DESK");
            for (uint32_t t = 0; t < c.demands.size(); t++)
                SimAddThread(ProcessOf(a), ProcessOf(a) + 1 + t, c.demands[t]);
        }
        AllocateFineSampleTable(ServiceSettings.MaxProcesses);
        OsSleep(1000);
        ASSERT_TRUE(FineScanProcesses(10000));
    }
};

TEST_P(ApplicationRuleTest, HoldsTheBusiestUntilTheFreeDemandFitsAndSharesTheRest)
{
    const ChoiceCase &c = GetParam();
    std::vector<std::string> expected;
    std::vector<uint32_t> held;
    for (uint32_t a = 0; a < c.applications; a++)
        for (uint32_t t = 0; t < c.held; t++) {
            held.push_back(ProcessOf(a) + 1 + t);
            expected.push_back("CRID-" + std::to_string(held.back()));
        }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> markers = Markers();
    std::sort(markers.begin(), markers.end());
    EXPECT_EQ(markers, expected);
    EXPECT_TRUE(EventsWithId(1430).empty()) << "no floor, so nothing raised to it";

    const uint32_t settleMs = 60000, windowMs = 60000;
    OsSleep(settleMs);
    std::vector<uint64_t> before;
    for (uint32_t threadId : held)
        before.push_back(SimThreadCpuMs(threadId));
    OsSleep(windowMs);
    for (size_t i = 0; i < held.size(); i++) {
        double load = (double)(SimThreadCpuMs(held[i]) - before[i]) * 10000.0 /
                      ((double)windowMs * c.processors);
        EXPECT_NEAR(load, c.targetHundredths, c.targetHundredths * 0.05 + 0.5)
            << "thread " << held[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Choices, ApplicationRuleTest,
    ::testing::Values(
        /* Ten threads of 1.70 points, each under the old per-thread floor
         * of 2, on a machine with room: nine held leave one free at 1.70,
         * and the nine share the 1.30 left of 3. */
        ChoiceCase{"ManyThreadsUnderTheOldFloor", 4, "3", 1, std::vector<uint32_t>(10, 68), 9, 14},
        /* 25 points among three threads of 0.10 to 0.20: the busy one is
         * held at what they leave of 15, where the two under one step of
         * the readings (0.19) count as nothing. */
        ChoiceCase{"OneBusyThreadAmongIdleOnes", 4, "15", 1, {1000, 4, 4, 8}, 1, 1480},
        /* 10 and 6 points against 15: the busier is held at 9. */
        ChoiceCase{"JustOverItsThreshold", 4, "15", 1, {400, 240}, 1, 900},
        /* Six applications of ten threads fill four processors; each thread
         * got 1.68 points but wants a whole processor, so every one is held
         * and each application's ten share its 3. */
        ChoiceCase{"SaturatedMachine", 4, "3", 6, std::vector<uint32_t>(10, 67), 10, 30}),
    [](const ::testing::TestParamInfo<ChoiceCase> &info) { return std::string(info.param.name); });

} // namespace

namespace {

/* An Accounts entry of "exclude" leaves every process of the account
 * alone, by its application's threshold and by its session's budget. */
class AccountExclusionTest : public ThrottleTest {
protected:
    void Install() override
    {
        SetText(PARAMETERS_KEY_PATH, "FineControl", "1");
        SetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", "10");
        SetText(PARAMETERS_KEY_PATH, "SessionThresholdPct", "5");
        SetText(ACCOUNTS_KEY_PATH, "DESK\\alice", "Exclude");
    }
};

TEST_F(AccountExclusionTest, NoRuleHoldsAProcessOfAnExcludedAccount)
{
    StartMachine(4);
    /* Over its threshold (25 points), and in a session over its budget
     * with a second process under the threshold (9 points). */
    SimAddProcess(3000, "app.exe", "alice", "DESK");
    SimSetProcessSession(3000, 2);
    SimAddThread(3000, 3001, 1000);
    SimAddProcess(3100, "tool.exe", "alice", "DESK");
    SimSetProcessSession(3100, 2);
    SimAddThread(3100, 3101, 360);
    /* The same in bob's session: both rules hold. */
    SimAddProcess(3200, "app.exe", "bob", "DESK");
    SimSetProcessSession(3200, 3);
    SimAddThread(3200, 3201, 1000);
    SimAddProcess(3300, "tool.exe", "bob", "DESK");
    SimSetProcessSession(3300, 3);
    SimAddThread(3300, 3301, 360);
    AllocateFineSampleTable(ServiceSettings.MaxProcesses);
    OsSleep(1000);
    for (int pass = 0; pass < 3; pass++)
        ASSERT_TRUE(FineScanProcesses(10000));
    std::vector<std::string> markers = Markers();
    std::sort(markers.begin(), markers.end());
    EXPECT_EQ(markers, (std::vector<std::string>{"CRID-3201", "CRID-3301"}));
    EXPECT_EQ(SimThreadSuspendCount(3001), 0u);
    EXPECT_EQ(SimThreadSuspendCount(3101), 0u);
}

} // namespace

namespace {

bool scanning;

void ScanEveryTenSeconds(void *)
{
    OsSleep(1000 - (uint32_t)SimNowMs());
    while (scanning && !StopIsRequested()) {
        FineScanProcesses(10000);
        OsSleep(1000);
    }
}

std::string StatusOf(uint32_t threadId)
{
    std::string bytes;
    if (!SimRegGetValue(STATUS_KEY_PATH, std::to_string(threadId), nullptr, &bytes))
        return "";
    return bytes.c_str();
}

/* A changed Applications entry reaches the thread held under the old one
 * within a sampling period and a control period, with no release. */
class LiveEntryTest : public ThrottleTest {
protected:
    void Install() override
    {
        SetText(PARAMETERS_KEY_PATH, "FineControl", "1");
        SetText(APPLICATIONS_KEY_PATH, "app.exe", "20");
    }
};

TEST_F(LiveEntryTest, AChangedEntryMovesTheHeldThreadsTarget)
{
    StartMachine(4);
    ResetStatusKey();
    SimAddProcess(3000, "app.exe", "alice", "DESK");
    SimAddThread(3000, 3001, 1000);
    ASSERT_TRUE(AllocateFineSampleTable(ServiceSettings.MaxProcesses));
    scanning = true;
    SimSpawn("scans", ScanEveryTenSeconds, nullptr);
    SleepUntil(30000);
    ASSERT_NE(StatusOf(3001).find(" target=20.00% "), std::string::npos) << StatusOf(3001);

    SetText(APPLICATIONS_KEY_PATH, "app.exe", "5");
    /* The next pass may have begun its walk just before: a whole one, its
     * window and a control period. */
    SleepUntil(30000 + 10000 + 1000 + 2000 + 2000);
    EXPECT_NE(StatusOf(3001).find(" target=5.00% "), std::string::npos) << StatusOf(3001);
    uint64_t before = SimThreadCpuMs(3001);
    SleepUntil(85000);
    double load = (double)(SimThreadCpuMs(3001) - before) * 10000.0 / (40000.0 * 4);
    EXPECT_NEAR(load, 500.0, 25.0);
    EXPECT_TRUE(EventsWithId(1811).empty()) << "never released";
    uint32_t count = 0;
    EXPECT_TRUE(Statistic(COUNT_KEY_PATH, "app.exe", &count));
    EXPECT_EQ(count, 1u);
    scanning = false;
    ReleaseThrottles();
}

} // namespace

namespace {

TEST_F(LiveEntryTest, AThreadWhoseAccountBecomesExcludedIsLetGoAtOnce)
{
    StartMachine(4);
    SimAddProcess(3000, "app.exe", "alice", "DESK");
    SimAddThread(3000, 3001, 1000);
    ASSERT_TRUE(AllocateFineSampleTable(ServiceSettings.MaxProcesses));
    scanning = true;
    SimSpawn("scans", ScanEveryTenSeconds, nullptr);
    SleepUntil(30000);
    ASSERT_FALSE(Markers().empty());

    SetText(ACCOUNTS_KEY_PATH, "alice", "exclude");
    /* The next pass's walk, then at most a duty cycle. */
    SleepUntil(30000 + 10000 + 1000 + 1000);
    EXPECT_TRUE(Markers().empty());
    EXPECT_EQ(SimThreadSuspendCount(3001), 0u);
    std::vector<SimEventRecord> ended = EventsWithId(1811);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ShownEventText(ended[0]).find(" reason=excluded "), std::string::npos)
        << ShownEventText(ended[0]);
    /* Nor held again, by detection or by a watch. */
    uint64_t before = SimThreadCpuMs(3001);
    SleepUntil(100000);
    EXPECT_EQ(SimThreadCpuMs(3001) - before, 100000u - 42000u);
    EXPECT_TRUE(Markers().empty());
    scanning = false;
    ReleaseThrottles();
}

} // namespace
