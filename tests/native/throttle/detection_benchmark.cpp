/*
 * Prints, on the simulated machine, how long after a scan pass begins the
 * runaway thread of each of three overloaded applications is launched,
 * against the number of threads that have run before it, for both
 * controllers. Virtual time; nothing is asserted.
 */
#include "config/config.h"
#include "monitor/monitor_internal.h"
#include "platform/sim/sim.h"
#include "service/service.h"
#include "throttle/throttle.h"

#include <cstdio>
#include <string>
#include <vector>

static const uint32_t periodMs = 10000;

static void GoIdle(void *threads)
{
    for (uint32_t threadId : *(std::vector<uint32_t> *)threads)
        SimSetThreadDemand(threadId, 0);
}

/* The time from the pass's start to the last launch, in seconds. */
static double LastLaunchSeconds(bool fine, uint32_t threadsThatRan)
{
    SimReset();
    ResetServiceHostState();
    ResetMonitorState();
    SimSetProcessorCount(4);
    WriteDefaultConfiguration();
    SimRegSetValue(PARAMETERS_KEY_PATH, "FineControl", OS_REG_SZ, fine ? std::string("1\0", 2) : "0");
    LoadSettings();
    LoadExclusions();
    ResolveOpenThread(true);
    std::vector<uint32_t> ran;
    for (uint32_t processId : {4000u, 5000u, 6000u}) {
        SimAddProcess(processId, "app" + std::to_string(processId) + ".exe", "alice", "DESK");
        for (uint32_t i = 1; i <= threadsThatRan; i++) {
            SimAddThread(processId, processId + i, 1000);
            ran.push_back(processId + i);
        }
        SimAddThread(processId, processId + threadsThatRan + 1, 1000);
    }
    SimAt(500, GoIdle, &ran);
    OsSleep(1000);
    if (fine) {
        AllocateFineSampleTable(ServiceSettings.MaxProcesses);
        FineScanProcesses(periodMs);
    } else {
        AllocateSampleTable(ServiceSettings.MaxProcesses);
        ScanProcesses(periodMs);
    }
    uint64_t lastMs = 0;
    for (const SimThreadInfo &thread : SimThreads())
        if (thread.ownedByService && thread.name != "main" && thread.createdMs > lastMs)
            lastMs = thread.createdMs;
    StopRequested.store(1);
    for (int i = 0; i < 600 && LiveThrottleCount() > 0; i++)
        OsSleep(100);
    SimShutdown();
    ResetMonitorState();
    return (double)(lastMs - 1000) / 1000.0;
}

int main()
{
    printf("Detection, simulation: three overloaded applications in one pass, each with its runaway\n");
    printf("thread after N threads that have run; sampling period 10 s; seconds from the pass's start\n");
    printf("to the last of the three launches:\n");
    printf("  %-18s %-14s %s\n", "threads that ran", "classic walk", "fine control");
    for (uint32_t count : {1u, 40u, 200u})
        printf("  %-18u %-14.1f %.1f\n", count, LastLaunchSeconds(false, count),
               LastLaunchSeconds(true, count));
    return 0;
}
