/*
 * Prints how closely a throttle holds a runaway thread to its target on the
 * simulated machine, and how long a stop of the service takes to give
 * every held thread back. Virtual time throughout; nothing is asserted.
 */
#include "config/config.h"
#include "monitor/monitor.h"
#include "platform/sim/sim.h"
#include "service/service.h"
#include "tests/native/thread_roles.h"
#include "throttle/throttle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static void SetText(const char *path, const char *name, const std::string &text)
{
    SimRegSetValue(path, name, OS_REG_SZ, text + '\0');
}

static void SleepUntil(uint64_t atMs)
{
    if (SimNowMs() < atMs)
        OsSleep((uint32_t)(atMs - SimNowMs()));
}

static void FreshMachine(uint32_t processors)
{
    SimReset();
    NameThreadRoles();
    ResetServiceHostState();
    ResetMonitorState();
    SimSetProcessorCount(processors);
    WriteDefaultConfiguration();
}

static void EndMachine()
{
    StopRequested.store(1);
    for (int i = 0; i < 600 && LiveThrottleCount() > 0; i++)
        OsSleep(100);
    SimShutdown();
    ResetMonitorState();
}

/* ---- Steady state ---------------------------------------------------------- */

/* In the normal state every split adds up to 1000 ms in steps of 10, so a
 * control period lasts exactly 5000 ms from the launch on: windows of that
 * length are the controller's own periods. */
static const uint64_t periodMs = 5000;

static void SteadyState(uint32_t processors, uint32_t appThreshold)
{
    FreshMachine(processors);
    LoadSettings();
    LoadExclusions();
    ResolveOpenThread(true);
    SimAddProcess(40, "spin.exe", "alice", "DESK");
    SimAddThread(40, 44, 1000);
    OsSleep(1000);
    OverloadedProcess process{};
    process.entry.th32ProcessID = 40;
    strcpy(process.entry.szExeFile, "spin.exe");
    process.thresholdHundredths = appThreshold * 100u;
    DetectRunawayThreads(&process, 1);
    uint64_t launchMs = SimNowMs();

    const int periods = 400, settledFrom = 60;
    double target = appThreshold, sum = 0, sumError = 0, worst = 0;
    int firstWithinOne = -1;
    uint64_t cpuMs = SimThreadCpuMs(44);
    for (int period = 0; period < periods; period++) {
        SleepUntil(launchMs + (period + 1) * periodMs);
        uint64_t nowCpuMs = SimThreadCpuMs(44);
        double load = (double)(nowCpuMs - cpuMs) * 100.0 / (double)(periodMs * processors);
        cpuMs = nowCpuMs;
        if (firstWithinOne < 0 && std::fabs(load - target) <= 1.0)
            firstWithinOne = period + 1;
        if (period < settledFrom)
            continue;
        sum += load;
        sumError += std::fabs(load - target);
        worst = std::max(worst, std::fabs(load - target));
    }
    int counted = periods - settledFrom;
    printf("  %u processors, target %2u %%: free load %5.1f %%, settled mean %6.2f %%, "
           "mean |error| %5.2f, worst |error| %5.2f (periods %d-%d), within 1 point after %d "
           "periods\n",
           processors, appThreshold, 100.0 / processors, sum / counted, sumError / counted, worst,
           settledFrom + 1, periods, firstWithinOne);
    EndMachine();
}

/* ---- Stop ------------------------------------------------------------------- */

struct StopProbe {
    uint64_t stopMs;
    uint64_t releasedMs;
};

static void WatchTarget(void *argument)
{
    StopProbe *probe = (StopProbe *)argument;
    SleepUntil(probe->stopMs);
    while (SimThreadSuspendCount(44) != 0)
        OsSleep(1);
    probe->releasedMs = SimNowMs();
}

static void DelayFirstPeriodsEnd(void *)
{
    SimArmDelayIn(ThrottleControlOf(0), SIM_OP_GET_THREAD_TIMES, 1, 3000);
}

/* The whole service with its default sampling period: spin.exe is found at
 * 31000 and throttled from 33000; the monitor then sleeps from 34000 to
 * 64000, so every stop below meets it asleep. The escalated throttle pauses
 * 2735 ms per duty cycle from 41000 on; the stops are spread over one such
 * pause, the normal ones over two duty cycles. */
static void StopLatency(const char *name, bool escalate, uint64_t firstStopMs, uint64_t spanMs)
{
    const int runs = 50;
    std::vector<double> released, stopped;
    for (int run = 0; run < runs; run++) {
        FreshMachine(2);
        if (escalate) {
            SetText(APPLICATIONS_KEY_PATH, "spin.exe", "2");
            SimAt(34000, DelayFirstPeriodsEnd, nullptr);
        }
        SimAddProcess(40, "spin.exe", "alice", "DESK");
        SimAddThread(40, 44, 1000);
        SimSetStartedAsService(true);
        StopProbe probe = {firstStopMs + (uint64_t)run * spanMs / runs, 0};
        SimScheduleControl(probe.stopMs, OS_SERVICE_CONTROL_STOP);
        SimSpawn("probe", WatchTarget, &probe);
        SleepUntil(1000);
        SimRunProgram(ProgramMain, {});
        released.push_back((double)(probe.releasedMs - probe.stopMs));
        stopped.push_back((double)(SimDispatcherReturnMs() - probe.stopMs));
        EndMachine();
    }
    auto mean = [](const std::vector<double> &v) {
        double sum = 0;
        for (double x : v)
            sum += x;
        return sum / (double)v.size();
    };
    printf("  %-9s stop control to target running: mean %6.1f ms, worst %6.1f ms; "
           "to service stopped: mean %6.1f ms, worst %6.1f ms (%d stops over %llu ms)\n",
           name, mean(released), *std::max_element(released.begin(), released.end()),
           mean(stopped), *std::max_element(stopped.begin(), stopped.end()), runs,
           (unsigned long long)spanMs);
}

int main()
{
    printf("Throttled thread at full demand, load per control period (virtual time):\n");
    for (uint32_t processors : {2u, 4u})
        for (uint32_t threshold : {15u, 20u})
            SteadyState(processors, threshold);
    printf("Stop of the whole service with one throttle in flight:\n");
    StopLatency("normal", false, 40000, 1000);
    StopLatency("escalated", true, 43735, 2735);
    return 0;
}
