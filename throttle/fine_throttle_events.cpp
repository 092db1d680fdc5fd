/*
 * The events that tell administrators when a throttle began and ended, for
 * whom, and how close it held its target: written under fine control and
 * report-only, and by the classic controller when ThrottleEvents asks for
 * them (classic_throttle_events.cpp).
 */
#include "base/base.h"
#include "service/service.h"
#include "throttle/busy_gate.h"
#include "throttle/control_loop.h"
#include "throttle/fine_throttle_events.h"
#include "throttle/session_rule.h"

#include <cstdio>
#include <cstring>

#define EVENT_TEXT_BYTES 1024u
#define ACCOUNT_TEXT_BYTES 160
// The longest figure, 4294967295.99, takes 13 characters, so the percent sign EndReport appends
// and the terminator still fit. FormatOwner also assumes this size for the session text.
#define FIGURE_TEXT_BYTES 24

enum EndReason { END_CALM, END_TARGET_ENDED, END_STOP, END_FAULT, END_EXCLUDED };

static const char *const endReasonTexts[] = {"calm", "the thread or process ended", "stop", "fault",
                                              "excluded"};

static void FormatFigure(uint64_t hundredths, char *text)
{
    FormatHundredthsFixed(hundredths, text, FIGURE_TEXT_BYTES);
}

static void FormatOwner(const ThrottleRecord *record, char *account, char *session)
{
    FormatThrottleAccount(record, account, ACCOUNT_TEXT_BYTES);
    FormatThrottleSession(record, session, FIGURE_TEXT_BYTES);
}

#define RULE_TEXT_BYTES 16

static void BeginReport(ThrottleRecord *record, uint32_t targetHundredths, bool wouldHold)
{
    ThrottleReport *report = &record->report;
    *report = {};
    report->targetHundredths = targetHundredths;
    report->began = true;
    char account[ACCOUNT_TEXT_BYTES], session[FIGURE_TEXT_BYTES];
    char load[FIGURE_TEXT_BYTES], aim[FIGURE_TEXT_BYTES];
    FormatOwner(record, account, session);
    FormatFigure(record->threadLoadHundredths, load);
    FormatFigure(report->targetHundredths, aim);
    char rule[RULE_TEXT_BYTES], budget[FIGURE_TEXT_BYTES];
    FormatRuleFields(record, rule, sizeof rule, budget, sizeof budget);
    if (wouldHold)
        LogCatalogueEventSized(EVENT_TEXT_BYTES, EV_WOULD_HOLD_BEGUN, record->processEntry.szExeFile,
                               record->processEntry.th32ProcessID, record->threadEntry.th32ThreadID,
                               account, session, load, aim, rule, budget);
    else
        LogCatalogueEventSized(EVENT_TEXT_BYTES, EV_THROTTLE_BEGUN, record->processEntry.szExeFile,
                               record->processEntry.th32ProcessID, record->threadEntry.th32ThreadID,
                               account, session, load, aim, rule, budget);
}

void FineThrottleBegan(ThrottleRecord *record, uint32_t targetHundredths)
{
    BeginReport(record, targetHundredths, false);
}

void WouldHoldBegan(ThrottleRecord *record, uint32_t targetHundredths)
{
    BeginReport(record, targetHundredths, true);
}

// Called once per control period, after the begin call has cleared the sums. Only the load is
// accumulated; the target is overwritten, so the end event shows the last period's target even if
// it moved during the throttle.
void FinePeriodReported(ThrottleRecord *record, uint32_t targetHundredths, uint32_t loadHundredths)
{
    record->report.periods++;
    record->report.loadSumHundredths += loadHundredths;
    record->report.targetHundredths = targetHundredths;
}

void FineLoopEnded(ThrottleRecord *record, int exit, bool faulted)
{
    EndReason reason = END_TARGET_ENDED;
    if (faulted || exit == EXIT_RESUME_FAILED)
        reason = END_FAULT;
    else if (exit == EXIT_CALM)
        reason = END_CALM;
    else if (exit == EXIT_STOP_REQUESTED)
        reason = END_STOP;
    else if (exit == EXIT_EXCLUDED)
        reason = END_EXCLUDED;
    record->report.endReason = reason;
}

static void EndReport(const ThrottleRecord *record, bool wouldHold)
{
    const ThrottleReport *report = &record->report;
    /* A throttle that ended before its loop began wrote no begin event. */
    if (!report->began)
        return;
    char account[ACCOUNT_TEXT_BYTES], session[FIGURE_TEXT_BYTES];
    char mean[FIGURE_TEXT_BYTES] = "-", aim[FIGURE_TEXT_BYTES];
    FormatOwner(record, account, session);
    /* A throttle that ended within its first period has no mean. */
    if (report->periods > 0) {
        FormatFigure(report->loadSumHundredths / report->periods, mean);
        snprintf(mean + strlen(mean), FIGURE_TEXT_BYTES - strlen(mean), "%%");
    }
    FormatFigure(report->targetHundredths, aim);
    char rule[RULE_TEXT_BYTES], budget[FIGURE_TEXT_BYTES + 24];
    FormatRuleFields(record, rule, sizeof rule, budget, sizeof budget);
    /* HoldWhenBusyPct's time yielding follows the budget, where it is set. */
    size_t budgetLength = strlen(budget);
    FormatYielding(record, budget + budgetLength, sizeof budget - budgetLength);
    char held[FIGURE_TEXT_BYTES];
    snprintf(held, sizeof held, "%u:%02u", (unsigned)(record->elapsedSeconds / 60u),
             (unsigned)(record->elapsedSeconds % 60u));
    if (wouldHold)
        LogCatalogueEventSized(EVENT_TEXT_BYTES, EV_WOULD_HOLD_ENDED, record->processEntry.szExeFile,
                               record->processEntry.th32ProcessID, record->threadEntry.th32ThreadID,
                               account, session, held, mean, aim,
                               endReasonTexts[report->endReason], rule, budget);
    else
        LogCatalogueEventSized(EVENT_TEXT_BYTES, EV_THROTTLE_ENDED, record->processEntry.szExeFile,
                               record->processEntry.th32ProcessID, record->threadEntry.th32ThreadID,
                               account, session, held, mean, aim,
                               endReasonTexts[report->endReason], rule, budget);
}

void FineThrottleEnded(const ThrottleRecord *record) { EndReport(record, false); }
void WouldHoldEnded(const ThrottleRecord *record) { EndReport(record, true); }
