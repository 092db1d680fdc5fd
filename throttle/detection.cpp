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

// A detection pass covers one process: DetectRunawayThreads keeps the pass's state on its stack
// and hands it to RunDetectionPass, which allocates the working record, runs WalkThreads guarded
// and cleans up however that ended. WalkThreads fills the record's process part once and its
// thread entry at every step, and ExamineThread passes a thread over its threshold on to
// ThrottleRunaway. Threads are measured in turn, so a pass lengthens with each one measured.
#define THREAD_MEASURE_MS 2000u
#define DETECTION_TEXT_BYTES 512u
#define LOWEST_THREAD_THRESHOLD 2u

/* The pass's state, outside the region so that its clean-up still finds
 * it after a fault. */
struct DetectionPass {
    DetectionCommon common;     /* first: the shared clean-up is handed this */
    const OsProcessEntry *processEntry;
    uint32_t appThreshold;
    volatile bool walked;
};

// The divisor is read anew for every thread, so a launch earlier in the walk can lower the bar for
// later threads. With CPUThresholdPct 20, a divisor of 4 gives 5; a divisor of 15 gives 1, which
// is raised to 2 and reported.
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
    LookupProcessSession(working);
    CountThrottleEvent(working->processEntry.szExeFile);
    RunStartCommand(working);
    LaunchThrottle(working, launch);
}

static void ExamineThread(DetectionPass *pass)
{
    ThrottleRecord *working = pass->common.working;
    uint32_t threadId = working->threadEntry.th32ThreadID;
    if (HasThrottleMarker(threadId))
        return;
    // A thread snapshot spans the whole system whatever process id it is given, so other
    // processes' threads are dropped here, before the costly measurement.
    if (working->threadEntry.th32OwnerProcessID != working->processEntry.th32ProcessID)
        return;

    uint32_t threshold = ThreadThreshold(working);
    int32_t load = MeasureLoad(SampleKind::ThreadId, threadId, THREAD_MEASURE_MS);
    // The comparison is signed, so a negative load counts as below the threshold instead of
    // wrapping to a huge value; a load equal to the threshold is left alone.
    if (load <= (int32_t)threshold)
        return;

    working->threadLoad = load;
    working->threadLoadHundredths = (uint32_t)load * 100u;
    ThrottleRunaway(working, &pass->common.launch);
}

static void WalkThreads(void *context)
{
    DetectionPass *pass = (DetectionPass *)context;
    ThrottleRecord *working = pass->common.working;
    memcpy(&working->processEntry, pass->processEntry, sizeof working->processEntry);
    OsHandle snapshot = OsCreateToolhelp32Snapshot(OS_TH32CS_SNAPTHREAD, 0);
    if (snapshot == OS_INVALID_HANDLE)
        return;
    // Stored before the walk starts, so that RunDetectionPass closes it after an early return or a
    // fault too.
    pass->common.snapshot = snapshot;
    working->appThreshold = pass->appThreshold;
    working->appThresholdHundredths = pass->appThreshold * 100u;
    if (!OsThread32First(snapshot, &working->threadEntry))
        return;
    do {
        ExamineThread(pass);
        OsSleep(0);
    } while (OsThread32Next(snapshot, &working->threadEntry));
    // Reached only when the walk ran out of threads; the early returns above end the region
    // without a fault, yet the pass must still report false.
    pass->walked = true;
}

void CloseForgottenHandle(void *handleSlot)
{
    OsHandle volatile *slot = (OsHandle volatile *)handleSlot;
    // The slot is emptied before the close, so a fault inside the close cannot leave a handle to
    // be closed twice.
    OsHandle handle = *slot;
    *slot = nullptr;
    OsCloseHandle(handle);
}

bool RunDetectionPass(DetectionCommon *common, OsRegion region, void *pass,
                      void (*releaseMore)(void *pass))
{
    common->working = (ThrottleRecord *)OsAllocate(sizeof *common->working);
    if (!common->working) {
        LogCatalogueEvent(EV_THREAD_LIST_EXCEPTION);
        return false;
    }
    memset(common->working, 0, sizeof *common->working);

    bool completed = RunGuarded(region, pass, EV_THREAD_LIST_EXCEPTION) != 0;
    /* A fault in the middle of a launch leaves nothing marked or counted. */
    UndoLaunch(&common->launch);
    if (common->snapshot && !OsRunGuarded(CloseForgottenHandle, (void *)&common->snapshot))
        LogCatalogueEvent(EV_THREAD_LIST_EXCEPTION);
    if (releaseMore)
        releaseMore(pass);
    OsFree(common->working);
    common->working = nullptr;
    return completed;
}

bool DetectRunawayThreads(const OsProcessEntry *processEntry, uint32_t appThreshold)
{
    DetectionPass pass;
    // Zeroing leaves the snapshot null, which the clean-up takes as nothing to close.
    memset(&pass, 0, sizeof pass);
    pass.processEntry = processEntry;
    pass.appThreshold = appThreshold;
    return RunDetectionPass(&pass.common, WalkThreads, &pass, nullptr) && pass.walked;
}
