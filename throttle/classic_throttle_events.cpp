/*
 * The classic controller with the throttle events (Parameters\ThrottleEvents
 * 1): the same scan, detection and loop, and around each throttle the begin
 * and end events that fine control writes, with the settings event at the
 * start. Without the setting the classic controller writes only its own
 * catalogue's events (classic_control.cpp).
 */
#include "config/config.h"
#include "monitor/monitor.h"
#include "throttle/classic_control.h"
#include "throttle/commands.h"
#include "throttle/fine_throttle_events.h"
#include "throttle/launch.h"

static void ControlClassicReported(ControlLoop *loop)
{
    FineThrottleBegan(loop->record, ClassicFirstTargetHundredths(loop->record));
    bool ran = RunClassicControl(loop);
    FineLoopEnded(loop->record, loop->exit, !ran);
}

const Controller ControllerClassicReported = {
    .name = "classic",
    .readBaseThreshold = ReadClassicBaseThreshold,
    .allocateSampleTable = AllocateSampleTable,
    .scan = ScanProcesses,
    .pauseBetweenPasses = nullptr,
    .detect = DetectRunawayThreads,
    .control = ControlClassicReported,
    .serviceStarted = ReportEffectiveSettings,
    .throttleEnded = FineThrottleEnded,
    .calmReleased = nullptr,
    .recordLaunch = RecordThrottleLaunch,
    .recordEnd = RecordThrottleEnd,
    .statusLead = nullptr,
};
