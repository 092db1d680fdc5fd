/* The manual's thresholds for large hosts (docs/controllers.md), on 4, 15, 64 and 128 processors:
 * CPUThresholdPct 3.13 (every application held to two processors on 64)
 * and report.exe's entry 1.17 (75% of one processor on 64). */
#include "monitor/monitor_internal.h"
#include "tests/native/throttle/throttle_fixture.h"

namespace {

const uint32_t reportProcess = 7000, reportThread = 7001;
const uint32_t appProcess = 8000;

struct LargeHostCase {
    uint32_t processors;
    uint32_t appThreads;           /* busy threads of app.exe, enough to pass 3.13 */
    bool reportThrottled;          /* one busy thread is above 1.17 */
    uint32_t appTargetHundredths;  /* 3.13 shared among app.exe's throttles */
    size_t lowThresholdEvents;
};

void PrintTo(const LargeHostCase &c, std::ostream *os) { *os << c.processors << " processors"; }

class LargeHostTest : public ThrottleTest, public ::testing::WithParamInterface<LargeHostCase> {
protected:
    void Install() override
    {
        SetText(PARAMETERS_KEY_PATH, "FineControl", "1");
        SetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", "3.13");
        SetText(APPLICATIONS_KEY_PATH, "report.exe", "1.17");
    }

    void SetUp() override
    {
        SimTest::SetUp();
        StartMachine(GetParam().processors);
        SimAddProcess(reportProcess, "report.exe", "alice", "DESK");
        SimAddThread(reportProcess, reportThread, 1000);
        SimAddProcess(appProcess, "app.exe", "bob", "DESK");
        for (uint32_t i = 1; i <= GetParam().appThreads; i++)
            SimAddThread(appProcess, appProcess + i, 1000);
        AllocateFineSampleTable(ServiceSettings.MaxProcesses);
        OsSleep(1000);
        ASSERT_TRUE(FineScanProcesses(10000));
    }

    /* A thread's load over the window, in hundredths of the machine. */
    static double HeldLoad(uint32_t threadId, uint64_t cpuBeforeMs, uint32_t windowMs)
    {
        return (double)(SimThreadCpuMs(threadId) - cpuBeforeMs) * 10000.0 /
               ((double)windowMs * GetParam().processors);
    }
};

TEST_P(LargeHostTest, ABusyThreadOfAnApplicationOverItsThresholdIsFound)
{
    const LargeHostCase &c = GetParam();
    std::vector<std::string> expected;
    if (c.reportThrottled)
        expected.push_back("CRID-" + std::to_string(reportThread));
    for (uint32_t i = 1; i <= c.appThreads; i++)
        expected.push_back("CRID-" + std::to_string(appProcess + i));
    EXPECT_EQ(Markers(), expected);
    EXPECT_EQ(EventsWithId(1430).size(), c.lowThresholdEvents);
    EXPECT_EQ(EventIds().size(), c.lowThresholdEvents) << "no other event";
}

/* Holding at the fine targets is the fine control loop's work. */
TEST_P(LargeHostTest, EachThrottledThreadIsHeldWithinFivePercentOfItsTarget)
{
    const LargeHostCase &c = GetParam();
    const uint32_t settleMs = 300000, windowMs = 100000;
    OsSleep(settleMs);
    std::vector<uint32_t> threads;
    if (c.reportThrottled)
        threads.push_back(reportThread);
    for (uint32_t i = 1; i <= c.appThreads; i++)
        threads.push_back(appProcess + i);
    std::vector<uint64_t> before;
    for (uint32_t threadId : threads)
        before.push_back(SimThreadCpuMs(threadId));
    OsSleep(windowMs);

    for (size_t i = 0; i < threads.size(); i++) {
        double target = threads[i] == reportThread ? 117.0 : (double)c.appTargetHundredths;
        double held = HeldLoad(threads[i], before[i], windowMs);
        EXPECT_NEAR(held, target, target * 0.05) << "thread " << threads[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Processors, LargeHostTest,
    ::testing::Values(
        /* One processor is 25 points: both applications are over their
         * thresholds with one busy thread, held to 1.17 and 3.13. */
        LargeHostCase{4, 1, true, 313, 0},
        /* One processor is 6.67 points: the same. */
        LargeHostCase{15, 1, true, 313, 0},
        /* 1.56 points: report.exe's thread is above the 1.40 cap and held
         * to 1.17; app.exe's three share 3.13, 1.04 each; the third is
         * judged against 3.13 / 2, raised to 2 (event 1430), then capped. */
        LargeHostCase{64, 3, true, 104, 1},
        /* 0.78 points: one thread never passes report.exe's 1.17; five of
         * app.exe's pass 3.13 together, each above the 0.70 cap. */
        LargeHostCase{128, 5, false, 62, 3}),
    [](const ::testing::TestParamInfo<LargeHostCase> &info) {
        return std::to_string(info.param.processors) + "Processors";
    });

} // namespace
