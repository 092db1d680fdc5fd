/* Fine control's pauses under MaxPauseMs: the fit of a planned cycle to
 * the cap, and held threads whose targets need runs of microseconds. */
#include "tests/native/throttle/throttle_fixture.h"
#include "throttle/hold.h"

#include <cmath>

namespace {

const uint64_t oneMs = 10000; /* 100-ns units */

TEST(CycleFitTest, PausesStayWithinTheCapAndRunsKeepTheProportion)
{
    const struct {
        const char *name;
        uint64_t pause, run, cap, shortest; /* 100-ns units */
        uint64_t fitPause, fitRun;
        bool belowFloor;
    } cases[] = {
        {"within the cap: as planned", 80 * oneMs, 20 * oneMs, 100 * oneMs, 500, 80 * oneMs,
         20 * oneMs, false},
        {"a 10-s cycle of 1 ms runs: 10 us runs", 9999 * oneMs, 1 * oneMs, 100 * oneMs, 0,
         100 * oneMs, 100, false},
        {"a cap of 10 ms halves a 50% cycle", 50 * oneMs, 50 * oneMs, 10 * oneMs, 0, 10 * oneMs,
         10 * oneMs, false},
        {"no run planned: the shortest", 100 * oneMs, 0, 100 * oneMs, 500, 100 * oneMs, 500,
         false},
        {"a run under the shortest: the pause grows in proportion", 10 * oneMs, 100, 100 * oneMs,
         500, 50 * oneMs, 500, false},
        {"...up to the cap: the floor", 9999 * oneMs, 1 * oneMs, 100 * oneMs, 500, 100 * oneMs,
         500, true},
        {"a longer cap reaches under that floor", 9999 * oneMs, 1 * oneMs, 1000 * oneMs, 500,
         1000 * oneMs, 1000, false},
    };
    for (const auto &c : cases) {
        CycleFit fit = FitCycleToCap(c.pause, c.run, c.cap, c.shortest);
        EXPECT_EQ(fit.pause100ns, c.fitPause) << c.name;
        EXPECT_EQ(fit.run100ns, c.fitRun) << c.name;
        EXPECT_EQ(fit.belowFloor, c.belowFloor) << c.name;
    }
    EXPECT_EQ(FloorShareMillionths(0, 100 * oneMs), 0u);
    EXPECT_EQ(FloorShareMillionths(500, 100 * oneMs - 500), 500u);
}

class ShortPauseTest : public ThrottleTest {
protected:
    const char *maxPauseMs = nullptr;

    void Install() override
    {
        SetText(PARAMETERS_KEY_PATH, "FineControl", "1");
        SetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", "3");
        if (maxPauseMs)
            SetText(PARAMETERS_KEY_PATH, "MaxPauseMs", maxPauseMs);
    }

    /* A busy thread of app.exe held from 3000 ms with the application's
     * threshold in hundredths. */
    static void LaunchAt3000(uint32_t thresholdHundredths)
    {
        SimAddProcess(40, "app.exe", "alice", "DESK");
        SimAddThread(40, 44, 1000);
        OsSleep(1000);
        OverloadedProcess process = {ProcessEntry(40, "app.exe"), thresholdHundredths};
        ASSERT_TRUE(DetectRunawayThreads(&process, 1));
    }

    static std::string StatusValue()
    {
        std::string bytes;
        if (!SimRegGetValue(STATUS_KEY_PATH, "44", nullptr, &bytes))
            return "";
        return bytes.c_str();
    }
};

/* Held for a minute on 2 processors with Wine's 10-ms CPU steps: no pause
 * beyond the cap, the target met over the last 40 s (or the floor, where
 * the shortest run allows no less), and never let go as calm though most
 * periods read no CPU time at all. */
TEST_F(ShortPauseTest, TinyTargetsAreMetWithShortRunsBetweenCappedPauses)
{
    const struct {
        const char *name;
        const char *maxPauseMs;
        uint32_t thresholdHundredths;
        uint32_t callCost100ns;      /* each suspension's and resumption's */
        uint64_t longestPause100ns;  /* the cap */
        double heldHundredths;       /* what the thread uses */
        const char *floor;           /* 1891's floor and shortest run, or null */
    } cases[] = {
        {"0.1 point: runs of 200 us", nullptr, 10, 0, 100 * oneMs, 10.0, nullptr},
        {"1 point under a 10-ms cap", "10", 100, 0, 10 * oneMs, 100.0, nullptr},
        /* No run is shorter than the least wait of 100 us: 0.1% of a
         * processor between pauses of 100 ms. */
        {"0.01 point: the floor of the least wait", nullptr, 1, 0, 100 * oneMs, 5.0,
         "floor=0.05% shortest run=100 us"},
        {"0.01 point under a 1-s cap", "1000", 1, 0, 1000 * oneMs, 1.0, nullptr},
        /* Calls of 25 us each add 50 us to the shortest run. */
        {"0.01 point: the calls' floor", nullptr, 1, 250, 100 * oneMs, 7.5,
         "floor=0.07% shortest run=150 us"},
        {"longer pauses reach under that floor", "1000", 1, 250, 1000 * oneMs, 1.0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        maxPauseMs = c.maxPauseMs;
        RestartMachine(2);
        ResetStatusKey();
        SimSetCpuTimeQuantum(100000);
        SimSetThreadCallCost(c.callCost100ns);
        LaunchAt3000(c.thresholdHundredths);
        SleepUntil(23000);
        uint64_t before = SimThreadCpuNs(44);
        SleepUntil(63000);
        double held = (SimThreadCpuNs(44) - before) / 1e6 * 100.0 * 100.0 / (40000.0 * 2);
        EXPECT_NEAR(held, c.heldHundredths, 0.1 * c.heldHundredths);
        /* The cap, and the millisecond a stop's slice may add to a pause. */
        EXPECT_LE(SimThreadLongestSuspension100ns(44), c.longestPause100ns + oneMs);
        EXPECT_EQ(LiveThrottleCount(), 1);
        std::vector<SimEventRecord> floors = EventsWithId(1891);
        if (c.floor) {
            ASSERT_EQ(floors.size(), 1u);
            std::string shownFloor = ShownEventText(floors[0]);
            EXPECT_NE(shownFloor.find(std::string(c.floor) + " pause=100 ms"), std::string::npos)
                << shownFloor;
            std::string shown(c.floor, strchr(c.floor, ' '));
            EXPECT_NE(StatusValue().find(" " + shown + " controller="), std::string::npos)
                << StatusValue();
        } else {
            EXPECT_TRUE(floors.empty());
            EXPECT_EQ(StatusValue().find("floor="), std::string::npos) << StatusValue();
        }
    }
}

} // namespace
