/*
 * One scan pass: two process snapshots one sampling period apart, a load
 * for every process that is not excluded, and detection for each process
 * above its application threshold.
 */
#include "config/config.h"
#include "monitor/monitor_internal.h"
#include "service/service.h"

#include <cstring>

/* Everything the pass's clean-up needs lives here rather than in the
 * region's frame, which a fault on Windows abandons. */
struct ScanPass {
    uint32_t periodMs;
    OsHandle snapshot;          /* the one open now, or OS_INVALID_HANDLE */
    bool completed;             /* both snapshots taken and walked */
    int32_t count;              /* valid entries at the table's front */
    OsProcessEntry entry;       /* filled by both walks in turn */
    ProcessSample second;       /* the current process's second sample */
};

static void CloseSnapshot(ScanPass *pass)
{
    OsCloseHandle(pass->snapshot);
    /* Marked only once closed: a close that faults is retried by the clean-up. */
    pass->snapshot = OS_INVALID_HANDLE;
}

static void RecordFirstSample(ScanPass *pass)
{
    ProcessSample *slot = &Monitor.ProcessSampleTable[pass->count];
    slot->ProcessId = pass->entry.th32ProcessID;
    slot->CpuTimeMs = SampleCpuTime(SampleKind::Process, pass->entry.th32ProcessID, &slot->Stamp);
    /* A zero sample is no sample: its slot goes to the next process. */
    if (slot->CpuTimeMs == 0)
        return;
    pass->count++;
    if ((uint32_t)pass->count == Monitor.ProcessSampleCapacity) {
        LogCatalogueEvent(EV_PROCESS_OVERFLOW);
        /* The last entry is overwritten from now on, and never searched. */
        pass->count = (int32_t)Monitor.ProcessSampleCapacity - 1;
    }
}

static void FirstWalk(ScanPass *pass)
{
    for (int more = OsProcess32First(pass->snapshot, &pass->entry); more;
         more = OsProcess32Next(pass->snapshot, &pass->entry)) {
        /* Excluded processes are never opened, nor is our warden. */
        if (IsExcluded(pass->entry.szExeFile) || IsWardenProcess(pass->entry.th32ProcessID))
            continue;
        RecordFirstSample(pass);
    }
}

static void CheckProcess(ScanPass *pass)
{
    /* Each process is measured over its own interval, from its own first
     * sample to its second; one without a first sample keeps load 0. */
    int32_t load = 0;
    uint32_t processId = pass->entry.th32ProcessID;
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
    GetApplicationThreshold(pass->entry.szExeFile, &threshold);
    if ((int64_t)load > (int64_t)threshold)
        DetectRunawayThreads(&pass->entry, threshold);
}

static void SecondWalk(ScanPass *pass)
{
    for (int more = OsProcess32First(pass->snapshot, &pass->entry); more;
         more = OsProcess32Next(pass->snapshot, &pass->entry)) {
        if (IsExcluded(pass->entry.szExeFile) || IsWardenProcess(pass->entry.th32ProcessID))
            continue;
        CheckProcess(pass);
    }
}

static void RunPass(void *context)
{
    ScanPass *pass = (ScanPass *)context;
    memset(Monitor.ProcessSampleTable, 0,
           (size_t)Monitor.ProcessSampleCapacity * sizeof(ProcessSample));
    pass->count = 0;

    pass->snapshot = OsCreateToolhelp32Snapshot(OS_TH32CS_SNAPPROCESS, 0);
    if (pass->snapshot == OS_INVALID_HANDLE)
        return;
    FirstWalk(pass);
    CloseSnapshot(pass);

    OsSleep(pass->periodMs);

    pass->snapshot = OsCreateToolhelp32Snapshot(OS_TH32CS_SNAPPROCESS, 0);
    if (pass->snapshot == OS_INVALID_HANDLE)
        return;
    SecondWalk(pass);
    CloseSnapshot(pass);
    pass->completed = true;
}

bool ScanProcesses(uint32_t periodMs)
{
    /* Without a table the pass fails at its first step, as the zeroing of a
     * missing table would fault. */
    if (!Monitor.ProcessSampleTable) {
        LogCatalogueEvent(EV_PROCESS_LIST_EXCEPTION);
        return false;
    }
    ScanPass pass;
    memset(&pass, 0, sizeof pass);
    pass.periodMs = periodMs;
    pass.snapshot = OS_INVALID_HANDLE;

    int ran = OsRunGuarded(RunPass, &pass);
    if (pass.snapshot != OS_INVALID_HANDLE)
        OsCloseHandle(pass.snapshot);
    if (!ran) {
        LogCatalogueEvent(EV_PROCESS_LIST_EXCEPTION);
        return false;
    }
    return pass.completed;
}
