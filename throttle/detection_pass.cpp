/*
 * The detection pass both controllers run on: its working record and
 * clean-up, and what becomes of a runaway thread once a pass found one.
 * How a pass measures and judges threads is its controller's
 * (classic_detection.cpp, fine_detection.cpp).
 */
#include "config/config.h"
#include "service/service.h"
#include "throttle/commands.h"
#include "throttle/detection_pass.h"

#include <cstring>

#define DETECTION_TEXT_BYTES 512u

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
    ServiceSettings.ChosenController->recordLaunch(working);
    LaunchThrottle(working, launch);
}

void RecordThrottleLaunch(const ThrottleRecord *record)
{
    CountThrottleEvent(record->processEntry.szExeFile);
    if (record->session.budgetsInUse)
        CountAccountThrottle(record->domainName, record->userName);
    RunStartCommand(record);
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
    CloseHandleAfterFault(&common->snapshot, EV_THREAD_LIST_EXCEPTION);
    if (releaseMore)
        releaseMore(pass);
    OsFree(common->working);
    common->working = nullptr;
    return completed;
}
