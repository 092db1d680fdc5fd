/*
 * The session rule's arithmetic and its part in a throttle's life: the
 * plan detection makes for a session over its budget, the target of each
 * period as the lower of the application's and the session's, the calm
 * rule of both, and the text that names the rule.
 */
#include "base/base.h"
#include "config/config.h"
#include "throttle/fine_arithmetic.h"
#include "throttle/session_rule.h"
#include "throttle/throttle.h"

#include <cstdio>
#include <cstring>

void BeginSessionPlan(SessionLoad *session)
{
    session->planned = true;
    session->registeredHundredths = SessionThrottleLoadHundredths(session->sessionId);
    session->freeHundredths = (int64_t)session->loadHundredths - session->registeredHundredths;
    if (session->freeHundredths < 0)
        session->freeHundredths = 0;
    session->heldCount = SessionHeldCount(session->sessionId);
}

bool SessionNeedsAnotherHold(const SessionLoad *session)
{
    int64_t room = (int64_t)session->budgetHundredths - session->freeHundredths;
    return room < (int64_t)session->heldCount * LEAST_SESSION_TARGET_HUNDREDTHS;
}

void HoldInSessionPlan(SessionLoad *session, uint32_t threadLoadHundredths)
{
    session->freeHundredths -= threadLoadHundredths;
    if (session->freeHundredths < 0)
        session->freeHundredths = 0;
    session->heldCount++;
}

uint32_t SessionShareHundredths(uint32_t budgetHundredths, int64_t freeHundredths,
                                uint32_t heldCount)
{
    int64_t room = (int64_t)budgetHundredths - freeHundredths;
    int64_t share = heldCount ? room / heldCount : room;
    return share < (int64_t)LEAST_SESSION_TARGET_HUNDREDTHS ? LEAST_SESSION_TARGET_HUNDREDTHS
                                                           : (uint32_t)share;
}

void SetSessionHold(ThrottleRecord *working, const SessionLoad *session, bool forApplication,
                    uint32_t sessionTargetHundredths)
{
    SessionHold *hold = &working->session;
    memset(hold, 0, sizeof *hold);
    if (!session)
        return;
    hold->budgetsInUse = true;
    hold->sessionId = session->sessionId;
    hold->budgetHundredths = session->budgetHundredths;
    hold->sessionRule = sessionTargetHundredths != 0;
    hold->sessionOnly = hold->sessionRule && !forApplication;
    hold->sessionTargetHundredths = sessionTargetHundredths;
    hold->rule = hold->sessionOnly ? RULE_SESSION : RULE_APPLICATION;
}

void JoinSessionRule(ThrottleRecord *record)
{
    SessionHold *hold = &record->session;
    if (hold->budgetHundredths == 0)
        return;
    hold->registered = EnterSessionTable(record->threadEntry.th32ThreadID, hold->sessionId,
                                         hold->sessionRule, record->threadLoadHundredths);
}

void LeaveSessionRule(ThrottleRecord *record, bool calm)
{
    if (!record->session.registered)
        return;
    record->session.registered = false;
    LeaveSessionTable(record->threadEntry.th32ThreadID, calm);
}

uint32_t RuleTargetHundredths(ThrottleRecord *record, uint32_t applicationTargetHundredths,
                              bool startOfLoop)
{
    SessionHold *hold = &record->session;
    if (!hold->sessionRule)
        return applicationTargetHundredths;
    if (!startOfLoop && hold->registered) {
        uint32_t budget;
        hold->sessionTargetHundredths = SessionTableShareHundredths(hold->sessionId, &budget);
        hold->budgetHundredths = budget;
    }
    uint32_t session = hold->sessionTargetHundredths;
    bool sessionSets = hold->sessionOnly || session < applicationTargetHundredths;
    hold->rule = sessionSets ? RULE_SESSION : RULE_APPLICATION;
    return sessionSets ? session : applicationTargetHundredths;
}

/* CPU times move in steps of up to 15.625 ms: over a run shorter than four
 * steps a period's CPU time says little of the demand, and a period that
 * hardly ran keeps the demand the table has. */
#define LEAST_DEMAND_RUN_100NS (4u * 156250u)

/* What the thread would use running free, from what it used in the share
 * of the period it ran. */
static uint32_t DemandHundredths(uint32_t loadHundredths, uint64_t ran100ns, uint64_t span100ns)
{
    uint64_t demand = (uint64_t)loadHundredths * span100ns / ran100ns;
    return demand > WHOLE_MACHINE_HUNDREDTHS ? WHOLE_MACHINE_HUNDREDTHS : (uint32_t)demand;
}

bool RulesAreCalm(ThrottleRecord *record, uint32_t loadHundredths, uint64_t ran100ns,
                  uint64_t span100ns, uint32_t applicationTargetHundredths)
{
    SessionHold *hold = &record->session;
    bool applicationCalm = hold->sessionOnly ||
                           DemandUnderTarget(loadHundredths, ran100ns, span100ns,
                                             applicationTargetHundredths);
    if (!hold->registered)
        /* Without the table the session's demand is unknown: the
         * application's rule alone decides, and a thread held for its
         * session alone goes. */
        return applicationCalm;
    bool demandKnown = ran100ns >= LEAST_DEMAND_RUN_100NS;
    ReportSessionPeriod(record->threadEntry.th32ThreadID, loadHundredths, demandKnown,
                        demandKnown ? DemandHundredths(loadHundredths, ran100ns, span100ns) : 0u);
    if (!hold->sessionRule)
        return applicationCalm;
    return applicationCalm && SessionDemandUnderBudget(hold->sessionId);
}

bool SessionLetsGo(const ThrottleRecord *record)
{
    const SessionHold *hold = &record->session;
    return hold->sessionOnly && hold->registered && SessionIsCalm(hold->sessionId);
}

void FormatRuleFields(const ThrottleRecord *record, char *rule, size_t ruleBytes, char *budget,
                      size_t budgetBytes)
{
    const SessionHold *hold = &record->session;
    bool session = hold->budgetsInUse && hold->rule == RULE_SESSION;
    snprintf(rule, ruleBytes, "%s", session ? "session" : "application");
    if (hold->budgetsInUse && hold->budgetHundredths != 0) {
        char figure[16];
        FormatHundredthsFixed(hold->budgetHundredths, figure, sizeof figure);
        snprintf(budget, budgetBytes, "%s%%", figure);
    } else {
        snprintf(budget, budgetBytes, "-");
    }
}

void FormatTargetRule(const ThrottleRecord *record, char *text, size_t textBytes)
{
    const SessionHold *hold = &record->session;
    if (!hold->budgetsInUse) {
        if (textBytes)
            text[0] = 0;
        return;
    }
    const char *rule = hold->rule == RULE_SESSION ? "session" : "application";
    if (hold->budgetHundredths == 0) {
        snprintf(text, textBytes, " rule=%s", rule);
        return;
    }
    char budget[16];
    FormatHundredthsFixed(hold->budgetHundredths, budget, sizeof budget);
    snprintf(text, textBytes, " rule=%s budget=%s%%", rule, budget);
}
