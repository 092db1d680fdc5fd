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
    uint32_t appHeld;              /* the first of them, as few as bring app.exe to 3.13 */
    uint32_t appTargetHundredths;  /* what the free ones leave of 3.13, shared */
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
        /* Past 64, processors come in groups of 64, and GetSystemInfo
         * counts only the service's own group. */
        if (GetParam().processors > 64) {
            SimSetProcessorCounts(64, GetParam().processors);
            LoadSettings();
            ASSERT_EQ(ServiceSettings.ProcessorCount, GetParam().processors);
        }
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
    for (uint32_t i = 1; i <= c.appHeld; i++)
        expected.push_back("CRID-" + std::to_string(appProcess + i));
    EXPECT_EQ(Markers(), expected);
    EXPECT_EQ(EventIds().size(), 0u) << "no event";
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
    for (uint32_t i = 1; i <= c.appHeld; i++)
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
        LargeHostCase{4, 1, true, 1, 313},
        /* One processor is 6.67 points: the same. */
        LargeHostCase{15, 1, true, 1, 313},
        /* 1.56 points: report.exe's thread is held to 1.17; of app.exe's
         * three (4.69), two left free use 3.12 of 3.13: the third is held
         * at the least target, 0.01. */
        LargeHostCase{64, 3, true, 1, 1},
        /* 0.78 points: one thread never passes report.exe's 1.17; five of
         * app.exe's make 3.90, and one held leaves four free at 3.12: it
         * is held at the least target, 0.01. */
        LargeHostCase{128, 5, false, 1, 1}),
    [](const ::testing::TestParamInfo<LargeHostCase> &info) {
        return std::to_string(info.param.processors) + "Processors";
    });

} // namespace
