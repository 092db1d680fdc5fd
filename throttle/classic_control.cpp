/*
 * The classic control loop: after every control period of ten duty cycles
 * it moves the split between suspension and running by the whole-percent
 * load the target showed against its share of the application's budget.
 */
#include "monitor/monitor.h"
#include "service/service.h"
#include "throttle/throttle_internal.h"

#define DUTY_CYCLES_PER_PERIOD 10
#define CALM_SUSPEND_MS 10u

static bool StopIsRequested(void) { return StopRequested.load() != 0; }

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
    if (!HoldTarget(&loop->hold)) {
        loop->exit = EXIT_SUSPEND_FAILED;
        return false;
    }
    SleepSuspendPause(loop->suspendMs / 2);
    if (!ReleaseTarget(&loop->hold)) {
        loop->exit = EXIT_RESUME_FAILED;
        return false;
    }
    if (loop->runMs >= 2)
        OsSleep(loop->runMs / 2);
    if (StopIsRequested()) {
        loop->exit = EXIT_STOP_REQUESTED;
        return false;
    }
    return true;
}

void StartClassicControl(ControlLoop *loop)
{
    StartingDutyCycle(loop->record->appThreshold, &loop->suspendMs, &loop->runMs);
}

void RunClassicControl(void *context)
{
    ControlLoop *loop = (ControlLoop *)context;
    OsHandle control = loop->hold.control;
    while (loop->suspendMs > CALM_SUSPEND_MS) {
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
            if (!RunDutyCycle(loop))
                return;
        uint64_t last = SampleCpuTime(SampleKind::ThreadHandle, (uintptr_t)control, &lastStamp);
        if (last == 0) {
            loop->exit = EXIT_LAST_SAMPLE_EMPTY;
            return;
        }
        int32_t periodLoad = EstimateLoad(lastStamp - firstStamp, first, last);
        AdjustDutyCycle(targetLoad, periodLoad, &loop->suspendMs, &loop->runMs);
        ControlPeriodEnded(loop, targetLoad * 100u, (uint32_t)periodLoad * 100u);
    }
    loop->exit = EXIT_CALM;
}
