/*
 * The monitor thread: prepares itself once, then scans for ever. It is the
 * only thread that starts throttles, and it never looks at the stop flag.
 */
#include "config/config.h"
#include "monitor/monitor_internal.h"
#include "release/release.h"
#include "service/service.h"

uint32_t MonitorThreadEntry(void *unused)
{
    MonitorMain();
    for (;;)
        OsSleep(OS_INFINITE);
}

/* What the controller in use scans with: its sample table and its pass. */
struct ScanMode {
    bool (*allocateTable)(uint32_t maxProcesses);
    bool (*scan)(uint32_t periodMs);
};
static const ScanMode classicScan = {AllocateSampleTable, ScanProcesses};
static const ScanMode fineScan = {AllocateFineSampleTable, FineScanProcesses};

void MonitorMain(void)
{
    const ScanMode *mode = ServiceSettings.FineControl ? &fineScan : &classicScan;
    /* Without the privilege, processes that cannot be opened give no samples. */
    EnableDebugPrivilege();
    /* Before anything that can end this thread: what an earlier run left
     * held is resumed, and the warden runs, whatever the settings. */
    OpenLedgerAtStart();
    /* A missing table is not fatal here: every pass then reports its failure. */
    mode->allocateTable(ServiceSettings.MaxProcesses);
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
        if (!mode->scan(ServiceSettings.MainSampleTime))
            LogCatalogueEvent(EV_SCAN_ERROR);
        OsSleep(ServiceSettings.MainSampleTime / 10);
    }
}
