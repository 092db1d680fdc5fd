/*
 * Runaway-thread detection: the threads of an overloaded process are
 * measured one by one, and each one above the per-thread threshold gets a
 * throttle of its own.
 */
#include "config/config.h"
#include "monitor/monitor.h"
#include "service/service.h"
#include "throttle/throttle_internal.h"

#include <cstring>

#define THREAD_MEASURE_MS 2000u
#define DETECTION_TEXT_BYTES 512u
#define LOWEST_THREAD_THRESHOLD 2u

/* The pass's state, outside the region so that its clean-up still finds
 * it after a fault. */
struct DetectionPass {
    const OsProcessEntry *processEntry;
    uint32_t appThreshold;
    ThrottleRecord *working;
    OsHandle volatile snapshot;
    volatile bool walked;
    LaunchState launch;
};

static uint32_t ThreadThreshold(const ThrottleRecord *working)
{
    uint32_t threshold = ServiceSettings.CPUThresholdPct /
                         ThrottleShareDivisor(working->processEntry.th32ProcessID);
    if (threshold < LOWEST_THREAD_THRESHOLD) {
        threshold = LOWEST_THREAD_THRESHOLD;
        ReportThreadThresholdRaised(working);
    }
    return threshold;
}

void ReportThreadThresholdRaised(const ThrottleRecord *working)
{
    LogCatalogueEventSized(DETECTION_TEXT_BYTES, EV_THRESHOLD_TOO_LOW,
                           working->processEntry.szExeFile);
}

void ThrottleRunaway(ThrottleRecord *working, LaunchState *launch)
{
    LookupProcessOwner(working->processEntry.th32ProcessID, working->userName,
                       working->domainName);
    CountThrottleEvent(working->processEntry.szExeFile);
    RunStartCommand(working);
    LaunchThrottle(working, launch);
}

static void ExamineThread(DetectionPass *pass)
{
    ThrottleRecord *working = pass->working;
    uint32_t threadId = working->threadEntry.th32ThreadID;
    if (HasThrottleMarker(threadId))
        return;
    if (working->threadEntry.th32OwnerProcessID != working->processEntry.th32ProcessID)
        return;

    uint32_t threshold = ThreadThreshold(working);
    int32_t load = MeasureLoad(SampleKind::ThreadId, threadId, THREAD_MEASURE_MS);
    if (load <= (int32_t)threshold)
        return;

    working->threadLoad = load;
    working->threadLoadHundredths = (uint32_t)load * 100u;
    ThrottleRunaway(working, &pass->launch);
}

static void WalkThreads(void *context)
{
    DetectionPass *pass = (DetectionPass *)context;
    ThrottleRecord *working = pass->working;
    memcpy(&working->processEntry, pass->processEntry, sizeof working->processEntry);
    OsHandle snapshot = OsCreateToolhelp32Snapshot(OS_TH32CS_SNAPTHREAD, 0);
    if (snapshot == OS_INVALID_HANDLE)
        return;
    pass->snapshot = snapshot;
    working->appThreshold = pass->appThreshold;
    working->appThresholdHundredths = pass->appThreshold * 100u;
    if (!OsThread32First(snapshot, &working->threadEntry))
        return;
    do {
        ExamineThread(pass);
        OsSleep(0);
    } while (OsThread32Next(snapshot, &working->threadEntry));
    pass->walked = true;
}

void CloseForgottenHandle(void *handleSlot)
{
    OsHandle volatile *slot = (OsHandle volatile *)handleSlot;
    OsHandle handle = *slot;
    *slot = nullptr;
    OsCloseHandle(handle);
}

bool DetectRunawayThreads(const OsProcessEntry *processEntry, uint32_t appThreshold)
{
    DetectionPass pass;
    memset(&pass, 0, sizeof pass);
    pass.processEntry = processEntry;
    pass.appThreshold = appThreshold;
    pass.working = (ThrottleRecord *)OsAllocate(sizeof *pass.working);
    if (!pass.working) {
        LogCatalogueEvent(EV_THREAD_LIST_EXCEPTION);
        return false;
    }
    memset(pass.working, 0, sizeof *pass.working);

    bool completed = RunGuarded(WalkThreads, &pass, EV_THREAD_LIST_EXCEPTION) != 0;
    /* A fault in the middle of a launch leaves nothing marked or counted. */
    UndoLaunch(&pass.launch);
    if (pass.snapshot && !OsRunGuarded(CloseForgottenHandle, (void *)&pass.snapshot))
        LogCatalogueEvent(EV_THREAD_LIST_EXCEPTION);
    OsFree(pass.working);
    return completed && pass.walked;
}
