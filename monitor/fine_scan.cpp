/*
 * Fine control's scan pass: on the walks of scan_pass.cpp, loads in
 * hundredths of a percent of the machine from raw readings stamped with the
 * precise clock, compared with thresholds at that resolution. Each walk is
 * one query of the system's process list (process_query_scan.cpp); only a
 * pass that cannot have the list walks the snapshots and reads each
 * process on its own. The processes above their thresholds are collected
 * during the walk that compares (the second, or a kept list's next) and
 * handed together to one detection pass once the walk is done, so that
 * their threads share one measuring window.
 *
 * One query per pass: each list's samples are kept for the next pass,
 * which waits its period, queries once and compares with them. Its loads
 * are then taken over the clock's span between the two lists: the period,
 * the last pass's detection window and the monitor's pause between passes
 * (a tenth of the period). A process that appeared since the kept list has
 * no sample in it and waits for the next pass; the quick looks within the
 * period (quick_look.cpp) judge it meanwhile. Only the first pass after the monitor starts, or
 * after a pass that walked no list (the query failed, or the snapshots
 * were walked instead), takes a list of its own and waits the period.
 */
#include "base/base.h"
#include "config/config.h"
#include "monitor/monitor_internal.h"
#include "monitor/process_query.h"
#include "monitor/quick_look.h"
#include "service/service.h"
#include "throttle/busy_gate.h"
#include "throttle/controller.h"
#include "throttle/throttle.h"

#include <cstring>

#define FIRST_OVERLOADED_CAPACITY 8u

/* The pass's state, outside the region so that its clean-up still finds
 * it after a fault. */
struct FineScanPass {
    ProcessWalks walks;         /* first: the visits are handed this */
    ProcessQuery query;         /* the process list, when the pass walks it */
    bool completed;
    bool dropped;               /* an overloaded process found no room */
    bool freshPair;             /* this pass takes both lists itself */
    bool listWalked;            /* the pass's list, not the snapshots */
    FineProcessSample *previous; /* the samples the loads are taken from */
    int32_t count;              /* valid entries at previous's front */
    int32_t searchFrom;         /* where the next search in previous begins */
    FineProcessSample *current; /* this pass's list, kept for the next pass */
    int32_t currentCount;
    CpuReading second;          /* the current process's second reading */
    OverloadedProcess *overloaded;
    uint32_t overloadedCount;
    uint32_t overloadedCapacity;
    SessionScan sessions;       /* the per-session sums, with session budgets */
    bool applicationsCopied;
    ApplicationEntries applications; /* the Applications key, copied once a pass */
    uint64_t monitoredLoadHundredths; /* every process's load of the pass, summed */
    bool accountsChecked;       /* anyAccountExcluded read for this pass */
    bool anyAccountExcluded;
};

static bool ReadProcess(FineScanPass *pass, uint32_t processId, CpuReading *reading)
{
    memset(reading, 0, sizeof *reading);
    reading->stampKind = StampKind::PreciseClock;
    if (pass->query.walking) {
        TakeQueriedReading(&pass->query, reading);
        return true;
    }
    return ReadCpuTimes(SampleKind::Process, processId, reading);
}

static void StoreSample(const FineScanPass *pass, const CpuReading *reading, FineProcessSample *slot)
{
    slot->ProcessId = pass->walks.entry.th32ProcessID;
    slot->sessionId = QueriedSessionId(&pass->query);
    slot->cpu100ns = reading->kernel100ns + reading->user100ns;
    slot->clock100ns = reading->clock100ns;
    slot->creation100ns = reading->creation100ns;
}

static void RecordFirstSample(ProcessWalks *walks)
{
    FineScanPass *pass = (FineScanPass *)walks;
    CpuReading reading;
    /* A process that used no time yet still has a sample: it is measured
     * over the period like any other. */
    if (!ReadProcess(pass, walks->entry.th32ProcessID, &reading))
        return;
    StoreSample(pass, &reading, &pass->previous[pass->count]);
    CountFirstSample(&pass->count, Monitor.FineSampleCapacity);
}

/* The second list's sample, kept for the next pass by the same overflow
 * rule; a pass that took the first list too has reported a full table
 * already. */
static void KeepListedSample(FineScanPass *pass)
{
    StoreSample(pass, &pass->second, &pass->current[pass->currentCount]);
    if (!pass->freshPair) {
        CountFirstSample(&pass->currentCount, Monitor.FineSampleCapacity);
        return;
    }
    if ((uint32_t)++pass->currentCount == Monitor.FineSampleCapacity)
        pass->currentCount = (int32_t)Monitor.FineSampleCapacity - 1;
}

/* The list comes in much the same order at every pass, so the search
 * begins after the last sample found: a walk over n processes then costs
 * about n comparisons, not n * n / 2. */
static const FineProcessSample *FindFineSample(FineScanPass *pass, uint32_t processId)
{
    for (int32_t step = 0; step < pass->count; step++) {
        int32_t i = (pass->searchFrom + step) % pass->count;
        const FineProcessSample *sample = &pass->previous[i];
        if (sample->ProcessId != processId)
            continue;
        pass->searchFrom = (i + 1) % pass->count;
        /* A process id used again since the sample names another process. */
        return sample->creation100ns == pass->second.creation100ns ? sample : nullptr;
    }
    return nullptr;
}

static void KeepOverloaded(FineScanPass *pass, uint32_t thresholdHundredths)
{
    if (!MakeRoom((void **)&pass->overloaded, pass->overloadedCount, &pass->overloadedCapacity,
                  sizeof(OverloadedProcess), FIRST_OVERLOADED_CAPACITY)) {
        /* Found again by a later pass; this one reports its failure. */
        pass->dropped = true;
        return;
    }
    OverloadedProcess *kept = &pass->overloaded[pass->overloadedCount++];
    kept->entry = pass->walks.entry;
    kept->thresholdHundredths = thresholdHundredths;
    kept->sessionId = QueriedSessionId(&pass->query);
    kept->session = nullptr;
    kept->sessionOnly = false;
}

/* A process with throttles: its threshold as read now, and, where some
 * account is excluded, whether its own account became one. */
static void KeepHeldProcessCurrent(FineScanPass *pass, uint32_t processId, uint32_t threshold)
{
    PublishApplicationThreshold(processId, threshold, false);
    if (!pass->accountsChecked) {
        pass->accountsChecked = true;
        pass->anyAccountExcluded = AnyAccountExcluded();
    }
    char userName[64], domainName[64];
    if (pass->anyAccountExcluded && LookupProcessOwner(processId, userName, domainName) &&
        AccountIsExcluded(domainName, userName))
        LetExcludedProcessGo(processId);
}

static void CheckProcess(ProcessWalks *walks)
{
    FineScanPass *pass = (FineScanPass *)walks;
    uint32_t processId = walks->entry.th32ProcessID;
    int32_t load = 0;
    if (ReadProcess(pass, processId, &pass->second)) {
        if (pass->query.walking)
            KeepListedSample(pass);
        const FineProcessSample *sample = FindFineSample(pass, processId);
        if (sample) {
            CpuReading first = {};
            first.kernel100ns = sample->cpu100ns;
            first.clock100ns = sample->clock100ns;
            load = EstimateLoadHundredths(&first, &pass->second);
        }
    }
    /* Copied when the walk that compares begins, as fresh as a read of
     * each process's entry would be. */
    if (!pass->applicationsCopied) {
        pass->applicationsCopied = true;
        ReadApplicationEntries(&pass->applications);
    }
    if (load > 0 && processId != OsGetCurrentProcessId())
        pass->monitoredLoadHundredths += (uint64_t)load;
    uint32_t threshold;
    GetProcessThresholdHundredths(&pass->applications, &walks->entry, &threshold);
    if (GetThrottleCount(processId) > 0)
        KeepHeldProcessCurrent(pass, processId, threshold);
    bool overloaded = (int64_t)load > (int64_t)threshold;
    if (overloaded)
        KeepOverloaded(pass, threshold);
    NoteSessionProcess(&pass->sessions, &walks->entry, QueriedSessionId(&pass->query), load,
                       overloaded);
}

/* The period between the pass's lists, looked into each control period. */
static void WaitWithLooks(ProcessWalks *walks)
{
    FineScanPass *pass = (FineScanPass *)walks;
    LookBetweenPasses(walks->periodMs, pass->previous, pass->count);
}

static FineProcessSample *FineTable(uint32_t index)
{
    return Monitor.FineSampleTable + (size_t)index * Monitor.FineSampleCapacity;
}

static void ClearTable(FineProcessSample *table)
{
    memset(table, 0, (size_t)Monitor.FineSampleCapacity * sizeof(FineProcessSample));
}

static void RunPass(void *context)
{
    FineScanPass *pass = (FineScanPass *)context;
    uint32_t kept = Monitor.KeptFineTable;
    pass->previous = FineTable(kept);
    pass->current = FineTable(1 - kept);
    pass->freshPair = !Monitor.FineListKept;
    pass->count = pass->freshPair ? 0 : Monitor.KeptFineCount;
    /* Given up until this pass's list is walked to its end: a pass that
     * fails or faults leaves the next one a fresh pair. */
    Monitor.FineListKept = false;
    ClearTable(pass->current);
    BeginSessionScan(&pass->sessions);
    if (pass->freshPair)
        ClearTable(pass->previous);
    ListWalks listed = pass->freshPair ? WalkBothProcessLists(&pass->query, &pass->walks)
                                       : WalkNextProcessList(&pass->query, &pass->walks);
    if (listed == ListWalks::Unavailable) {
        /* The snapshots and a read of each process only where no list can
         * be had, over a period of their own. */
        ClearTable(pass->previous);
        pass->count = 0;
        if (!WalkBothSnapshots(&pass->walks))
            return;
    } else if (listed == ListWalks::Lost) {
        return;
    } else {
        Monitor.KeptFineTable = 1 - kept;
        Monitor.KeptFineCount = pass->currentCount;
        Monitor.FineListKept = true;
        pass->listWalked = true;
    }
    NoteMonitoredLoad(pass->monitoredLoadHundredths);
    ForgetUnheldApplicationThresholds();
    uint32_t handedCount = pass->overloadedCount;
    const OverloadedProcess *handed =
        HandOnWithSessions(&pass->sessions, pass->overloaded, &handedCount);
    /* With HoldWhenBusyPct, no hold begins on a machine under it. */
    if (handedCount && HoldsAreWanted()) {
        int liveBefore = LiveThrottleCount();
        ServiceSettings.ChosenController->detect(handed, handedCount);
        /* The next pass measures from a list of its own when this one began
         * or ended holds: a span from the kept list would mix the time
         * before them, running free, with the time after. */
        if (LiveThrottleCount() != liveBefore)
            Monitor.FineListKept = false;
    }
    if (pass->listWalked)
        CountCompletedFullPass();
    pass->completed = !pass->dropped && !pass->sessions.dropped;
}

bool FineScanProcesses(uint32_t periodMs)
{
    FineScanPass pass;
    memset(&pass, 0, sizeof pass);
    pass.walks.periodMs = periodMs;
    pass.walks.visitFirst = RecordFirstSample;
    pass.walks.visitSecond = CheckProcess;
    pass.walks.waitPeriod = WaitWithLooks;
    int ran = RunScanPass(Monitor.FineSampleTable != nullptr, &pass.walks, RunPass);
    OsFree(pass.overloaded);
    ReleaseProcessQuery(&pass.query);
    ReleaseApplicationEntries(&pass.applications);
    EndSessionScan(&pass.sessions);
    EndQuickLook();
    return ran && pass.completed;
}
