/*
 * The throttle thread: finds and opens its target, takes the target's
 * priority, runs the control loop of the controller it was launched with,
 * and ends through FinishThrottle on every path.
 */
#include "monitor/monitor.h"
#include "service/service.h"
#include "throttle/control_loop.h"
#include "throttle/launch.h"

static void ResumeTarget(void *context)
{
    ReleaseTarget(&((ControlLoop *)context)->hold);
}

bool RunControlLoop(ControlLoop *loop, DutySplit starting, OsRegion run, void *state)
{
    ThrottleStatusBegan(loop, starting);
    return RunGuarded(run, state, EV_THREAD_EXCEPTION) != 0;
}

uint32_t ThrottleThreadMain(void *argument)
{
    ThrottleRecord *record = (ThrottleRecord *)argument;
    uint32_t threadId = record->threadEntry.th32ThreadID;
    ControlLoop loop = {};
    loop.record = record;
    loop.hold.processId = record->processEntry.th32ProcessID;
    loop.hold.threadId = threadId;
    loop.exit = EXIT_NONE;
    record->startTick = OsGetTickCount64();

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

    loop.hold.control = OpenThreadById(OS_THREAD_SUSPEND_RESUME | OS_THREAD_QUERY_INFORMATION, threadId);
    if (!loop.hold.control)
        FinishThrottle(marker, nullptr, record);

    record->controller->control(&loop);
    /* A fault between a suspend and its resume, or a resume that failed,
     * must not leave the target held after the throttle is gone. */
    if (loop.hold.suspended)
        OsRunGuarded(ResumeTarget, &loop);
    ForgetTarget(&loop.hold);
    if (loop.exit == EXIT_CALM) {
        OsCloseHandle(loop.hold.control);
        if (record->controller->calmReleased)
            record->controller->calmReleased(record, loop.hold.creation100ns);
        FinishThrottle(marker, nullptr, record);
    }
    FinishThrottle(marker, loop.hold.control, record);
}
