/*
 * What one scan pass costs per process on the simulated machine: processor
 * time of this program around ScanProcesses, and around fine control's
 * FineScanProcesses over the process list, over idle processes that are
 * all sampled and none passed to detection. Prints figures; judges nothing.
 * The virtual sleep between the walks costs no real time.
 */
#include "config/config.h"
#include "monitor/monitor_internal.h"
#include "platform/sim/sim.h"
#include "throttle/controller.h"

#include <chrono>
#include <cstdio>
#include <ctime>

/* Detection stands aside: the classic controller with a pass that finds nothing. */
static bool DetectNothing(const OverloadedProcess *processes, uint32_t count)
{
    return false;
}

/* CPU microseconds of one pass over an empty machine: the table's zeroing
 * and the service's own process, the cost that does not grow with the process count. */
static double fixedPassUs;

static void MeasurePasses(uint32_t processCount, int passes, bool fine)
{
    SimReset();
    /* A walk makes several calls per process without blocking once. */
    SimSetStepLimit(UINT64_MAX);
    WriteDefaultConfiguration();
    LoadSettings();
    static Controller detectingNothing = ControllerClassic;
    detectingNothing.detect = DetectNothing;
    ServiceSettings.ChosenController = &detectingNothing;
    LoadExclusions();
    bool (*scan)(uint32_t) = fine ? FineScanProcesses : ScanProcesses;
    if (fine)
        AllocateFineSampleTable(ServiceSettings.MaxProcesses);
    else
        AllocateSampleTable(ServiceSettings.MaxProcesses);
    for (uint32_t i = 0; i < processCount; i++) {
        uint32_t processId = 4000 + 8 * i;
        char image[32];
        snprintf(image, sizeof image, "idle%u.exe", i);
        SimAddProcess(processId, image, "alice", "DESK");
        SimAddThread(processId, processId + 4, 2); /* 0.2 % of a processor */
    }
    OsSleep(1000);

    scan(10000); /* warm-up */
    std::clock_t cpuStart = std::clock();
    auto wallStart = std::chrono::steady_clock::now();
    for (int i = 0; i < passes; i++)
        scan(10000);
    double cpuUs = 1e6 * (double)(std::clock() - cpuStart) / CLOCKS_PER_SEC / passes;
    double wallUs = std::chrono::duration<double, std::micro>(
                        std::chrono::steady_clock::now() - wallStart).count() / passes;

    if (processCount == 0) {
        fixedPassUs = cpuUs;
        printf("%6u processes  %10.1f us CPU per pass  (wall %10.1f us)\n", processCount,
               cpuUs, wallUs);
    } else {
        printf("%6u processes  %10.1f us CPU per pass  (wall %10.1f us)  "
               "%8.2f us CPU per process beyond the empty pass\n",
               processCount, cpuUs, wallUs, (cpuUs - fixedPassUs) / processCount);
    }
    ResetMonitorState();
    SimShutdown();
}

int main()
{
    printf("scan pass on the simulated machine, idle processes, table of %u entries\n",
           DEFAULT_SAMPLE_CAPACITY);
    MeasurePasses(0, 200, false);
    MeasurePasses(100, 50, false);
    MeasurePasses(1000, 10, false);
    printf("fine control's pass over the process list, the same processes\n");
    MeasurePasses(0, 200, true);
    MeasurePasses(100, 50, true);
    MeasurePasses(1000, 10, true);
    return 0;
}
