#include "config/config.h"
#include "tests/native/sim_fixture.h"

namespace {

// Holds just the values that differ from report to report. ExpectReports checks exit code, service
// type and accepted controls by fixed rules, so the tables leave them out.
struct Report {
    uint32_t state;
    uint32_t checkPoint;
    uint32_t waitHint;
    uint64_t timeMs;
};

class LifecycleTest : public SimTest {
protected:
    void SetUp() override
    {
        // Tests that loop over cases call SetUp again for each one, so whatever a run needs
        // beforehand belongs here and must bear being done repeatedly.
        SimTest::SetUp();
        SimSetStartedAsService(true);
        SimRegCreateKey(SERVICE_KEY_PATH);
        SimRegCreateKey(EXCEPTIONS_KEY_PATH);
    }

    int RunService() { return SimRunProgram(ProgramMain, {}); }

    static void ExpectReports(const std::vector<Report> &expected)
    {
        std::vector<SimStatusReport> reports = SimStatusReports();
        // Checked before the loop, which indexes reports by the positions of expected. A failed
        // ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(reports.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            SCOPED_TRACE("report " + std::to_string(i));
            EXPECT_EQ(reports[i].state, expected[i].state);
            EXPECT_EQ(reports[i].checkPoint, expected[i].checkPoint);
            EXPECT_EQ(reports[i].waitHint, expected[i].waitHint);
            EXPECT_EQ(reports[i].timeMs, expected[i].timeMs);
            EXPECT_EQ(reports[i].exitCode, 0u);
            EXPECT_EQ(reports[i].serviceType, (uint32_t)OS_SERVICE_WIN32_OWN_PROCESS);
            // No control is accepted while the start is pending. Every other state, the stopped
            // one included, must carry the stop flag.
            EXPECT_EQ(reports[i].controlsAccepted,
                      reports[i].state == OS_SERVICE_START_PENDING ? 0u
                                                                   : (uint32_t)OS_SERVICE_ACCEPT_STOP);
        }
    }
};

const uint32_t START = OS_SERVICE_START_PENDING, RUNNING = OS_SERVICE_RUNNING,
               STOPPING = OS_SERVICE_STOP_PENDING, STOPPED = OS_SERVICE_STOPPED;

/* The reports of a service started at 0 and sent the stop control at 1500 ms. */
const std::vector<Report> stopAt1500 = {{START, 1, 3000, 0},
                                        {START, 2, 3000, 0},
                                        {START, 3, 3000, 0},
                                        {START, 4, 3000, 0},
                                        {RUNNING, 0, 0, 0},
                                        {STOPPING, 5, 3000, 1500},
                                        {STOPPING, 6, 3000, 1500},
                                        {STOPPED, 0, 0, 2500},
                                        {STOPPED, 0, 0, 2500}};

// The checkpoint counter runs on across the running report, which itself shows 0: the start uses 1
// to 4, the stop continues with 5 and 6. The stopped reports come at 2500, 1000 ms after the
// control, and the dispatcher returns at that same moment.
TEST_F(LifecycleTest, NormalRunReportsTheStartAndStopSequence)
{
    SimScheduleControl(1500, OS_SERVICE_CONTROL_STOP);
    // The program returns 1 here and also in FailedStartsEndStopped, so the value does not tell a
    // good run from a failed start.
    EXPECT_EQ(RunService(), 1);
    ExpectReports(stopAt1500);
    EXPECT_EQ(SimDispatcherReturnMs(), 2500u);
    ASSERT_EQ(SimEvents().size(), 1u);
    EXPECT_EQ(SimEvents()[0].id, 100u);
    EXPECT_EQ(SimEvents()[0].type, OS_EVENT_INFORMATION);
    EXPECT_EQ(SimEvents()[0].strings[0], "Loading Larkspire CPU");
    EXPECT_EQ(StopRequested.load(), 1u);
}

TEST_F(LifecycleTest, StartEventsFollowTheLoadingEventInTheirOrder)
{
    struct Case {
        const char *name;
        const char *fineControl, *reportOnly, *throttleEvents;
        std::vector<uint32_t> ids;
    } cases[] = {
        {"classic", nullptr, nullptr, nullptr, {100}},
        {"classic, ThrottleEvents 0", nullptr, nullptr, "0", {100}},
        {"classic, ThrottleEvents 1", nullptr, nullptr, "1", {100, 1800}},
        {"fine", "1", nullptr, nullptr, {100, 1800}},
        {"report-only", "1", "1", nullptr, {100, 1870, 1800}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimReset();
        ResetServiceHostState();
        SimSetStartedAsService(true);
        SimRegCreateKey(EXCEPTIONS_KEY_PATH);
        const std::pair<const char *, const char *> settings[] = {
            {"FineControl", c.fineControl},
            {"ReportOnly", c.reportOnly},
            {"ThrottleEvents", c.throttleEvents}};
        for (const auto &setting : settings)
            if (setting.second)
                SimRegSetValue(PARAMETERS_KEY_PATH, setting.first, OS_REG_SZ,
                               std::string(setting.second) + '\0');
        SimScheduleControl(1500, OS_SERVICE_CONTROL_STOP);
        RunService();
        std::vector<uint32_t> ids;
        for (const SimEventRecord &entry : SimEvents())
            ids.push_back(entry.id);
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(LifecycleTest, MonitorThreadIsStartedWithItsSmallStack)
{
    SimScheduleControl(1500, OS_SERVICE_CONTROL_STOP);
    RunService();
    std::vector<SimThreadInfo> threads = SimThreads();
    bool found = false;
    // The service's own main thread is passed over by name. What remains must have the 4096-byte
    // stack, and found keeps the test from passing when no such thread exists.
    for (const SimThreadInfo &thread : threads)
        if (thread.ownedByService && thread.name != "service") {
            EXPECT_EQ(thread.stackBytes, 4096u);
            found = true;
        }
    EXPECT_TRUE(found);
}

TEST_F(LifecycleTest, InterrogationDuringStartUsesUpOneCheckpoint)
{
    /* The settings load, between reports 3 and 4. */
    SimArmDelayIn(SimOnKey(PARAMETERS_KEY_PATH), SIM_OP_REG_OPEN_KEY, 1, 50);
    // Falls inside the 50 ms the key opening takes. The answer at 10 ms takes checkpoint 4 with a
    // wait hint of 0, so the last start report becomes 5 and the stop reports 6 and 7. The
    // interrogation at 500 ms finds the service running, reports checkpoint 0 and uses none up.
    SimScheduleControl(10, OS_SERVICE_CONTROL_INTERROGATE);
    SimScheduleControl(500, OS_SERVICE_CONTROL_INTERROGATE);
    SimScheduleControl(1500, OS_SERVICE_CONTROL_STOP);
    RunService();
    ExpectReports({{START, 1, 3000, 0},
                   {START, 2, 3000, 0},
                   {START, 3, 3000, 0},
                   {START, 4, 0, 10},
                   {START, 5, 3000, 50},
                   {RUNNING, 0, 0, 50},
                   {RUNNING, 0, 0, 500},
                   {STOPPING, 6, 3000, 1500},
                   {STOPPING, 7, 3000, 1500},
                   {STOPPED, 0, 0, 2500},
                   {STOPPED, 0, 0, 2500}});
}

TEST_F(LifecycleTest, UnknownControlReReportsTheCurrentState)
{
    SimScheduleControl(200, 128);
    SimScheduleControl(1500, OS_SERVICE_CONTROL_STOP);
    RunService();
    std::vector<SimStatusReport> reports = SimStatusReports();
    // The start makes five reports, at indexes 0 to 4, so the answer to the control is at index 5.
    // At least six must exist before it is read.
    ASSERT_GE(reports.size(), 6u);
    EXPECT_EQ(reports[5].state, RUNNING);
    EXPECT_EQ(reports[5].timeMs, 200u);
    EXPECT_EQ(reports[5].waitHint, 0u);
}

TEST_F(LifecycleTest, FailedStartsEndStopped)
{
    struct Case {
        const char *name;
        SimOp failing;
        std::vector<Report> reports;
        std::vector<uint32_t> eventIds;
    } cases[] = {
        {"stop event",
         SIM_OP_CREATE_EVENT,
         {{START, 1, 3000, 0}, {START, 2, 3000, 0}, {STOPPING, 3, 3000, 0}, {STOPPED, 0, 0, 0},
          {STOPPED, 0, 0, 0}},
         {}},
        {"monitor thread",
         SIM_OP_BEGIN_THREAD,
         {{START, 1, 3000, 0}, {START, 2, 3000, 0}, {START, 3, 3000, 0}, {START, 4, 3000, 0},
          {STOPPING, 5, 3000, 0}, {STOPPED, 0, 0, 0}, {STOPPED, 0, 0, 0}},
         {1201}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        SimArmFailureIn(SimInRole(SIM_ROLE_SERVICE), c.failing, 1, OS_ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(RunService(), 1);
        ExpectReports(c.reports);
        std::vector<uint32_t> ids;
        for (const SimEventRecord &entry : SimEvents())
            ids.push_back(entry.id);
        EXPECT_EQ(ids, c.eventIds);
        if (!c.eventIds.empty()) {
            EXPECT_EQ(SimEvents()[0].strings[0], "Failed to create Main Thread");
        }
        EXPECT_EQ(SimOpenHandleCount(), 0);
    }
}

TEST_F(LifecycleTest, FailedHandlerRegistrationReportsNothing)
{
    SimArmFailureIn(InTestThread(), SIM_OP_REGISTER_HANDLER, 1, OS_ERROR_ACCESS_DENIED);
    ServiceMain(0, nullptr);
    EXPECT_TRUE(SimStatusReports().empty());
    EXPECT_TRUE(SimEvents().empty());
}

struct StopFlagProbe {
    // Neither 0 nor 1, so a probe that never ran cannot pass for a flag that was read.
    uint32_t seenAt500Ms = 99;
};

static void ProbeStopFlag(void *probe)
{
    // By 500 ms the control at 10 ms and the 50 ms delay are both past. Had the service thread
    // cleared the flag after the stop arrived, 0 would be read here.
    OsSleep(500);
    ((StopFlagProbe *)probe)->seenAt500Ms = StopRequested.load();
}

TEST_F(LifecycleTest, StopArrivingRightAfterTheRunningReportIsKept)
{
    /* The running report is followed by event 100; a slow event log lets the
     * stop control arrive before the service thread gets any further. */
    SimArmDelayIn(SimInRole(SIM_ROLE_SERVICE), SIM_OP_REGISTER_EVENT_SOURCE, 1, 50);
    SimScheduleControl(10, OS_SERVICE_CONTROL_STOP);
    StopFlagProbe probe;
    SimSpawn("probe", ProbeStopFlag, &probe);
    RunService();
    EXPECT_EQ(probe.seenAt500Ms, 1u);
}

struct LiveThrottlePlan {
    uint32_t endAtMs;
};

static void EndThrottleLater(void *plan)
{
    OsSleep(((LiveThrottlePlan *)plan)->endAtMs);
    LowerLiveThrottles();
}

// While the throttle lives, a further pending report follows every 1000 ms, at 2500 and 3500, well
// within the 3000 ms wait hint. The throttle ends at 4200 and the stopped report carries that very
// time, so the wait does not last until the next full second.
TEST_F(LifecycleTest, StopWaitsForLiveThrottlesWithFurtherPendingReports)
{
    RaiseLiveThrottles();
    LiveThrottlePlan plan{4200};
    SimSpawn("throttle", EndThrottleLater, &plan);
    SimScheduleControl(1500, OS_SERVICE_CONTROL_STOP);
    RunService();
    ExpectReports({{START, 1, 3000, 0},
                   {START, 2, 3000, 0},
                   {START, 3, 3000, 0},
                   {START, 4, 3000, 0},
                   {RUNNING, 0, 0, 0},
                   {STOPPING, 5, 3000, 1500},
                   {STOPPING, 6, 3000, 1500},
                   {STOPPING, 7, 3000, 2500},
                   {STOPPING, 8, 3000, 3500},
                   {STOPPED, 0, 0, 4200},
                   {STOPPED, 0, 0, 4200}});
    EXPECT_EQ(LiveThrottleCount(), 0);
}

TEST_F(LifecycleTest, StopGivesUpOnAThrottleThatNeverEnds)
{
    RaiseLiveThrottles();
    SimScheduleControl(1500, OS_SERVICE_CONTROL_STOP);
    RunService();
    uint64_t stoppedMs = SimDispatcherReturnMs();
    EXPECT_EQ(stoppedMs, 1500u + 1000u + STOP_THROTTLE_WAIT_MS);
    // Limits the constant itself: with the fixed 1000 ms, STOP_THROTTLE_WAIT_MS has to stay below
    // 29000.
    EXPECT_LT(stoppedMs - 1500u, 30000u);
    // No thread lowers the count in this test, so the test evens out its own raise.
    LowerLiveThrottles();
}

// The test fills in the first two fields; the waiting thread writes the last two.
struct StopWaitProbe {
    uint32_t timeoutMs;
    bool failWait;
    bool stopped;
    uint64_t returnedMs;
};

static void WaitForStopFrom200Ms(void *context)
{
    StopWaitProbe *probe = (StopWaitProbe *)context;
    OsSleep(200);
    // Armed only now and only for this kind of thread, so that the first wait counted is the one
    // inside WaitForStopRequest and not one of the service's.
    if (probe->failWait)
        SimArmFailureIn(SimInRole(SIM_ROLE_OTHER), SIM_OP_WAIT, 1, OS_ERROR_INVALID_HANDLE);
    probe->stopped = WaitForStopRequest(probe->timeoutMs);
    probe->returnedMs = SimNowMs();
}

// All waits begin at 200 ms. With 5000 ms to go the stop ends one at 1550; with 1000 ms it runs
// out at 1200 and returns false. The failed wait sees the stop at 1600, 50 ms late, because it
// polls.
TEST_F(LifecycleTest, AWaitForTheStopEndsAtTheStopControl)
{
    const struct {
        const char *name;
        uint32_t timeoutMs;
        bool failWait;
        bool stopped;
        uint64_t returnedMs;
    } cases[] = {
        {"ended by the stop", 5000, false, true, 1550},
        {"over before the stop", 1000, false, false, 1200},
        /* A wait that fails must not shorten the pause: the flag is polled. */
        {"failed wait", 5000, true, true, 1600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        StopWaitProbe probe = {c.timeoutMs, c.failWait, false, 0};
        SimSpawn("waiter", WaitForStopFrom200Ms, &probe);
        SimScheduleControl(1550, OS_SERVICE_CONTROL_STOP);
        RunService();
        EXPECT_EQ(probe.stopped, c.stopped);
        EXPECT_EQ(probe.returnedMs, c.returnedMs);
        // The waiter holds the address of this iteration's probe, so the run is shut down before
        // probe goes out of scope.
        SimShutdown();
    }
}

struct StatusProbe {
    bool emptyVolatileKeyAt1000 = false;
};

/* Looks at the Status key while the service runs, then writes a value as a
 * live throttle would. */
static void ProbeStatusKey(void *probe)
{
    OsSleep(1000);
    ((StatusProbe *)probe)->emptyVolatileKeyAt1000 =
        SimRegKeyIsVolatile(STATUS_KEY_PATH) && SimRegValueNames(STATUS_KEY_PATH).empty() &&
        !SimRegKeyExists(STATUS_KEY_PATH "\\stray");
    // Written after the start has emptied the key, so its absence at the end shows that the stop
    // empties the key as well.
    SimRegSetText(STATUS_KEY_PATH, "44", "app.exe pid=40");
}

TEST_F(LifecycleTest, StatusKeyIsEmptiedAtTheStartAndBeforeTheStoppedReport)
{
    /* Left by a service that did not stop, in a key made by hand. */
    SimRegSetText(STATUS_KEY_PATH, "4242", "gone.exe pid=1");
    // Made by hand, the key is not volatile and has a subkey. Removing values would not be enough:
    // to look right at 1000 ms it must be deleted as a tree and created anew.
    SimRegCreateKey(STATUS_KEY_PATH "\\stray");
    StatusProbe probe;
    SimSpawn("probe", ProbeStatusKey, &probe);
    SimScheduleControl(1500, OS_SERVICE_CONTROL_STOP);
    RunService();
    EXPECT_TRUE(probe.emptyVolatileKeyAt1000);
    // The stop removes the values but leaves the key itself in place.
    EXPECT_TRUE(SimRegKeyExists(STATUS_KEY_PATH));
    EXPECT_TRUE(SimRegValueNames(STATUS_KEY_PATH).empty());
    EXPECT_EQ(SimEvents().size(), 1u);
    /* A reboot takes the key; the service's own key stays. */
    SimRegDropVolatileKeys();
    EXPECT_FALSE(SimRegKeyExists(STATUS_KEY_PATH));
    EXPECT_TRUE(SimRegKeyExists(EXCEPTIONS_KEY_PATH));
}

TEST_F(LifecycleTest, StatusKeyThatCannotBeHadChangesNothingElse)
{
    SimArmFailureIn(SimOnKey(STATUS_KEY_PATH), SIM_OP_REG_DELETE_KEY_TREE, 1, OS_ERROR_ACCESS_DENIED);
    SimArmFailureIn(SimOnKey(STATUS_KEY_PATH), SIM_OP_REG_CREATE_VOLATILE_KEY, 1, OS_ERROR_ACCESS_DENIED);
    SimScheduleControl(1500, OS_SERVICE_CONTROL_STOP);
    EXPECT_EQ(RunService(), 1);
    EXPECT_FALSE(SimRegKeyExists(STATUS_KEY_PATH));
    ExpectReports(stopAt1500);
    EXPECT_EQ(SimEvents().size(), 1u);
}

} // namespace
