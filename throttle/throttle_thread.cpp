/*
 * The throttle thread: finds and opens its target, takes the target's
 * priority, runs the control loop of the controller in use, and ends
 * through FinishThrottle on every path.
 */
#include "config/config.h"
#include "monitor/monitor.h"
#include "service/service.h"
#include "throttle/throttle_internal.h"

/* A controller: its starting split and its loop. */
struct Controller {
    void (*start)(ControlLoop *loop);
    OsRegion run;
};

static const Controller classicController = {StartClassicControl, RunClassicControl};
static const Controller fineController = {StartFineControl, RunFineControl};

static void ResumeTarget(void *context)
{
    ReleaseTarget(&((ControlLoop *)context)->hold);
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
    const Controller *controller = ServiceSettings.FineControl ? &fineController : &classicController;
    controller->start(&loop);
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

    ThrottleStatusBegan(&loop);
    RunGuarded(controller->run, &loop, EV_THREAD_EXCEPTION);
    /* A fault between a suspend and its resume, or a resume that failed,
     * must not leave the target held after the throttle is gone. */
    if (loop.hold.suspended)
        OsRunGuarded(ResumeTarget, &loop);
    ForgetTarget(&loop.hold);
    if (loop.exit == EXIT_CALM) {
        OsCloseHandle(loop.hold.control);
        FinishThrottle(marker, nullptr, record);
    }
    FinishThrottle(marker, loop.hold.control, record);
}
