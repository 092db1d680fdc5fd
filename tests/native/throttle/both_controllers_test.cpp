/* The cases both controllers go through alike, one table each with the
 * controller as a column: the thread thresholds of detection, the exits of
 * a throttle with their clean-up, and a launch after a stop request. */
#include "tests/native/throttle/throttle_fixture.h"

#include <algorithm>

namespace {

const uint32_t launchMs = 3000; /* one second of history, then two of measurement */

void RaiseStop(void *) { StopRequested.store(1); }
void EndTarget(void *threadId) { SimEndThread((uint32_t)(uintptr_t)threadId); }

/* A machine whose settings select the named controller ("classic" or
 * "fine"), with the commands "notify" and "release". */
class BothControllersTest : public ThrottleTest {
protected:
    const char *controller = "classic";
    const char *maxPauseMs = nullptr; /* MaxPauseMs, where a case sets it */

    void Install() override
    {
        SetText(PARAMETERS_KEY_PATH, "ThreadOverloadActionStart", "notify");
        SetText(PARAMETERS_KEY_PATH, "ThreadOverloadActionStop", "release");
        if (IsFine()) {
            SetText(PARAMETERS_KEY_PATH, "FineControl", "1");
            SetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", "3");
            if (maxPauseMs)
                SetText(PARAMETERS_KEY_PATH, "MaxPauseMs", maxPauseMs);
        }
    }

    bool IsFine() const { return std::string(controller) == "fine"; }

    void Use(const char *name, const char *maxPause = nullptr)
    {
        controller = name;
        maxPauseMs = maxPause;
        RestartMachine(2);
        ASSERT_STREQ(ServiceSettings.ChosenController->name, name);
    }

    /* A process of one thread at full demand, throttled at launchMs with
     * the given application threshold by the classic walk. */
    static void LaunchAt3000(uint32_t appThreshold)
    {
        SimAddProcess(40, "app.exe", "alice", "DESK");
        SimAddThread(40, 44, 1000);
        OsSleep(1000);
        ASSERT_TRUE(Detect(40, "app.exe", appThreshold));
        ASSERT_EQ(SimNowMs(), launchMs);
    }

    static bool HasMarker(uint32_t threadId)
    {
        std::vector<std::string> markers = Markers();
        return std::find(markers.begin(), markers.end(), "CRID-" + std::to_string(threadId)) !=
               markers.end();
    }

};

/* ---- Thread thresholds ------------------------------------------------------ */

struct ThresholdCase {
    const char *controller;
    int liveThrottles;
    std::vector<uint32_t> demands;     /* permille of the one processor, threads 44, 48, ... */
    std::vector<uint32_t> throttled;
    size_t lowThresholdEvents;         /* one per thread judged */
};

void PrintTo(const ThresholdCase &c, std::ostream *os)
{
    *os << c.controller << ", " << c.liveThrottles << " live";
}

class ThreadThresholdTest : public BothControllersTest,
                            public ::testing::WithParamInterface<ThresholdCase> {};

/* The base threshold of 15 divided by the live throttles: 15 for 0 and 1,
 * 3 (classic, whole percent) or 3.75 (fine) for 4, and 2 (raised, with
 * event 1430 for every thread judged) for 8. A thread at the threshold
 * stays, one above it is throttled. */
TEST_P(ThreadThresholdTest, ThrottlesOnlyAThreadAboveTheBaseDividedByTheCount)
{
    const ThresholdCase &c = GetParam();
    controller = c.controller;
    RestartMachine(2);
    /* One processor, so that a thread's demand in permille is ten times its load. */
    UseProcessors(1);
    Configure("CPUThresholdPct", "15");
    ASSERT_STREQ(ServiceSettings.ChosenController->name, c.controller);
    for (int i = 0; i < c.liveThrottles; i++)
        IncrementThrottleCount(40);
    SimAddProcess(40, "app.exe", "alice", "DESK");
    std::vector<uint32_t> threadIds;
    for (uint32_t demand : c.demands) {
        threadIds.push_back(44 + 4 * (uint32_t)threadIds.size());
        SimAddThread(40, threadIds.back(), demand);
    }
    /* The threads need some CPU time behind them before a first sample counts. */
    OsSleep(1000);

    OverloadedProcess process = {ProcessEntry(40, "app.exe"), 1500};
    EXPECT_TRUE(ServiceSettings.ChosenController->detect(&process, 1));

    std::vector<std::string> expected;
    for (uint32_t throttledId : c.throttled)
        expected.push_back("CRID-" + std::to_string(throttledId));
    EXPECT_EQ(Markers(), expected);
    for (uint32_t threadId : threadIds) {
        bool throttled = std::find(c.throttled.begin(), c.throttled.end(), threadId) != c.throttled.end();
        EXPECT_EQ(HasMarker(threadId), throttled) << "thread " << threadId;
    }
    EXPECT_EQ(GetThrottleCount(40), c.liveThrottles + (int)c.throttled.size());
    uint32_t count = 0;
    EXPECT_EQ(Statistic(COUNT_KEY_PATH, "app.exe", &count), !c.throttled.empty());
    EXPECT_EQ(count, (uint32_t)c.throttled.size());
    std::vector<SimEventRecord> low = EventsWithId(1430);
    ASSERT_EQ(low.size(), c.lowThresholdEvents);
    for (const SimEventRecord &entry : low) {
        EXPECT_EQ(entry.type, OS_EVENT_ERROR);
        EXPECT_EQ(entry.strings[0], "Active Threshold set to low for app.exe");
    }
}

INSTANTIATE_TEST_SUITE_P(
    LiveThrottles, ThreadThresholdTest,
    ::testing::Values(ThresholdCase{"classic", 0, {150, 160}, {48}, 0},
                      ThresholdCase{"classic", 1, {150, 160}, {48}, 0},
                      ThresholdCase{"classic", 4, {30, 40}, {48}, 0},
                      ThresholdCase{"classic", 8, {20, 30}, {48}, 2},
                      ThresholdCase{"fine", 0, {150, 151}, {48}, 0},
                      ThresholdCase{"fine", 1, {150, 160}, {48}, 0},
                      /* 3.8 is above 3.75, where the classic walk measures a whole 3. */
                      ThresholdCase{"fine", 4, {37, 38}, {48}, 0},
                      ThresholdCase{"fine", 8, {20, 30}, {48}, 2}),
    [](const ::testing::TestParamInfo<ThresholdCase> &info) {
        return std::string(info.param.controller) + "Count" + std::to_string(info.param.liveThrottles);
    });

/* ---- Exits ------------------------------------------------------------------ */

struct ExitCase {
    const char *controller;
    const char *name;
    uint32_t appThreshold;
    void (*arrange)();
    std::vector<uint32_t> events;
    bool suspendsTarget;
    bool targetEnds;
    uint32_t stopCommandMs;     /* after the launch */
};

void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.controller << " " << c.name; }

class ThrottleExitTest : public BothControllersTest,
                         public ::testing::WithParamInterface<ExitCase> {};

/* Every exit gives back what the throttle holds, runs the stop command and
 * counts the throttle, whichever the controller. */
TEST_P(ThrottleExitTest, EndsWithTheFullCleanUp)
{
    const ExitCase &c = GetParam();
    Use(c.controller);
    c.arrange();
    LaunchAt3000(c.appThreshold);
    ASSERT_TRUE(WaitForThrottlesToEnd(60000));

    std::vector<SimStartedProcess> stops = StopCommands();
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].timeMs - launchMs, c.stopCommandMs);
    /* The throttle takes its tick at launch and again right before the command. */
    ExpectFullCleanUp((uint32_t)((stops[0].timeMs - launchMs) / 1000));
    EXPECT_EQ(CommandLines().front(), "notify app.exe 50% PID=40 TID=44 alice");
    EXPECT_EQ(EventIds(), c.events);
    EXPECT_EQ(EventsWithId(1310).size(), (size_t)std::count(c.events.begin(), c.events.end(), 1310u));
    EXPECT_EQ(SimCallCount(SIM_OP_SUSPEND_THREAD) > 0, c.suspendsTarget);
    if (!c.targetEnds) {
        EXPECT_EQ(SimThreadSuspendCount(44), 0u);
    }
}

/* Aimed at the throttle of 44: its query open, then the opening of its
 * control handle and the samples through it. Classic: threshold 15 of
 * 2 processors, 850 ms suspended and 150 running per duty cycle. Fine:
 * threshold 10, a share of 20%, cycles of 80 ms suspended and 20 running. */
INSTANTIATE_TEST_SUITE_P(
    Exits, ThrottleExitTest,
    ::testing::Values(
        ExitCase{"classic", "MarkerMissing", 15,
                 [] { SimArmFailureIn(InTestThread(), SIM_OP_ADD_ATOM, 1, OS_ERROR_NOT_ENOUGH_MEMORY); }, {}, false, false, 0},
        ExitCase{"classic", "QueryOpenFailed", 15,
                 [] { SimArmFailureIn(SimInThrottleOf(44), SIM_OP_OPEN_THREAD, SIM_EVERY_CALL, OS_ERROR_ACCESS_DENIED); }, {1340},
                 false, false, 0},
        ExitCase{"classic", "ThreadMissing", 15,
                 [] { SimArmFailureIn(ThrottleControlOf(44), SIM_OP_OPEN_THREAD, 1, OS_ERROR_INVALID_PARAMETER); }, {},
                 false, false, 0},
        ExitCase{"classic", "FirstSampleEmpty", 15,
                 [] { SimArmFailureIn(ThrottleControlOf(44), SIM_OP_GET_THREAD_TIMES, 1, OS_ERROR_ACCESS_DENIED); }, {},
                 false, false, 0},
        ExitCase{"classic", "SuspendFailed", 15,
                 [] { SimArmFailureIn(SimInThrottleOf(44), SIM_OP_SUSPEND_THREAD, 3, OS_ERROR_ACCESS_DENIED); }, {}, true, false, 1000},
        /* The target is resumed once more on the way out. */
        ExitCase{"classic", "ResumeFailed", 15,
                 [] { SimArmFailureIn(SimInThrottleOf(44), SIM_OP_RESUME_THREAD, 2, OS_ERROR_ACCESS_DENIED); }, {}, true, false, 925},
        ExitCase{"classic", "StopRequested", 15, [] { SimAt(launchMs + 7200, RaiseStop, nullptr); }, {},
                 true, false, 7295},
        ExitCase{"classic", "LastSampleEmpty", 15,
                 [] { SimArmFailureIn(ThrottleControlOf(44), SIM_OP_GET_THREAD_TIMES, 2, OS_ERROR_ACCESS_DENIED); }, {},
                 true, false, 5000},
        ExitCase{"classic", "CalmAtOnce", 99, [] {}, {}, false, false, 0},
        /* Between a suspend and its resume: the target is resumed on the way out. */
        ExitCase{"classic", "Fault", 15, [] { SimArmFaultIn(SimInThrottleOf(44), SIM_OP_RESUME_THREAD, 1); }, {1310}, true, false, 425},
        ExitCase{"classic", "TargetEnds", 15,
                 [] { SimAt(launchMs + 7200, EndTarget, (void *)(uintptr_t)44); }, {}, true, true, 7405},
        /* Under fine control every throttle that reached its loop writes its
         * begin and end events. */
        ExitCase{"fine", "FirstSampleEmpty", 10,
                 [] { SimArmFailureIn(ThrottleControlOf(44), SIM_OP_GET_THREAD_TIMES, 1, OS_ERROR_ACCESS_DENIED); }, {1810, 1811},
                 false, false, 0},
        ExitCase{"fine", "SuspendFailed", 10,
                 [] { SimArmFailureIn(SimInThrottleOf(44), SIM_OP_SUSPEND_THREAD, 3, OS_ERROR_ACCESS_DENIED); }, {1810, 1811}, true, false, 200},
        ExitCase{"fine", "ResumeFailed", 10,
                 [] { SimArmFailureIn(SimInThrottleOf(44), SIM_OP_RESUME_THREAD, 2, OS_ERROR_ACCESS_DENIED); }, {1810, 1811}, true, false, 180},
        ExitCase{"fine", "LastSampleEmpty", 10,
                 [] { SimArmFailureIn(ThrottleControlOf(44), SIM_OP_GET_THREAD_TIMES, 2, OS_ERROR_ACCESS_DENIED); }, {1810, 1811},
                 true, false, 2000},
        /* Not above its target at detection: one period running free, then calm. */
        ExitCase{"fine", "CalmAfterAFreePeriod", 99, [] {}, {1810, 1811}, false, false, 2000},
        /* Between a suspend and its resume: resumed on the way out. */
        ExitCase{"fine", "Fault", 10, [] { SimArmFaultIn(SimInThrottleOf(44), SIM_OP_RESUME_THREAD, 1); }, {1810, 1310, 1811}, true, false, 80}),
    [](const ::testing::TestParamInfo<ExitCase> &info) {
        return std::string(info.param.controller) + info.param.name;
    });

/* ---- Stops ------------------------------------------------------------------ */

/* A stop during a suspend pause ends it at the next 100 ms slice, or at
 * its own end when that comes first; the target runs again at once and
 * the throttle ends after what is left of the run pause. */
TEST_F(BothControllersTest, AStopEndsASuspendPauseEarlyThenResumesAndRunsOut)
{
    const struct {
        const char *controller;
        const char *name;
        uint32_t appThreshold;
        uint64_t heldUpUntilMs; /* a starved reading first: longer pauses; 0 for none */
        uint64_t stopMs;
        uint64_t resumedMs;     /* the pause's end, or the next slice boundary */
        uint64_t finishedMs;    /* after the run pause */
        const char *maxPauseMs; /* fine: MaxPauseMs, null for the default */
    } cases[] = {
        /* 850 ms suspended, 150 running: pauses of 425 and 75 ms. */
        {"classic", "normal", 15, 0, launchMs + 250, launchMs + 300, launchMs + 375, nullptr},
        /* Threshold 2 starts at 980 ms suspended, 20 running; a first
         * period whose last sample is held up 3 s measures 31 against a
         * target of 2, which escalates the split to 5470 ms suspended and
         * no run pause: from 11000 on each duty cycle is a pause of 2735 ms. */
        {"classic", "escalated", 2, 11050, 12050, 12100, 12100, nullptr},
        /* Cycles of 80 ms suspended: the pause runs out, then no run pause. */
        {"fine", "normal", 10, 0, launchMs + 130, launchMs + 180, launchMs + 180, nullptr},
        /* Share 4%: the last reading of the first period, held up from
         * 5000 to 8000, counts 3 s of free run against 80 ms run, and the
         * next cycles are 1 ms runs between pauses of 961 ms (MaxPauseMs
         * allows up to 1000), which a stop ends at the next 100 ms slice. */
        {"fine", "lengthened", 2, 8020, 8450, 8500, 8500, "1000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.controller) + " " + c.name);
        Use(c.controller, c.maxPauseMs);
        LaunchAt3000(c.appThreshold);
        if (c.heldUpUntilMs) {
            DelayNextThreadTimes(3000);
            SleepUntil(c.heldUpUntilMs);
            ASSERT_EQ(SimThreadSuspendCount(44), 1u);
        }
        SimAt(c.stopMs, RaiseStop, nullptr);
        SleepUntil(c.resumedMs - 1);
        EXPECT_EQ(SimThreadSuspendCount(44), 1u);
        SleepUntil(c.resumedMs);
        OsSleep(0);
        EXPECT_EQ(SimThreadSuspendCount(44), 0u);
        ASSERT_TRUE(WaitForThrottlesToEnd(1000));
        std::vector<SimStartedProcess> stops = StopCommands();
        ASSERT_EQ(stops.size(), 1u);
        EXPECT_EQ(stops[0].timeMs, c.finishedMs);
        EXPECT_TRUE(Markers().empty());
        EXPECT_TRUE(CountVariables(SimEnvironment()).empty());
        EXPECT_EQ(LiveThrottleCount(), 0);
        EXPECT_EQ(SimOpenHandleCount(), baselineHandles);
    }
}

TEST_F(BothControllersTest, AThrottleLaunchedAfterAStopRequestNeverSuspends)
{
    const struct {
        const char *controller;
        uint32_t appThreshold;
    } cases[] = {{"classic", 15}, {"fine", 10}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.controller);
        Use(c.controller);
        StopRequested.store(1);
        LaunchAt3000(c.appThreshold);
        ASSERT_TRUE(WaitForThrottlesToEnd(1000));

        EXPECT_EQ(SimCallCount(SIM_OP_SUSPEND_THREAD), 0u);
        EXPECT_EQ(StopCommands().size(), 1u);
        EXPECT_EQ(SimThreadSuspendCount(44), 0u);
        EXPECT_TRUE(Markers().empty());
        EXPECT_TRUE(CountVariables(SimEnvironment()).empty());
        EXPECT_EQ(LiveThrottleCount(), 0);
        EXPECT_EQ(SimOpenHandleCount(), baselineHandles);
    }
}

} // namespace
