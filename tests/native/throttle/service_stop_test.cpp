#include "tests/native/throttle/throttle_fixture.h"

namespace {

/* The whole service on a machine with one spinning thread and an idle one
 * in spin.exe. With a sampling period of 10 s and the service started at
 * 1000, the monitor walks at 1000 and 11000, measures the spinner from
 * 11000 to 13000 and launches its throttle at 13000; its next pass sleeps
 * from 14000 to 24000, and the stop arrives in that sleep. */
class ServiceStopTest : public ThrottleTest {
protected:
    void Install() override
    {
        SetText(PARAMETERS_KEY_PATH, "MainSampleTime", "10");
        SetText(PARAMETERS_KEY_PATH, "ThreadOverloadActionStop", "release");
    }

    static void AddSpinner()
    {
        SimAddProcess(40, "spin.exe", "alice", "DESK");
        SimAddThread(40, 44, 1000);
        SimAddThread(40, 48, 0);
    }

    static int RunServiceFrom1000()
    {
        SimSetStartedAsService(true);
        SleepUntil(1000);
        return SimRunProgram(ProgramMain, {});
    }
};

/* Holds up the throttle's first last-sample, the next thread-times read
 * after 14000, which escalates it from 21000 on (see the controller's
 * tests): pauses of 2735 ms without run pauses. */
void DelayFirstPeriodsEnd(void *)
{
    SimArmDelayIn(ThrottleControlOf(0), SIM_OP_GET_THREAD_TIMES, 1, 3000);
}

uint32_t suspendedAtStop, suspendedSoonAfterStop;
void ProbeTarget(void *) { suspendedAtStop = SimThreadSuspendCount(44); }
void ProbeTargetSoonAfter(void *) { suspendedSoonAfterStop = SimThreadSuspendCount(44); }

TEST_F(ServiceStopTest, StopReturnsOnlyOnceEveryTargetRunsAgain)
{
    const struct {
        const char *name;
        const char *appThreshold; /* the Applications entry, or none */
        uint64_t stopMs;
        bool escalate;
    } cases[] = {
        /* In the pause that runs from 20000 to 20425. */
        {"normal", nullptr, 20100, false},
        {"normal, between two looks at the flag", nullptr, 20150, false},
        /* In the middle of the pause that runs from 26470 to 29205. */
        {"escalated", "2", 28000, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RestartMachine(2);
        if (c.appThreshold)
            SetText(APPLICATIONS_KEY_PATH, "spin.exe", c.appThreshold);
        AddSpinner();
        if (c.escalate)
            SimAt(14000, DelayFirstPeriodsEnd, nullptr);
        SimScheduleControl(c.stopMs, OS_SERVICE_CONTROL_STOP);
        suspendedAtStop = 0;
        SimAt(c.stopMs, ProbeTarget, nullptr);
        suspendedSoonAfterStop = 99;
        SimAt(c.stopMs + 20, ProbeTargetSoonAfter, nullptr);

        EXPECT_EQ(RunServiceFrom1000(), 1);

        EXPECT_EQ(SimThreadSuspendCount(44), 0u);
        EXPECT_EQ(SimThreadSuspendCount(48), 0u);
        EXPECT_EQ(LiveThrottleCount(), 0);
        EXPECT_TRUE(Markers().empty());
        std::vector<SimStartedProcess> started = SimStartedProcesses();
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].commandLine.rfind("release spin.exe 50% PID=40 TID=44 alice Time=", 0),
                  0u);
        /* The throttle held its target when the stop came, and let go at the
         * stop (without a run pause, at the same virtual instant) and ended
         * within a run pause, before the service reported itself stopped. */
        EXPECT_EQ(suspendedAtStop, 1u);
        EXPECT_EQ(suspendedSoonAfterStop, 0u) << "the target runs again within 20 ms of the stop";
        /* A run pause follows the release in the normal state; the
         * escalated state has none, so the throttle ends at the stop. */
        if (c.escalate)
            EXPECT_EQ(started[0].timeMs, c.stopMs);
        else
            EXPECT_GT(started[0].timeMs, c.stopMs);
        EXPECT_LE(started[0].timeMs, c.stopMs + 100 + 500);
        std::vector<SimStatusReport> reports = SimStatusReports();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().state, (uint32_t)OS_SERVICE_STOPPED);
        EXPECT_GE(reports.back().timeMs, started[0].timeMs);
        EXPECT_LE(SimDispatcherReturnMs(), c.stopMs + 1000 + 1000);
    }
}

} // namespace
