/*
 * The monitor thread: prepares itself once, then scans for ever. It is the
 * only thread that starts throttles, and it never looks at the stop flag.
 */
#include "config/config.h"
#include "monitor/monitor_internal.h"
#include "release/release.h"
#include "service/service.h"
#include "throttle/controller.h"

void (*MonitorPassEnded)(uint64_t passMs, uint64_t cpu100ns);

/* This thread's kernel and user time, 0 when it cannot be read. */
static uint64_t OwnCpuTime100ns(void)
{
    uint64_t creation, exit, kernel, user;
    if (!OsGetThreadTimes(OsGetCurrentThread(), &creation, &exit, &kernel, &user))
        return 0;
    return kernel + user;
}

uint32_t MonitorThreadEntry(void *unused)
{
    MonitorMain();
    for (;;)
        OsSleep(OS_INFINITE);
}

void MonitorMain(void)
{
    /* The controller in use scans with its own sample table and pass. */
    const Controller *controller = ServiceSettings.ChosenController;
    /* Without the privilege, processes that cannot be opened give no samples. */
    EnableDebugPrivilege();
    /* Before anything that can end this thread: what an earlier run left
     * held is resumed, and the warden runs, whatever the settings. */
    OpenLedgerAtStart();
    /* A missing table is not fatal here: every pass then reports its failure. */
    controller->allocateSampleTable(ServiceSettings.MaxProcesses);
    if (!LoadExclusions()) {
        LogCatalogueEvent(EV_NO_EXCEPTIONS);
        OsEndThread(0);
    }
    if (!ResolveOpenThread(true)) {
        LogCatalogueEvent(EV_KERNEL32_LOAD_ERROR);
        OsEndThread(0);
    }
    OsSetThreadPriority(OsGetCurrentThread(), OS_THREAD_PRIORITY_HIGHEST);

    for (;;) {
        KeepLedgerAndWarden();
        uint64_t startMs = OsGetTickCount64(), startCpu = OwnCpuTime100ns();
        if (!controller->scan(ServiceSettings.MainSampleTime))
            LogCatalogueEvent(EV_SCAN_ERROR);
        if (MonitorPassEnded) {
            uint64_t cpu = OwnCpuTime100ns();
            MonitorPassEnded(OsGetTickCount64() - startMs, cpu > startCpu ? cpu - startCpu : 0);
        }
        if (controller->pauseBetweenPasses)
            controller->pauseBetweenPasses(ServiceSettings.MainSampleTime / 10);
        else
            OsSleep(ServiceSettings.MainSampleTime / 10);
    }
}
