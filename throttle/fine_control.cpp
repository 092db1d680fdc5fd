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
 * next one. Its record names its own passes and loop.
 */
#include "base/base.h"
#include "config/config.h"
#include "throttle/busy_gate.h"
#include "monitor/monitor.h"
#include "service/service.h"
#include "throttle/calm_span.h"
#include "throttle/commands.h"
#include "throttle/control_loop.h"
#include "throttle/fine_arithmetic.h"
#include "throttle/fine_throttle_events.h"
#include "throttle/fine_watch.h"
#include "throttle/hold_plan.h"
#include "throttle/hold_floor.h"
#include "throttle/launch.h"
#include "throttle/session_rule.h"

/* The fine loop's own state: the share of each duty cycle the target runs,
 * and the history its demand is estimated from: the CPU time it used and
 * the time it ran (100-ns units). */
struct FineLoop {
    ControlLoop *loop;
    uint32_t startTargetHundredths; /* the first period's, by every rule */
    uint32_t runShareMillionths;
    uint64_t historyUsed100ns;
    uint64_t historyRan100ns;
    /* CPU time the target fell short of its target since the history
     * began (negative: used more), and the previous period's last reading
     * (its CPU time and clock), from which the next shortfall counts so
     * that the target's run between two periods counts too. */
    int64_t shortfall100ns;
    uint64_t lastCpu100ns;
    uint64_t lastClock100ns;
    CalmSpan calm;
    /* With HoldWhenBusyPct: the demand its pauses keep off the machine's
     * load as last added to the gate's sum, and whether this period had a
     * cycle without a pause. */
    uint32_t hiddenHundredths;
    bool periodYielded;
};

/* One control period so far, by the precise clock. */
struct FinePeriod {
    uint64_t start100ns;
    uint64_t ran100ns;      /* the target's run pauses */
    uint64_t elapsed100ns;
};

/* What the application may have, shared among its held threads. */
static uint32_t ApplicationShareHundredths(const ThrottleRecord *record, uint32_t sharing)
{
    return PlanShareHundredths(record->appThresholdHundredths, record->applicationFreeHundredths,
                               sharing);
}

uint32_t PeriodTargetHundredths(const ThrottleRecord *record)
{
    return ApplicationShareHundredths(record,
                                      ThrottleShareDivisor(record->processEntry.th32ProcessID));
}

FinePeriodFigures EndFinePeriod(ControlLoop *loop, DutySplit shown, const CpuReading *first,
                                const CpuReading *last)
{
    /* A changed entry reaches the throttle here, with no release. */
    ThrottleRecord *record = loop->record;
    record->appThresholdHundredths = LatestApplicationThreshold(
        record->processEntry.th32ProcessID, record->appThresholdHundredths);
    FinePeriodFigures figures;
    figures.applicationTarget = PeriodTargetHundredths(loop->record);
    figures.target = RuleTargetHundredths(loop->record, figures.applicationTarget, false);
    figures.load = (uint32_t)EstimateLoadHundredths(first, last);
    ControlPeriodEnded(loop, shown, figures.target, figures.load);
    return figures;
}

static bool EndLoop(ControlLoop *loop, ThrottleExit exit)
{
    loop->exit = exit;
    return false;
}

/* A cycle without a pause while the machine is under HoldWhenBusyPct: the
 * same hold, counting the time as run and as yielding. */
static bool RunYieldingCycle(FineLoop *fine, FinePeriod *period)
{
    ControlLoop *loop = fine->loop;
    if (StopIsRequested())
        return EndLoop(loop, EXIT_STOP_REQUESTED);
    uint64_t from = OsReadPreciseClock();
    OsSleep(FINE_CYCLE_MS);
    uint64_t now = OsReadPreciseClock();
    period->ran100ns += now - from;
    period->elapsed100ns = now - period->start100ns;
    fine->periodYielded = true;
    loop->record->report.yieldingMs += (uint32_t)((now - from) / CLOCK_UNITS_PER_MS);
    if (StopIsRequested())
        return EndLoop(loop, EXIT_STOP_REQUESTED);
    return true;
}

/* One duty cycle; false with the loop's exit set when the throttle ends. */
static bool RunFineDutyCycle(FineLoop *fine, FinePeriod *period)
{
    ControlLoop *loop = fine->loop;
    if (SessionLetsGo(loop->record))
        return EndLoop(loop, EXIT_CALM);
    if (ProcessIsLetGo(loop->record->processEntry.th32ProcessID))
        return EndLoop(loop, EXIT_EXCLUDED);
    if (!HoldsAreWanted())
        return RunYieldingCycle(fine, period);
    uint32_t suspendMs, runMs;
    PlanFineDutyCycle(fine->runShareMillionths, period->ran100ns, period->elapsed100ns, &suspendMs,
                      &runMs);
    /* A stop that came before this suspend is heeded before it: a stop
     * sequence that found no live throttle must not meet a new suspension. */
    if (StopIsRequested())
        return EndLoop(loop, EXIT_STOP_REQUESTED);
    uint64_t resumed = 0;
    switch (RunCappedCycle(&loop->hold, suspendMs, runMs, &resumed)) {
    case CYCLE_SUSPEND_FAILED: return EndLoop(loop, EXIT_SUSPEND_FAILED);
    case CYCLE_RESUME_FAILED: return EndLoop(loop, EXIT_RESUME_FAILED);
    /* A stop that ended the pause early ends the throttle now. */
    case CYCLE_STOPPED: return EndLoop(loop, EXIT_STOP_REQUESTED);
    case CYCLE_RAN: break;
    }
    uint64_t now = OsReadPreciseClock();
    period->ran100ns += now - resumed;
    period->elapsed100ns = now - period->start100ns;
    if (StopIsRequested())
        return EndLoop(loop, EXIT_STOP_REQUESTED);
    return true;
}

/* The run share as the split of a nominal 1000 ms that the Status value
 * shows. */
static DutySplit ShownSplit(const FineLoop *fine)
{
    uint32_t runMs = fine->runShareMillionths / (FULL_RUN_SHARE / 1000u);
    return {1000u - runMs, runMs};
}

/* The first share: the budget as it will be shared once every throttle
 * the same pass launched for the process is live, not as it is shared now
 * (those launched after this one may not have started yet). */
uint32_t StartingTargetHundredths(const ThrottleRecord *record)
{
    uint32_t live = ThrottleShareDivisor(record->processEntry.th32ProcessID);
    uint32_t sharing = record->startDivisor > live ? record->startDivisor : live;
    return ApplicationShareHundredths(record, sharing);
}

static void StartFineLoop(FineLoop *fine)
{
    ThrottleRecord *record = fine->loop->record;
    fine->startTargetHundredths =
        RuleTargetHundredths(record, StartingTargetHundredths(record), true);
    fine->runShareMillionths =
        StartingRunShare(fine->startTargetHundredths, record->threadLoadHundredths);
    SeedDemandHistory(record->threadLoadHundredths, ServiceSettings.ProcessorCount,
                      &fine->historyUsed100ns, &fine->historyRan100ns);
}

/* What the target would use running free beyond what it used, added to
 * the gate's sum in place of what this hold added before. */
static void NoteHiddenDemand(FineLoop *fine, uint32_t loadHundredths)
{
    if (ServiceSettings.HoldWhenBusyHundredths == 0 || fine->historyRan100ns == 0)
        return;
    uint64_t demand = fine->historyUsed100ns * WHOLE_MACHINE_HUNDREDTHS /
                      (fine->historyRan100ns * ServiceSettings.ProcessorCount);
    uint32_t hidden = demand > loadHundredths ? (uint32_t)(demand - loadHundredths) : 0u;
    AddHeldHiddenDemand((int32_t)hidden - (int32_t)fine->hiddenHundredths);
    fine->hiddenHundredths = hidden;
}

/* The proportional and integral step after a period. A period that ran
 * free for a while says nothing of the share: it only moves the reading
 * the next shortfall counts from. */
static void StepShare(FineLoop *fine, const FinePeriod *period, const CpuReading *first,
                      const CpuReading *last, uint32_t target)
{
    uint64_t firstCpu = first->kernel100ns + first->user100ns;
    uint64_t lastCpu = last->kernel100ns + last->user100ns;
    if (fine->periodYielded) {
        fine->periodYielded = false;
        fine->lastCpu100ns = lastCpu;
        fine->lastClock100ns = last->clock100ns;
        return;
    }
    uint64_t used100ns = lastCpu > firstCpu ? lastCpu - firstCpu : 0;
    uint32_t aimed = target;
    /* A period in which the demand changed is a transient: it owes
     * nothing to the next ones. */
    if (AddToDemandHistory(used100ns, period->ran100ns, &fine->historyUsed100ns,
                           &fine->historyRan100ns))
        fine->shortfall100ns = 0;
    else
        aimed = IntegralStepTarget(target, ServiceSettings.ProcessorCount,
                                   last->clock100ns - fine->lastClock100ns,
                                   lastCpu > fine->lastCpu100ns ? lastCpu - fine->lastCpu100ns : 0,
                                   fine->runShareMillionths, &fine->shortfall100ns);
    fine->lastCpu100ns = lastCpu;
    fine->lastClock100ns = last->clock100ns;
    fine->runShareMillionths = RunShareForDemand(aimed, ServiceSettings.ProcessorCount,
                                                 fine->historyRan100ns, fine->historyUsed100ns);
}

static void RunFineLoop(void *context)
{
    FineLoop *fine = (FineLoop *)context;
    ControlLoop *loop = fine->loop;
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
        if (fine->lastClock100ns == 0) {
            fine->lastCpu100ns = first.kernel100ns + first.user100ns;
            fine->lastClock100ns = first.clock100ns;
        }
        FinePeriod period = {first.clock100ns, 0, 0};
        while (period.elapsed100ns < FINE_PERIOD_MS * CLOCK_UNITS_PER_MS)
            if (!RunFineDutyCycle(fine, &period))
                return;
        if (!ReadCpuTimes(SampleKind::ThreadHandle, control, &last)) {
            loop->exit = EXIT_LAST_SAMPLE_EMPTY;
            return;
        }
        FinePeriodFigures figures = EndFinePeriod(loop, ShownSplit(fine), &first, &last);
        uint32_t target = figures.target, load = figures.load;
        /* What the target would use running free, from what it used in
         * the share of the span it ran, against each rule that holds it.
         * A period of runs too short to read still reports to the rules. */
        CalmFigures calm;
        bool judged = CalmSpanReady(&fine->calm, &first, &last, period.ran100ns, &calm);
        if (!judged)
            calm = {load, period.ran100ns, last.clock100ns - first.clock100ns};
        if (RulesAreCalm(loop->record, calm.loadHundredths, calm.ran100ns, calm.span100ns,
                         figures.applicationTarget) &&
            judged) {
            loop->exit = EXIT_CALM;
            return;
        }
        NoteHiddenDemand(fine, load);
        StepShare(fine, &period, &first, &last, target);
        NoteHoldFloor(loop, fine->runShareMillionths, fine->historyUsed100ns,
                      fine->historyRan100ns, target);
    }
}

static void ControlFineLoop(ControlLoop *loop)
{
    FineLoop fine = {};
    fine.loop = loop;
    JoinSessionRule(loop->record);
    StartFineLoop(&fine);
    FineThrottleBegan(loop->record, fine.startTargetHundredths);
    bool ran = RunControlLoop(loop, ShownSplit(&fine), RunFineLoop, &fine);
    AddHeldHiddenDemand(-(int32_t)fine.hiddenHundredths);
    LeaveSessionRule(loop->record, loop->exit == EXIT_CALM);
    FineLoopEnded(loop->record, loop->exit, !ran);
}

const Controller ControllerFine = {
    .name = "fine",
    .readBaseThreshold = ReadFineBaseThreshold,
    .allocateSampleTable = AllocateFineSampleTable,
    .scan = FineScanProcesses,
    .pauseBetweenPasses = LookThroughPause,
    .detect = FineDetectRunawayThreads,
    .control = ControlFineLoop,
    .serviceStarted = ReportEffectiveSettings,
    .throttleEnded = FineThrottleEnded,
    .calmReleased = WatchReleasedThread,
    .recordLaunch = RecordThrottleLaunch,
    .recordEnd = RecordThrottleEnd,
    .statusLead = nullptr,
};
