/*
 * Launching a throttle thread for a runaway thread, and taking a launch
 * back when it cannot be completed.
 */
#include "service/service.h"
#include "config/config.h"
#include "throttle/launch.h"

#include <cstring>

void UndoLaunch(LaunchState *launch)
{
    if (launch->copy) {
        ThrottleRecord *copy = launch->copy;
        launch->copy = nullptr;
        OsFree(copy);
    }
    if (launch->liveRaised) {
        launch->liveRaised = 0;
        LowerLiveThrottles();
    }
    if (launch->marker) {
        uint16_t marker = launch->marker;
        launch->marker = 0;
        OsDeleteAtom(marker);
    }
    if (launch->countRaised) {
        launch->countRaised = 0;
        DecrementThrottleCount(launch->processId);
    }
}

void LaunchThrottle(const ThrottleRecord *working, LaunchState *launch)
{
    uint32_t processId = working->processEntry.th32ProcessID;
    launch->processId = processId;
    IncrementThrottleCount(processId);
    launch->countRaised = 1;

    /* A marker the table refuses is not reported here: the throttle thread
     * misses it and ends at once, lowering the count. */
    char markerName[MARKER_NAME_BYTES];
    BuildMarkerName(working->threadEntry.th32ThreadID, markerName);
    launch->marker = OsAddAtom(markerName);

    ThrottleRecord *copy = (ThrottleRecord *)OsAllocate(sizeof *copy);
    if (!copy) {
        UndoLaunch(launch);
        return;
    }
    memcpy(copy, working, sizeof *copy);
    copy->controller = ServiceSettings.ChosenController;
    launch->copy = copy;

    /* Raised before the thread exists, so that a stop never finds the
     * count at zero while a new throttle is about to suspend its target. */
    RaiseLiveThrottles();
    launch->liveRaised = 1;
    OsHandle thread = OsBeginThread(THROTTLE_STACK_BYTES, ThrottleThreadMain, copy, 0);
    if (!thread) {
        UndoLaunch(launch);
        return;
    }
    /* The thread owns the copy, the marker and both counts from here on. */
    launch->copy = nullptr;
    launch->liveRaised = 0;
    launch->marker = 0;
    launch->countRaised = 0;
    OsCloseHandle(thread);
}
