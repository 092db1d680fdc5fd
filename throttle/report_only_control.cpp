/*
 * Report-only control: fine control's scan and detection launch their
 * throttles as usual, and each throttle measures its target every control
 * period without ever suspending it. The Status value shows the target the
 * thread would be held at and its load running free; the throttle ends by
 * fine control's calm rule, once that load falls under the target. The
 * start and stop commands and the statistics are left out: no one was held.
 */
#include "config/config.h"
#include "monitor/monitor.h"
#include "service/service.h"
#include "throttle/control_loop.h"
#include "throttle/fine_arithmetic.h"
#include "throttle/fine_throttle_events.h"
#include "throttle/session_rule.h"

#include <cstdio>

/* The target runs the whole of every cycle. */
static const DutySplit RUNNING_FREE = {0u, 1000u};

/* The rule that set the target, as the Status value names it: the one
 * place a rule other than the application's would be named. */
static const char *HoldingRule(const ThrottleRecord *record)
{
    return record->session.rule == RULE_SESSION ? "session" : "application";
}

static void WriteWouldHoldLead(const ThrottleRecord *record, char *text, size_t textBytes)
{
    snprintf(text, textBytes, "would hold by %s rule: ", HoldingRule(record));
}

static void LeaveNothing(const ThrottleRecord *record) { (void)record; }

/* After event 100, as every start event: then the settings in force. */
static void ReportOnlyStarted(void)
{
    LogCatalogueEvent(EV_REPORT_ONLY);
    ReportEffectiveSettings();
}

static void RunReportOnlyLoop(void *context)
{
    ControlLoop *loop = (ControlLoop *)context;
    uintptr_t control = (uintptr_t)loop->hold.control;
    for (;;) {
        if (ProcessIsLetGo(loop->record->processEntry.th32ProcessID)) {
            loop->exit = EXIT_EXCLUDED;
            return;
        }
        CpuReading first = {}, last = {};
        first.stampKind = last.stampKind = StampKind::PreciseClock;
        if (!ReadCpuTimes(SampleKind::ThreadHandle, control, &first)) {
            loop->exit = EXIT_FIRST_SAMPLE_EMPTY;
            return;
        }
        if (!WaitOutPreciseSpan(first.clock100ns, FINE_PERIOD_MS)) {
            loop->exit = EXIT_STOP_REQUESTED;
            return;
        }
        if (!ReadCpuTimes(SampleKind::ThreadHandle, control, &last)) {
            loop->exit = EXIT_LAST_SAMPLE_EMPTY;
            return;
        }
        /* Nothing holds it, so nothing else would notice that it ended: its
         * times stay readable, and a period across its end is no load. */
        if (first.exit100ns != 0 || last.exit100ns != 0) {
            loop->exit = EXIT_TARGET_ENDED;
            return;
        }
        FinePeriodFigures figures = EndFinePeriod(loop, RUNNING_FREE, &first, &last);
        /* Running free the whole period, its load is its demand. */
        uint64_t span100ns = last.clock100ns - first.clock100ns;
        if (RulesAreCalm(loop->record, figures.load, span100ns, span100ns,
                         figures.applicationTarget)) {
            loop->exit = EXIT_CALM;
            return;
        }
    }
}

static void ControlReportOnlyLoop(ControlLoop *loop)
{
    JoinSessionRule(loop->record);
    WouldHoldBegan(loop->record,
                   RuleTargetHundredths(loop->record, StartingTargetHundredths(loop->record), true));
    bool ran = RunControlLoop(loop, RUNNING_FREE, RunReportOnlyLoop, loop);
    LeaveSessionRule(loop->record, loop->exit == EXIT_CALM);
    FineLoopEnded(loop->record, loop->exit, !ran);
}

const Controller ControllerReportOnly = {
    .name = "report-only",
    .readBaseThreshold = ReadFineBaseThreshold,
    .allocateSampleTable = AllocateFineSampleTable,
    .scan = FineScanProcesses,
    .pauseBetweenPasses = LookThroughPause,
    .detect = FineDetectRunawayThreads,
    .control = ControlReportOnlyLoop,
    .serviceStarted = ReportOnlyStarted,
    .throttleEnded = WouldHoldEnded,
    .calmReleased = nullptr,
    .recordLaunch = LeaveNothing,
    .recordEnd = LeaveNothing,
    .statusLead = WriteWouldHoldLead,
};
