/*
 * The throttle thread: holds one runaway thread by suspending and resuming
 * it, and after every control period of ten duty cycles moves the split
 * between the two by the load the target showed against its share of the
 * application's budget.
 */
#include "monitor/monitor.h"
#include "service/service.h"
#include "throttle/throttle_internal.h"

#define DUTY_CYCLES_PER_PERIOD 10
#define CALM_SUSPEND_MS 10u
/* A suspend pause is slept in slices so that a stop request ends it early:
 * an escalated pause can last longer than the stop sequence waits. */
#define SUSPEND_SLICE_MS 100u
#define SUSPEND_FAILED 0xFFFFFFFFu

enum ThrottleExit {
    EXIT_NONE,
    EXIT_FIRST_SAMPLE_EMPTY,
    EXIT_SUSPEND_FAILED,
    EXIT_RESUME_FAILED,
    EXIT_STOP_REQUESTED,
    EXIT_LAST_SAMPLE_EMPTY,
    EXIT_CALM,
};

/* The control loop's state, kept outside the region: after a fault the
 * clean-up must still know whether the target is suspended by us. */
struct ControlLoop {
    ThrottleRecord *record;
    OsHandle control;
    uint32_t suspendMs;
    uint32_t runMs;
    volatile int exit;
    volatile int targetSuspended;
};

static bool StopIsRequested(void) { return StopRequested.load() != 0; }

static void SleepSuspendPause(uint32_t pauseMs)
{
    while (pauseMs > 0 && !StopIsRequested()) {
        uint32_t sliceMs = pauseMs < SUSPEND_SLICE_MS ? pauseMs : SUSPEND_SLICE_MS;
        OsSleep(sliceMs);
        pauseMs -= sliceMs;
    }
}

static uint32_t PeriodTargetLoad(const ThrottleRecord *record)
{
    uint32_t target = record->appThreshold / ThrottleShareDivisor(record->processEntry.th32ProcessID);
    return target == 0 ? 1u : target;
}

/* One duty cycle; false with the loop's exit set when the throttle ends. */
static bool RunDutyCycle(ControlLoop *loop)
{
    /* A stop that came before this suspend is heeded before it: a stop
     * sequence that found no live throttle must not meet a new suspension. */
    if (StopIsRequested()) {
        loop->exit = EXIT_STOP_REQUESTED;
        return false;
    }
    if (OsSuspendThread(loop->control) == SUSPEND_FAILED) {
        loop->exit = EXIT_SUSPEND_FAILED;
        return false;
    }
    loop->targetSuspended = 1;
    SleepSuspendPause(loop->suspendMs / 2);
    if (OsResumeThread(loop->control) == SUSPEND_FAILED) {
        loop->exit = EXIT_RESUME_FAILED;
        return false;
    }
    loop->targetSuspended = 0;
    if (loop->runMs >= 2)
        OsSleep(loop->runMs / 2);
    if (StopIsRequested()) {
        loop->exit = EXIT_STOP_REQUESTED;
        return false;
    }
    return true;
}

static void RunControlLoop(void *context)
{
    ControlLoop *loop = (ControlLoop *)context;
    while (loop->suspendMs > CALM_SUSPEND_MS) {
        uint32_t targetLoad = PeriodTargetLoad(loop->record);
        uint32_t firstStamp, lastStamp;
        uint64_t first = SampleCpuTime(SampleKind::ThreadHandle, (uintptr_t)loop->control, &firstStamp);
        if (first == 0) {
            loop->exit = EXIT_FIRST_SAMPLE_EMPTY;
            return;
        }
        for (int cycle = 0; cycle < DUTY_CYCLES_PER_PERIOD; cycle++)
            if (!RunDutyCycle(loop))
                return;
        uint64_t last = SampleCpuTime(SampleKind::ThreadHandle, (uintptr_t)loop->control, &lastStamp);
        if (last == 0) {
            loop->exit = EXIT_LAST_SAMPLE_EMPTY;
            return;
        }
        int32_t periodLoad = EstimateLoad(lastStamp - firstStamp, first, last);
        AdjustDutyCycle(targetLoad, periodLoad, &loop->suspendMs, &loop->runMs);
    }
    loop->exit = EXIT_CALM;
}

static void ResumeTarget(void *context)
{
    ControlLoop *loop = (ControlLoop *)context;
    OsResumeThread(loop->control);
}

uint32_t ThrottleThreadMain(void *argument)
{
    ThrottleRecord *record = (ThrottleRecord *)argument;
    uint32_t threadId = record->threadEntry.th32ThreadID;
    ControlLoop loop = {record, nullptr, 0, 0, EXIT_NONE, 0};
    StartingDutyCycle(record->appThreshold, &loop.suspendMs, &loop.runMs);
    record->startTick = OsGetTickCount();

    char markerName[MARKER_NAME_BYTES];
    BuildMarkerName(threadId, markerName);
    uint16_t marker = OsFindAtom(markerName);
    if (!marker)
        FinishThrottle(0, nullptr, record);

    OsHandle query = OpenThreadById(OS_THREAD_QUERY_INFORMATION, threadId);
    if (!query) {
        LogCatalogueEvent(EV_THREAD_QUERY_FAILED);
        FinishThrottle(marker, nullptr, record);
    }
    /* The throttle competes for the processor like its target does. */
    int priority = OsGetThreadPriority(query);
    if (priority == OS_THREAD_PRIORITY_ERROR_RETURN)
        priority = OS_THREAD_PRIORITY_NORMAL;
    OsSetThreadPriority(OsGetCurrentThread(), priority);
    OsCloseHandle(query);

    loop.control = OpenThreadById(OS_THREAD_SUSPEND_RESUME | OS_THREAD_QUERY_INFORMATION, threadId);
    if (!loop.control)
        FinishThrottle(marker, nullptr, record);

    RunGuarded(RunControlLoop, &loop, EV_THREAD_EXCEPTION);
    /* A fault between a suspend and its resume, or a resume that failed,
     * must not leave the target held after the throttle is gone. */
    if (loop.targetSuspended)
        OsRunGuarded(ResumeTarget, &loop);
    if (loop.exit == EXIT_CALM) {
        OsCloseHandle(loop.control);
        FinishThrottle(marker, nullptr, record);
    }
    FinishThrottle(marker, loop.control, record);
}
