/*
 * The classic controller's detection: the threads of an overloaded process
 * are measured one by one, in whole percent, and each one above the
 * per-thread threshold gets a throttle of its own.
 */
#include "config/config.h"
#include "monitor/monitor.h"
#include "service/service.h"
#include "throttle/detection_pass.h"

#include <cstring>

#define THREAD_MEASURE_MS 2000u
#define LOWEST_THREAD_THRESHOLD 2u

/* The pass's state, outside the region so that its clean-up still finds
 * it after a fault. */
struct DetectionPass {
    DetectionCommon common;     /* first: the shared clean-up is handed this */
    const OverloadedProcess *process;
    volatile bool walked;
};

static uint32_t ThreadThreshold(const ThrottleRecord *working)
{
    /* The base threshold is a whole number of percent under the classic rule. */
    uint32_t threshold = ServiceSettings.CPUThresholdHundredths / 100u /
                         ThrottleShareDivisor(working->processEntry.th32ProcessID);
    if (threshold < LOWEST_THREAD_THRESHOLD) {
        threshold = LOWEST_THREAD_THRESHOLD;
        ReportThreadThresholdRaised(working);
    }
    return threshold;
}

static void ExamineThread(DetectionPass *pass)
{
    ThrottleRecord *working = pass->common.working;
    uint32_t threadId = working->threadEntry.th32ThreadID;
    if (HasThrottleMarker(threadId))
        return;
    if (working->threadEntry.th32OwnerProcessID != working->processEntry.th32ProcessID)
        return;

    uint32_t threshold = ThreadThreshold(working);
    int32_t load = MeasureLoad(SampleKind::ThreadId, threadId, THREAD_MEASURE_MS);
    if (load <= (int32_t)threshold)
        return;

    /* A load above the threshold is from 3 to 100 percent. */
    working->threadLoadHundredths = (uint32_t)load * 100u;
    ThrottleRunaway(working, &pass->common.launch);
}

static void WalkThreads(void *context)
{
    DetectionPass *pass = (DetectionPass *)context;
    ThrottleRecord *working = pass->common.working;
    memcpy(&working->processEntry, &pass->process->entry, sizeof working->processEntry);
    OsHandle snapshot = OsCreateToolhelp32Snapshot(OS_TH32CS_SNAPTHREAD, 0);
    if (snapshot == OS_INVALID_HANDLE)
        return;
    pass->common.snapshot = snapshot;
    working->appThresholdHundredths = pass->process->thresholdHundredths;
    if (!OsThread32First(snapshot, &working->threadEntry))
        return;
    do {
        ExamineThread(pass);
        OsSleep(0);
    } while (OsThread32Next(snapshot, &working->threadEntry));
    pass->walked = true;
}

/* One pass per process, in turn; the scan hands over one at a time. */
bool DetectRunawayThreads(const OverloadedProcess *processes, uint32_t count)
{
    bool walkedAll = true;
    for (uint32_t i = 0; i < count; i++) {
        DetectionPass pass;
        memset(&pass, 0, sizeof pass);
        pass.process = &processes[i];
        walkedAll = RunDetectionPass(&pass.common, WalkThreads, &pass, nullptr) && pass.walked &&
                    walkedAll;
    }
    return walkedAll;
}
