/*
 * The fine control loop: loads in hundredths of a percent of the machine
 * from precise readings, and a run share of every duty cycle that moves in
 * proportion to the error after each control period, with no dead band.
 * The pauses are timed by the precise clock, so that the time each period
 * really ran the target is known and the next cycle makes up what a sleep
 * got wrong. The target's demand (its CPU time over the time it ran) is
 * estimated over every period since it last changed: CPU times come in
 * steps of 10 to 16 ms, and only the first and the last reading of a
 * history carry that error, however long it is. What the periods of that
 * history fell short of the target, beyond a step, is half made up in the
 * next one.
 */
#include "config/config.h"
#include "monitor/monitor.h"
#include "service/service.h"
#include "throttle/throttle_internal.h"

#define CLOCK_UNITS_PER_MS 10000ull

/* One control period so far, by the precise clock. */
struct FinePeriod {
    uint64_t start100ns;
    uint64_t ran100ns;      /* the target's run pauses */
    uint64_t elapsed100ns;
};

static bool StopIsRequested(void) { return StopRequested.load() != 0; }

static uint32_t PeriodTargetHundredths(const ThrottleRecord *record)
{
    uint32_t target =
        record->appThresholdHundredths / ThrottleShareDivisor(record->processEntry.th32ProcessID);
    return target == 0 ? 1u : target;
}

static bool EndLoop(ControlLoop *loop, ThrottleExit exit)
{
    loop->exit = exit;
    return false;
}

/* One duty cycle; false with the loop's exit set when the throttle ends. */
static bool RunFineDutyCycle(ControlLoop *loop, FinePeriod *period)
{
    uint32_t suspendMs, runMs;
    PlanFineDutyCycle(loop->runShareMillionths, period->ran100ns, period->elapsed100ns, &suspendMs,
                      &runMs);
    /* A stop that came before this suspend is heeded before it: a stop
     * sequence that found no live throttle must not meet a new suspension. */
    if (StopIsRequested())
        return EndLoop(loop, EXIT_STOP_REQUESTED);
    if (suspendMs > 0) {
        if (!HoldTarget(&loop->hold))
            return EndLoop(loop, EXIT_SUSPEND_FAILED);
        SleepSuspendPause(suspendMs);
        if (!ReleaseTarget(&loop->hold))
            return EndLoop(loop, EXIT_RESUME_FAILED);
        /* A stop that ended the pause early ends the throttle now. */
        if (StopIsRequested())
            return EndLoop(loop, EXIT_STOP_REQUESTED);
    }
    uint64_t resumed = OsReadPreciseClock();
    if (runMs > 0)
        OsSleep(runMs);
    uint64_t now = OsReadPreciseClock();
    period->ran100ns += now - resumed;
    period->elapsed100ns = now - period->start100ns;
    if (StopIsRequested())
        return EndLoop(loop, EXIT_STOP_REQUESTED);
    return true;
}

/* The run share as the split of a nominal 1000 ms that the loop record
 * shows (the Status key reads it). */
static void SetRunShare(ControlLoop *loop, uint32_t shareMillionths)
{
    loop->runShareMillionths = shareMillionths;
    loop->runMs = shareMillionths / (FULL_RUN_SHARE / 1000u);
    loop->suspendMs = 1000u - loop->runMs;
}

/* The first share: the budget as it will be shared once every throttle
 * the same pass launched for the process is live, not as it is shared now
 * (those launched after this one may not have started yet). */
static uint32_t StartingTargetHundredths(const ThrottleRecord *record)
{
    uint32_t live = ThrottleShareDivisor(record->processEntry.th32ProcessID);
    uint32_t sharing = record->startDivisor > live ? record->startDivisor : live;
    uint32_t target = record->appThresholdHundredths / sharing;
    return target == 0 ? 1u : target;
}

void StartFineControl(ControlLoop *loop)
{
    const ThrottleRecord *record = loop->record;
    SetRunShare(loop, StartingRunShare(StartingTargetHundredths(record), record->threadLoadHundredths));
    SeedDemandHistory(record->threadLoadHundredths, ServiceSettings.ProcessorCount,
                      &loop->historyUsed100ns, &loop->historyRan100ns);
}

void RunFineControl(void *context)
{
    ControlLoop *loop = (ControlLoop *)context;
    uintptr_t control = (uintptr_t)loop->hold.control;
    for (;;) {
        CpuReading first = {}, last = {};
        first.stampKind = last.stampKind = StampKind::PreciseClock;
        if (!ReadCpuTimes(SampleKind::ThreadHandle, control, &first)) {
            loop->exit = EXIT_FIRST_SAMPLE_EMPTY;
            return;
        }
        /* The hold names its target by the creation time this reading has. */
        if (!loop->hold.creationKnown) {
            loop->hold.creation100ns = first.creation100ns;
            loop->hold.creationKnown = true;
        }
        if (loop->lastClock100ns == 0) {
            loop->lastCpu100ns = first.kernel100ns + first.user100ns;
            loop->lastClock100ns = first.clock100ns;
        }
        FinePeriod period = {first.clock100ns, 0, 0};
        while (period.elapsed100ns < FINE_PERIOD_MS * CLOCK_UNITS_PER_MS)
            if (!RunFineDutyCycle(loop, &period))
                return;
        if (!ReadCpuTimes(SampleKind::ThreadHandle, control, &last)) {
            loop->exit = EXIT_LAST_SAMPLE_EMPTY;
            return;
        }
        /* The budget's share as it is now: throttles of the same
         * application may have begun or ended during the period. */
        uint32_t target = PeriodTargetHundredths(loop->record);
        uint32_t load = (uint32_t)EstimateLoadHundredths(&first, &last);
        ControlPeriodEnded(loop, target, load);
        /* What the target would use running free, from what it used in
         * the share of the period it ran. */
        if (DemandUnderTarget(load, period.ran100ns, last.clock100ns - first.clock100ns, target)) {
            loop->exit = EXIT_CALM;
            return;
        }
        uint64_t firstCpu = first.kernel100ns + first.user100ns;
        uint64_t lastCpu = last.kernel100ns + last.user100ns;
        uint64_t used100ns = lastCpu > firstCpu ? lastCpu - firstCpu : 0;
        uint32_t aimed = target;
        /* A period in which the demand changed is a transient: it owes
         * nothing to the next ones. */
        if (AddToDemandHistory(used100ns, period.ran100ns, &loop->historyUsed100ns,
                               &loop->historyRan100ns))
            loop->shortfall100ns = 0;
        else
            aimed = MakeUpTarget(target, ServiceSettings.ProcessorCount,
                                 last.clock100ns - loop->lastClock100ns,
                                 lastCpu > loop->lastCpu100ns ? lastCpu - loop->lastCpu100ns : 0,
                                 &loop->shortfall100ns);
        loop->lastCpu100ns = lastCpu;
        loop->lastClock100ns = last.clock100ns;
        SetRunShare(loop, RunShareForDemand(aimed, ServiceSettings.ProcessorCount,
                                            loop->historyRan100ns, loop->historyUsed100ns));
    }
}
