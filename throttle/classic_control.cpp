/*
 * The classic controller: loads in whole percent of the machine, and a
 * control loop that after every control period of ten duty cycles moves
 * the split between suspension and running by the load the target showed
 * against its share of the application's budget. Its record names its own
 * passes and loop.
 */
#include "base/base.h"
#include "config/config.h"
#include "monitor/monitor.h"
#include "service/service.h"
#include "throttle/commands.h"
#include "throttle/control_loop.h"
#include "throttle/classic_control.h"
#include "throttle/launch.h"

#define DUTY_CYCLES_PER_PERIOD 10
#define CALM_SUSPEND_MS 10u

/* The classic loop's own state: the split it moves. */
struct ClassicLoop {
    ControlLoop *loop;
    DutySplit split;
};

/* The share of the budget in whole percent, never below 1; the threshold
 * is a whole number of percent under the classic rule. */
static uint32_t PeriodTargetLoad(const ThrottleRecord *record)
{
    return SharedThreshold(record->appThresholdHundredths / HUNDREDTHS_PER_PERCENT,
                           ThrottleShareDivisor(record->processEntry.th32ProcessID));
}

/* One duty cycle; false with the loop's exit set when the throttle ends. */
static bool RunDutyCycle(ClassicLoop *classic)
{
    ControlLoop *loop = classic->loop;
    /* A stop that came before this suspend is heeded before it: a stop
     * sequence that found no live throttle must not meet a new suspension. */
    if (StopIsRequested()) {
        loop->exit = EXIT_STOP_REQUESTED;
        return false;
    }
    if (!HoldTarget(&loop->hold)) {
        loop->exit = EXIT_SUSPEND_FAILED;
        return false;
    }
    SleepSuspendPause(classic->split.suspendMs / 2);
    if (!ReleaseTarget(&loop->hold)) {
        loop->exit = EXIT_RESUME_FAILED;
        return false;
    }
    if (classic->split.runMs >= 2)
        OsSleep(classic->split.runMs / 2);
    if (StopIsRequested()) {
        loop->exit = EXIT_STOP_REQUESTED;
        return false;
    }
    return true;
}

static void RunClassicLoop(void *context)
{
    ClassicLoop *classic = (ClassicLoop *)context;
    ControlLoop *loop = classic->loop;
    OsHandle control = loop->hold.control;
    while (classic->split.suspendMs > CALM_SUSPEND_MS) {
        uint32_t targetLoad = PeriodTargetLoad(loop->record);
        uint32_t firstStamp, lastStamp;
        uint64_t first = SampleCpuTimeAndCreation(SampleKind::ThreadHandle, (uintptr_t)control,
                                                  &firstStamp, &loop->hold.creation100ns,
                                                  &loop->hold.creationKnown);
        if (first == 0) {
            loop->exit = EXIT_FIRST_SAMPLE_EMPTY;
            return;
        }
        for (int cycle = 0; cycle < DUTY_CYCLES_PER_PERIOD; cycle++)
            if (!RunDutyCycle(classic))
                return;
        uint64_t last = SampleCpuTime(SampleKind::ThreadHandle, (uintptr_t)control, &lastStamp);
        if (last == 0) {
            loop->exit = EXIT_LAST_SAMPLE_EMPTY;
            return;
        }
        int32_t periodLoad = EstimateLoad(lastStamp - firstStamp, first, last);
        AdjustDutyCycle(targetLoad, periodLoad, &classic->split.suspendMs, &classic->split.runMs);
        ControlPeriodEnded(loop, classic->split, targetLoad * 100u, (uint32_t)periodLoad * 100u);
    }
    loop->exit = EXIT_CALM;
}

bool RunClassicControl(ControlLoop *loop)
{
    ClassicLoop classic = {loop, {}};
    StartingDutyCycle(loop->record->appThresholdHundredths / 100u, &classic.split.suspendMs,
                      &classic.split.runMs);
    return RunControlLoop(loop, classic.split, RunClassicLoop, &classic);
}

uint32_t ClassicFirstTargetHundredths(const ThrottleRecord *record)
{
    return PeriodTargetLoad(record) * HUNDREDTHS_PER_PERCENT;
}

static void ControlClassicLoop(ControlLoop *loop) { RunClassicControl(loop); }

const Controller ControllerClassic = {
    .name = "classic",
    .readBaseThreshold = ReadClassicBaseThreshold,
    .allocateSampleTable = AllocateSampleTable,
    .scan = ScanProcesses,
    .pauseBetweenPasses = nullptr,
    .detect = DetectRunawayThreads,
    .control = ControlClassicLoop,
    .serviceStarted = nullptr,
    .throttleEnded = nullptr,
    .calmReleased = nullptr,
    .recordLaunch = RecordThrottleLaunch,
    .recordEnd = RecordThrottleEnd,
    .statusLead = nullptr,
};
