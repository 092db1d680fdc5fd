/*
 * The session rule of fine control: the monitored processes of one
 * logged-on session may use together at most the session's budget, and
 * the session's busiest threads are held, as few as can bring its total to
 * the budget. Loads in hundredths of a percent of the machine.
 *
 * The scan pass sums each session's loads (SessionLoad, in the pass's
 * record); detection chooses the threads to hold (session_detection.cpp);
 * the fine loop recomputes each held thread's share of the budget every
 * control period from a process-wide table of the session's throttles
 * (session_table.cpp) and takes the lower of its rules' targets
 * (session_rule.cpp).
 */
#ifndef LARKSPIRE_SESSION_RULE_H
#define LARKSPIRE_SESSION_RULE_H

#include <stddef.h>
#include <stdint.h>

#define SESSION_ACCOUNT_CHARS 64
/* The least target of a thread held for its session: 0.01 point. */
#define LEAST_SESSION_TARGET_HUNDREDTHS 1u

/* One session as a scan pass saw it, and detection's plan for it. */
struct SessionLoad {
    uint32_t sessionId;
    uint32_t loadHundredths;     /* its monitored processes' loads, summed */
    uint32_t budgetHundredths;   /* 0: none (session 0, exempt, no setting) */
    char userName[SESSION_ACCOUNT_CHARS];
    char domainName[SESSION_ACCOUNT_CHARS];
    /* Written by detection before any launch: the load of the session's
     * throttles as the table last heard it, the load left free, and the
     * session's threads held for it (already and newly). */
    bool planned;
    uint32_t registeredHundredths;
    int64_t freeHundredths;
    uint32_t heldCount;
};

/* Which rule set a throttle's target in its last period. */
enum TargetRule { RULE_APPLICATION, RULE_SESSION };

/* A throttle's part in the session rule; all zero (the application rule
 * alone, no session budget in use) for every throttle before this rule. */
struct SessionHold {
    bool budgetsInUse;            /* session budgets applied in the pass that found it */
    uint32_t sessionId;
    uint32_t budgetHundredths;    /* its session's, 0 for none */
    bool sessionRule;             /* held for its session's budget */
    bool sessionOnly;             /* and not for its application's threshold */
    bool registered;              /* in the session table */
    uint32_t sessionTargetHundredths; /* its share of the budget, as last computed */
    TargetRule rule;
};

struct ThrottleRecord;

/* ---- Detection's arithmetic (session_rule.cpp) ----------------------------- */

/* The plan's start, before any launch of the pass: the free load is the
 * session's sum less its throttles' latest loads. */
void BeginSessionPlan(SessionLoad *session);
/* Whether the free load leaves the budget too little room: under one least
 * target for each thread held for the session. */
bool SessionNeedsAnotherHold(const SessionLoad *session);
void HoldInSessionPlan(SessionLoad *session, uint32_t threadLoadHundredths);
/* What the budget leaves after the free load, shared among the held
 * threads, never under the least target. */
uint32_t SessionShareHundredths(uint32_t budgetHundredths, int64_t freeHundredths,
                                uint32_t heldCount);

/* The working record's session part for a thread found in that session
 * (null: no session budgets in use), held for its application's threshold
 * or not, and for its session at that share (0: not). */
void SetSessionHold(ThrottleRecord *working, const SessionLoad *session, bool forApplication,
                    uint32_t sessionTargetHundredths);

/* ---- The fine loop's side (session_rule.cpp) -------------------------------- */

/* Enters a throttle of a session with a budget into the session table; a
 * thread held for its session alone that finds no room is let go at its
 * first period. */
void JoinSessionRule(ThrottleRecord *record);
void LeaveSessionRule(ThrottleRecord *record, bool calm);
/* The target of the coming period: the application's, or the session's
 * share where that is lower (startOfLoop: the share detection planned,
 * before the session's other new throttles have joined). Notes the rule. */
uint32_t RuleTargetHundredths(ThrottleRecord *record, uint32_t applicationTargetHundredths,
                              bool startOfLoop);
/* A period's end: the throttle's load and demand go to the table, and it
 * is calm when every rule that holds it is: its own demand under the
 * application's target, its session's demand under the budget. */
bool RulesAreCalm(ThrottleRecord *record, uint32_t loadHundredths, uint64_t ran100ns,
                  uint64_t span100ns, uint32_t applicationTargetHundredths);

/* Polled before every duty cycle: a thread held for its session alone goes
 * as soon as any thread held for the session found it calm, without
 * waiting for its own period's end. */
bool SessionLetsGo(const ThrottleRecord *record);

/* " rule=session budget=25.00%", " rule=application budget=25.00%", or
 * " rule=application" in a session without a budget; "" when no session
 * budget was in use: what the Status value and the throttle events append. */
void FormatTargetRule(const ThrottleRecord *record, char *text, size_t textBytes);
/* The same as two fields of the throttle events: the rule ("application"
 * or "session") and the session's budget ("25.00%", or "-" for none). */
void FormatRuleFields(const ThrottleRecord *record, char *rule, size_t ruleBytes, char *budget,
                      size_t budgetBytes);

/* ---- The table of live throttles per session (session_table.cpp) ------------ */

/* The free load and budget of a session as a pass measured them; a budget
 * of 0 lets its throttles go. Detection adds the session, a scan pass only
 * updates one the table has. */
void PublishSessionLoad(uint32_t sessionId, uint32_t budgetHundredths, int64_t freeHundredths,
                        bool addSession);
/* The latest loads of the session's throttles, summed. */
uint32_t SessionThrottleLoadHundredths(uint32_t sessionId);
uint32_t SessionHeldCount(uint32_t sessionId);
bool EnterSessionTable(uint32_t threadId, uint32_t sessionId, bool sessionHeld,
                       uint32_t loadHundredths);
/* A throttle that leaves calm runs free from now on: its demand counts as free. */
void LeaveSessionTable(uint32_t threadId, bool calm);
/* A period's load, and its demand when the period ran long enough to tell. */
void ReportSessionPeriod(uint32_t threadId, uint32_t loadHundredths, bool demandKnown,
                         uint32_t demandHundredths);
/* The share of each thread held for the session: the budget less the free
 * load and the latest loads of the throttles held for their applications
 * alone, shared among the held threads; and its budget (0: none). */
uint32_t SessionTableShareHundredths(uint32_t sessionId, uint32_t *budgetHundredths);
/* The free load, the loads of the throttles held for their applications
 * alone and the demands of those held for the session, against the budget. */
bool SessionDemandUnderBudget(uint32_t sessionId);
/* Whether a held thread found the session calm since it was last held
 * for (or it has no budget any more). */
bool SessionIsCalm(uint32_t sessionId);
/* Forgets every session and throttle, as in a new process. */
void ResetSessionTable(void);

#endif
