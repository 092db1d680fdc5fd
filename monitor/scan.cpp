/*
 * One scan pass: two process snapshots one sampling period apart, a load
 * for every process that is not excluded, and detection for each process
 * above its application threshold. The walks themselves are shared with
 * fine control's pass (fine_scan.cpp).
 */
#include "config/config.h"
#include "monitor/monitor_internal.h"
#include "release/release.h"
#include "service/service.h"

#include <cstring>

/* Everything the pass's clean-up needs lives here rather than in the
 * region's frame, which a fault on Windows abandons. */
struct ScanPass {
    ProcessWalks walks;         /* first: the visits are handed this */
    bool completed;             /* both snapshots taken and walked */
    int32_t count;              /* valid entries at the table's front */
    ProcessSample second;       /* the current process's second sample */
};

static void CloseSnapshot(ProcessWalks *walks)
{
    OsCloseHandle(walks->snapshot);
    /* Marked only once closed: a close that faults is retried by the clean-up. */
    walks->snapshot = OS_INVALID_HANDLE;
}

static void Walk(ProcessWalks *walks, void (*visit)(ProcessWalks *walks))
{
    for (int more = OsProcess32First(walks->snapshot, &walks->entry); more;
         more = OsProcess32Next(walks->snapshot, &walks->entry)) {
        /* Excluded processes are never opened, nor is our warden. */
        if (IsExcluded(walks->entry.szExeFile) || IsWardenProcess(walks->entry.th32ProcessID))
            continue;
        visit(walks);
    }
}

bool WalkBothSnapshots(ProcessWalks *walks)
{
    walks->snapshot = OsCreateToolhelp32Snapshot(OS_TH32CS_SNAPPROCESS, 0);
    if (walks->snapshot == OS_INVALID_HANDLE)
        return false;
    Walk(walks, walks->visitFirst);
    CloseSnapshot(walks);

    OsSleep(walks->periodMs);

    walks->snapshot = OsCreateToolhelp32Snapshot(OS_TH32CS_SNAPPROCESS, 0);
    if (walks->snapshot == OS_INVALID_HANDLE)
        return false;
    Walk(walks, walks->visitSecond);
    CloseSnapshot(walks);
    return true;
}

static void CloseLeftSnapshot(ProcessWalks *walks)
{
    if (walks->snapshot != OS_INVALID_HANDLE)
        OsCloseHandle(walks->snapshot);
}

void CountFirstSample(int32_t *count, uint32_t capacity)
{
    (*count)++;
    if ((uint32_t)*count == capacity) {
        LogCatalogueEvent(EV_PROCESS_OVERFLOW);
        /* The last entry is overwritten from now on, and never searched. */
        *count = (int32_t)capacity - 1;
    }
}

static void RecordFirstSample(ProcessWalks *walks)
{
    ScanPass *pass = (ScanPass *)walks;
    ProcessSample *slot = &Monitor.ProcessSampleTable[pass->count];
    slot->ProcessId = walks->entry.th32ProcessID;
    slot->CpuTimeMs = SampleCpuTime(SampleKind::Process, walks->entry.th32ProcessID, &slot->Stamp);
    /* A zero sample is no sample: its slot goes to the next process. */
    if (slot->CpuTimeMs == 0)
        return;
    CountFirstSample(&pass->count, Monitor.ProcessSampleCapacity);
}

static void CheckProcess(ProcessWalks *walks)
{
    ScanPass *pass = (ScanPass *)walks;
    /* Each process is measured over its own interval, from its own first
     * sample to its second; one without a first sample keeps load 0. */
    int32_t load = 0;
    uint32_t processId = walks->entry.th32ProcessID;
    pass->second.ProcessId = processId;
    pass->second.CpuTimeMs = SampleCpuTime(SampleKind::Process, processId, &pass->second.Stamp);
    if (pass->second.CpuTimeMs != 0) {
        int32_t i = FindSample(processId, pass->count, Monitor.ProcessSampleTable);
        if (i >= 0) {
            const ProcessSample &first = Monitor.ProcessSampleTable[i];
            load = EstimateLoad(pass->second.Stamp - first.Stamp, first.CpuTimeMs,
                                pass->second.CpuTimeMs);
        }
    }
    uint32_t threshold;
    GetApplicationThreshold(walks->entry.szExeFile, &threshold);
    if ((int64_t)load > (int64_t)threshold)
        DetectRunawayThreads(&walks->entry, threshold);
}

static void RunPass(void *context)
{
    ScanPass *pass = (ScanPass *)context;
    memset(Monitor.ProcessSampleTable, 0,
           (size_t)Monitor.ProcessSampleCapacity * sizeof(ProcessSample));
    pass->count = 0;
    pass->completed = WalkBothSnapshots(&pass->walks);
}

int RunScanPass(bool haveTable, ProcessWalks *walks, OsRegion region)
{
    /* Without a table the pass fails at its first step, as the zeroing of a
     * missing table would fault. */
    if (!haveTable) {
        LogCatalogueEvent(EV_PROCESS_LIST_EXCEPTION);
        return 0;
    }
    walks->snapshot = OS_INVALID_HANDLE;
    int ran = OsRunGuarded(region, walks);
    CloseLeftSnapshot(walks);
    if (!ran)
        LogCatalogueEvent(EV_PROCESS_LIST_EXCEPTION);
    return ran;
}

bool ScanProcesses(uint32_t periodMs)
{
    ScanPass pass;
    memset(&pass, 0, sizeof pass);
    pass.walks.periodMs = periodMs;
    pass.walks.visitFirst = RecordFirstSample;
    pass.walks.visitSecond = CheckProcess;
    return RunScanPass(Monitor.ProcessSampleTable != nullptr, &pass.walks, RunPass) && pass.completed;
}
