/*
 * Fine control's scan pass: on the walks of scan_pass.cpp, loads in
 * hundredths of a percent of the machine from raw readings stamped with the
 * precise clock, compared with thresholds at that resolution. The processes
 * above their thresholds are collected during the second walk and handed
 * together to one detection pass once the walk is done, so that their
 * threads share one measuring window.
 */
#include "config/config.h"
#include "monitor/monitor_internal.h"
#include "service/service.h"
#include "throttle/controller.h"

#include <cstring>

#define FIRST_OVERLOADED_CAPACITY 8u

/* The pass's state, outside the region so that its clean-up still finds
 * it after a fault. */
struct FineScanPass {
    ProcessWalks walks;         /* first: the visits are handed this */
    bool completed;
    bool dropped;               /* an overloaded process found no room */
    int32_t count;              /* valid entries at the table's front */
    CpuReading second;          /* the current process's second reading */
    OverloadedProcess *overloaded;
    uint32_t overloadedCount;
    uint32_t overloadedCapacity;
    SessionScan sessions;       /* the per-session sums, with session budgets */
};

static bool ReadProcess(uint32_t processId, CpuReading *reading)
{
    memset(reading, 0, sizeof *reading);
    reading->stampKind = StampKind::PreciseClock;
    return ReadCpuTimes(SampleKind::Process, processId, reading);
}

static void RecordFirstSample(ProcessWalks *walks)
{
    FineScanPass *pass = (FineScanPass *)walks;
    CpuReading reading;
    /* A process that used no time yet still has a sample: it is measured
     * over the period like any other. */
    if (!ReadProcess(walks->entry.th32ProcessID, &reading))
        return;
    FineProcessSample *slot = &Monitor.FineSampleTable[pass->count];
    slot->ProcessId = walks->entry.th32ProcessID;
    slot->cpu100ns = reading.kernel100ns + reading.user100ns;
    slot->clock100ns = reading.clock100ns;
    CountFirstSample(&pass->count, Monitor.FineSampleCapacity);
}

static const FineProcessSample *FindFineSample(uint32_t processId, int32_t count)
{
    for (int32_t i = 0; i < count; i++)
        if (Monitor.FineSampleTable[i].ProcessId == processId)
            return &Monitor.FineSampleTable[i];
    return nullptr;
}

static void KeepOverloaded(FineScanPass *pass, uint32_t thresholdHundredths)
{
    if (pass->overloadedCount == pass->overloadedCapacity) {
        uint32_t capacity = pass->overloadedCapacity ? 2 * pass->overloadedCapacity
                                                     : FIRST_OVERLOADED_CAPACITY;
        OverloadedProcess *grown = (OverloadedProcess *)OsAllocate(capacity * sizeof *grown);
        if (!grown) {
            /* Found again by a later pass; this one reports its failure. */
            pass->dropped = true;
            return;
        }
        if (pass->overloadedCount)
            memcpy(grown, pass->overloaded, pass->overloadedCount * sizeof *grown);
        OverloadedProcess *old = pass->overloaded;
        pass->overloaded = grown;
        pass->overloadedCapacity = capacity;
        OsFree(old);
    }
    OverloadedProcess *kept = &pass->overloaded[pass->overloadedCount++];
    kept->entry = pass->walks.entry;
    kept->thresholdHundredths = thresholdHundredths;
    kept->session = nullptr;
    kept->sessionOnly = false;
}

static void CheckProcess(ProcessWalks *walks)
{
    FineScanPass *pass = (FineScanPass *)walks;
    uint32_t processId = walks->entry.th32ProcessID;
    int32_t load = 0;
    if (ReadProcess(processId, &pass->second)) {
        const FineProcessSample *sample = FindFineSample(processId, pass->count);
        if (sample) {
            CpuReading first = {};
            first.kernel100ns = sample->cpu100ns;
            first.clock100ns = sample->clock100ns;
            load = EstimateLoadHundredths(&first, &pass->second);
        }
    }
    uint32_t threshold;
    GetApplicationThresholdHundredths(walks->entry.szExeFile, &threshold);
    bool overloaded = (int64_t)load > (int64_t)threshold;
    if (overloaded)
        KeepOverloaded(pass, threshold);
    NoteSessionProcess(&pass->sessions, &walks->entry, load, overloaded);
}

static void RunPass(void *context)
{
    FineScanPass *pass = (FineScanPass *)context;
    memset(Monitor.FineSampleTable, 0,
           (size_t)Monitor.FineSampleCapacity * sizeof(FineProcessSample));
    pass->count = 0;
    BeginSessionScan(&pass->sessions);
    if (!WalkBothSnapshots(&pass->walks))
        return;
    uint32_t handedCount = pass->overloadedCount;
    const OverloadedProcess *handed =
        HandOnWithSessions(&pass->sessions, pass->overloaded, &handedCount);
    if (handedCount)
        ServiceSettings.ChosenController->detect(handed, handedCount);
    pass->completed = !pass->dropped && !pass->sessions.dropped;
}

bool FineScanProcesses(uint32_t periodMs)
{
    FineScanPass pass;
    memset(&pass, 0, sizeof pass);
    pass.walks.periodMs = periodMs;
    pass.walks.visitFirst = RecordFirstSample;
    pass.walks.visitSecond = CheckProcess;
    int ran = RunScanPass(Monitor.FineSampleTable != nullptr, &pass.walks, RunPass);
    OsFree(pass.overloaded);
    EndSessionScan(&pass.sessions);
    return ran && pass.completed;
}
