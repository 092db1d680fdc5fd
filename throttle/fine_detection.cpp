/*
 * Fine control's detection: the candidate threads of every overloaded
 * process of a pass (unmarked, owned by one of them) are opened and read
 * together at the start of one measuring window and read again at its end,
 * so that a pass costs one window whatever the number of threads. The
 * decisions then follow the classic walk's order: process by process as
 * the scan found them, threads in snapshot order, each launch raising its
 * process's count before the next of its threads is judged.
 */
#include "config/config.h"
#include "monitor/monitor.h"
#include "service/service.h"
#include "throttle/detection_pass.h"
#include "throttle/fine_candidates.h"
#include "throttle/fine_watch.h"

#include <cstring>

#define WINDOW_MS 2000u

/* The pass's state, outside the region so that its clean-up still finds
 * it after a fault. */
struct FineDetectionPass {
    DetectionCommon common;         /* first: the shared clean-up is handed this */
    const OverloadedProcess *processes;
    uint32_t processCount;
    Candidate *volatile candidates;
    volatile uint32_t candidateCount;
    volatile bool decided;          /* every candidate judged */
};

static int32_t ProcessIndexOf(const FineDetectionPass *pass, uint32_t processId)
{
    for (uint32_t i = 0; i < pass->processCount; i++)
        if (pass->processes[i].entry.th32ProcessID == processId)
            return (int32_t)i;
    return -1;
}

/* An upper bound of the candidates: every thread some overloaded process owns. */
static uint32_t CountOwnedThreads(FineDetectionPass *pass, OsThreadEntry32 *entry)
{
    uint32_t owned = 0;
    if (!OsThread32First(pass->common.snapshot, entry))
        return 0;
    do
        owned += ProcessIndexOf(pass, entry->th32OwnerProcessID) >= 0 ? 1 : 0;
    while (OsThread32Next(pass->common.snapshot, entry));
    return owned;
}

static void CollectCandidates(FineDetectionPass *pass, OsThreadEntry32 *entry, uint32_t capacity)
{
    if (!OsThread32First(pass->common.snapshot, entry))
        return;
    do {
        int32_t processIndex = ProcessIndexOf(pass, entry->th32OwnerProcessID);
        if (processIndex < 0 || HasThrottleMarker(entry->th32ThreadID))
            continue;
        const OsProcessEntry *process = &pass->processes[processIndex].entry;
        if (SessionNeedsImage(process->th32ProcessID, process->szExeFile))
            continue;
        /* A snapshot walked again gives the same entries; the bound holds. */
        if (pass->candidateCount == capacity)
            return;
        Candidate *candidate = &pass->candidates[pass->candidateCount];
        candidate->threadEntry = *entry;
        candidate->processIndex = (uint32_t)processIndex;
        candidate->watched = WatchDefers(entry->th32ThreadID);
        pass->candidateCount++;
    } while (OsThread32Next(pass->common.snapshot, entry));
}

static bool ReadCandidate(Candidate *candidate, CpuReading *reading)
{
    reading->stampKind = StampKind::PreciseClock;
    return ReadCpuTimes(SampleKind::ThreadHandle, (uintptr_t)candidate->handle, reading);
}

/* Opens and reads every candidate; true when at least one was read. */
static bool TakeFirstReadings(FineDetectionPass *pass)
{
    bool anyRead = false;
    for (uint32_t i = 0; i < pass->candidateCount; i++) {
        Candidate *candidate = &pass->candidates[i];
        candidate->handle = OpenThreadById(OS_THREAD_QUERY_INFORMATION,
                                           candidate->threadEntry.th32ThreadID);
        if (!candidate->handle)
            continue;
        candidate->firstRead = ReadCandidate(candidate, &candidate->first);
        anyRead = anyRead || candidate->firstRead;
    }
    return anyRead;
}

static void TakeSecondReadings(FineDetectionPass *pass)
{
    for (uint32_t i = 0; i < pass->candidateCount; i++) {
        Candidate *candidate = &pass->candidates[i];
        if (!candidate->handle)
            continue;
        if (candidate->firstRead && ReadCandidate(candidate, &candidate->second))
            candidate->loadHundredths =
                (uint32_t)EstimateLoadHundredths(&candidate->first, &candidate->second);
        CloseHandleInSlot(&candidate->handle);
    }
}

/* Whether a watch decides the thread: while it watches, or when the
 * watch that was on at collection ended by holding the thread again. */
static bool LeftToWatch(const Candidate *candidate)
{
    uint32_t threadId = candidate->threadEntry.th32ThreadID;
    if (WatchDefers(threadId))
        return true;
    return candidate->watched && HasThrottleMarker(threadId);
}

/* The application rule's test: the thread runs above its process's thread
 * threshold shared by divisor (0: the process's share divisor now); never
 * for a process only its session holds. raised: the threshold was raised
 * to its floor. */
static bool RunsAway(const OverloadedProcess *process, const Candidate *candidate,
                     uint32_t divisor, bool *raised)
{
    *raised = false;
    if (process->sessionOnly)
        return false;
    if (divisor == 0)
        divisor = ThrottleShareDivisor(process->entry.th32ProcessID);
    return candidate->loadHundredths > FineThreadThreshold(divisor, raised);
}

/* How many throttles the process will have once every launch this pass
 * makes for it is live: the judgement below, run ahead on the figures
 * alone. live is its count now. */
static uint32_t PlannedSharing(const FineDetectionPass *pass, uint32_t process, int live)
{
    uint32_t count = live > 0 ? (uint32_t)live : 0u;
    for (uint32_t i = 0; i < pass->candidateCount; i++) {
        const Candidate *candidate = &pass->candidates[i];
        if (candidate->processIndex != process || WatchDefers(candidate->threadEntry.th32ThreadID))
            continue;
        bool raised;
        if (RunsAway(&pass->processes[process], candidate, count ? count : 1u, &raised) ||
            candidate->sessionTargetHundredths)
            count++;
    }
    return count ? count : 1u;
}

/* The classic walk's judgement of one thread at fine resolution; a thread
 * the session rule chose is launched whatever it gives. divisor is the
 * process's share divisor when the caller knows it (0: read it). */
static void JudgeCandidate(FineDetectionPass *pass, Candidate *candidate, uint32_t divisor,
                           uint32_t sharing)
{
    if (candidate->watched && LeftToWatch(candidate))
        return;
    ThrottleRecord *working = pass->common.working;
    const OverloadedProcess *process = &pass->processes[candidate->processIndex];
    working->processEntry = process->entry;
    working->threadEntry = candidate->threadEntry;
    working->appThresholdHundredths = process->thresholdHundredths;
    working->startDivisor = sharing;

    bool raised;
    bool runaway = RunsAway(process, candidate, divisor, &raised);
    if (raised)
        ReportThreadThresholdRaised(working);
    if (!runaway && !candidate->sessionTargetHundredths)
        return;

    working->threadLoadHundredths = candidate->loadHundredths;
    SetSessionHold(working, process->session, runaway, candidate->sessionTargetHundredths);
    ThrottleRunaway(working, &pass->common.launch);
    candidate->launched = true;
}

/* The candidates of one process in snapshot order. Its count is read once
 * here, for the first judgement and the plan; each launch raises it
 * before the next judgement reads it again. */
static void JudgeProcess(FineDetectionPass *pass, uint32_t process)
{
    bool first = true;
    uint32_t sharing = 0;
    for (uint32_t i = 0; i < pass->candidateCount; i++) {
        Candidate *candidate = &pass->candidates[i];
        if (candidate->processIndex != process)
            continue;
        uint32_t divisor = 0;
        if (first) {
            int live = GetThrottleCount(pass->processes[process].entry.th32ProcessID);
            sharing = PlannedSharing(pass, process, live);
            divisor = live > 0 ? (uint32_t)live : 1u;
            first = false;
        }
        JudgeCandidate(pass, candidate, divisor, sharing);
    }
}

static void RunFinePass(void *context)
{
    FineDetectionPass *pass = (FineDetectionPass *)context;
    OsHandle snapshot = OsCreateToolhelp32Snapshot(OS_TH32CS_SNAPTHREAD, 0);
    if (snapshot == OS_INVALID_HANDLE)
        return;
    pass->common.snapshot = snapshot;
    OsThreadEntry32 entry;
    if (!OsThread32First(snapshot, &entry))
        return;

    uint32_t capacity = CountOwnedThreads(pass, &entry);
    if (capacity > 0) {
        pass->candidates = (Candidate *)OsAllocate(capacity * sizeof(Candidate));
        if (!pass->candidates) {
            LogCatalogueEvent(EV_THREAD_LIST_EXCEPTION);
            return;
        }
        memset(pass->candidates, 0, capacity * sizeof(Candidate));
        CollectCandidates(pass, &entry, capacity);
    }
    CloseHandleInSlot(&pass->common.snapshot);

    /* Without a candidate read there is nothing to wait for, as in the
     * classic walk, where a thread that cannot be read measures at once. */
    uint64_t start100ns = OsReadPreciseClock();
    if (TakeFirstReadings(pass) && !WaitOutPreciseSpan(start100ns, WINDOW_MS))
        return;
    TakeSecondReadings(pass);

    ChooseSessionHolds(pass->processes, pass->processCount, pass->candidates, pass->candidateCount);
    for (uint32_t process = 0; process < pass->processCount; process++)
        JudgeProcess(pass, process);
    PublishSessionPlans(pass->processes, pass->processCount, pass->candidates, pass->candidateCount);
    pass->decided = true;
}

static void ReleaseCandidates(void *context)
{
    FineDetectionPass *pass = (FineDetectionPass *)context;
    if (!pass->candidates)
        return;
    for (uint32_t i = 0; i < pass->candidateCount; i++)
        CloseHandleAfterFault(&pass->candidates[i].handle, EV_THREAD_LIST_EXCEPTION);
    OsFree(pass->candidates);
    pass->candidates = nullptr;
}

bool FineDetectRunawayThreads(const OverloadedProcess *processes, uint32_t count)
{
    FineDetectionPass pass;
    memset(&pass, 0, sizeof pass);
    pass.processes = processes;
    pass.processCount = count;
    return RunDetectionPass(&pass.common, RunFinePass, &pass, ReleaseCandidates) && pass.decided;
}
