/*
 * The events that tell administrators when a throttle began and ended, for
 * whom, and how close it held its target: written under fine control when
 * DetailedEvents is on. The classic controller's events are its own.
 */
#include "config/config.h"
#include "service/service.h"
#include "throttle/throttle_internal.h"

#include <cstdio>

// Carries one throttle's figures from its begin event to its end event in the record's
// ThrottleReport, which these functions share without a lock. ThrottleEventBegan has to come
// first, since it clears the report. Each control period then adds its load, and the loop's end
// stores a reason that ThrottleEventEnded prints with the mean load.
#define EVENT_TEXT_BYTES 1024u
#define ACCOUNT_TEXT_BYTES 160
#define FIGURE_TEXT_BYTES 24

// The values index endReasonTexts, so both lists must keep the same order and length.
enum EndReason { END_CALM, END_TARGET_ENDED, END_STOP, END_FAULT };

static const char *const endReasonTexts[] = {"calm", "the thread or process ended", "stop", "fault"};

static bool Reported(void) { return ServiceSettings.FineControl && ServiceSettings.DetailedEvents; }

// The two-digit remainder keeps its leading zero: 705 gives "7.05".
static void FormatFigure(uint64_t hundredths, char *text)
{
    snprintf(text, FIGURE_TEXT_BYTES, "%u.%02u", (uint32_t)(hundredths / 100u),
             (uint32_t)(hundredths % 100u));
}

// The buffers come without sizes, so account must hold ACCOUNT_TEXT_BYTES and session
// FIGURE_TEXT_BYTES.
static void FormatOwner(const ThrottleRecord *record, char *account, char *session)
{
    if (record->userName[0])
        snprintf(account, ACCOUNT_TEXT_BYTES, "%s\\%s", record->domainName, record->userName);
    else
        snprintf(account, ACCOUNT_TEXT_BYTES, "-");
    if (record->sessionKnown)
        snprintf(session, FIGURE_TEXT_BYTES, "%u", record->sessionId);
    else
        snprintf(session, FIGURE_TEXT_BYTES, "-");
}

void ThrottleEventBegan(ThrottleRecord *record)
{
    ThrottleReport *report = &record->report;
    *report = {};
    if (!Reported())
        return;
    /* The target of the first period, as the fine loop computes it. */
    uint32_t target =
        record->appThresholdHundredths / ThrottleShareDivisor(record->processEntry.th32ProcessID);
    // Integer division can reach 0 when many throttles share a small threshold; the floor keeps
    // the target at 0.01. A threshold of 700 shared by 3 gives 233, shown as 2.33.
    report->targetHundredths = target == 0 ? 1u : target;
    // ThrottleEventEnded tests this flag, not the settings, so an end event is written only after
    // a begin event was due.
    report->began = true;
    char account[ACCOUNT_TEXT_BYTES], session[FIGURE_TEXT_BYTES];
    char load[FIGURE_TEXT_BYTES], aim[FIGURE_TEXT_BYTES];
    FormatOwner(record, account, session);
    FormatFigure(record->threadLoadHundredths, load);
    FormatFigure(report->targetHundredths, aim);
    LogCatalogueEventSized(EVENT_TEXT_BYTES, EV_THROTTLE_BEGUN, record->processEntry.szExeFile,
                           record->processEntry.th32ProcessID, record->threadEntry.th32ThreadID,
                           account, session, load, aim);
}

void ThrottleEventPeriod(ThrottleRecord *record, uint32_t targetHundredths, uint32_t loadHundredths)
{
    record->report.periods++;
    record->report.loadSumHundredths += loadHundredths;
    record->report.targetHundredths = targetHundredths;
}

void ThrottleEventLoopEnded(ThrottleRecord *record, int exit, bool faulted)
{
    // Stands for exits not named below, such as an empty sample or a failed suspend. A fault is
    // tested first, whatever exit the loop had set.
    EndReason reason = END_TARGET_ENDED;
    if (faulted || exit == EXIT_RESUME_FAILED)
        reason = END_FAULT;
    else if (exit == EXIT_CALM)
        reason = END_CALM;
    else if (exit == EXIT_STOP_REQUESTED)
        reason = END_STOP;
    record->report.endReason = reason;
}

void ThrottleEventEnded(const ThrottleRecord *record)
{
    const ThrottleReport *report = &record->report;
    if (!report->began)
        return;
    char account[ACCOUNT_TEXT_BYTES], session[FIGURE_TEXT_BYTES];
    char mean[FIGURE_TEXT_BYTES] = "-", aim[FIGURE_TEXT_BYTES];
    FormatOwner(record, account, session);
    // Without a completed period the mean stays "-", which also avoids dividing by zero. Loads of
    // 700, 720 and 705 sum to 2125 and give 708, shown as 7.08.
    if (report->periods > 0)
        FormatFigure(report->loadSumHundredths / report->periods, mean);
    FormatFigure(report->targetHundredths, aim);
    LogCatalogueEventSized(EVENT_TEXT_BYTES, EV_THROTTLE_ENDED, record->processEntry.szExeFile,
                           record->processEntry.th32ProcessID, record->threadEntry.th32ThreadID,
                           account, session, record->elapsedSeconds / 60u,
                           record->elapsedSeconds % 60u, mean, aim,
                           endReasonTexts[report->endReason]);
}
