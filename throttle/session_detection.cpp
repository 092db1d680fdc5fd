/*
 * The session rule's choice in fine control's detection pass. For each
 * session over its budget: the free load is the session's sum less its
 * throttles' latest loads; its candidates over the floor are taken from
 * the busiest while the free load leaves the budget less than one least
 * target for each thread held for the session; each chosen thread's share
 * is what the budget leaves after the free load, shared among the held
 * threads. Candidates of equal load go in snapshot order.
 */
#include "config/config.h"
#include "throttle/fine_candidates.h"
#include "throttle/hold_plan.h"
#include "throttle/session_rule.h"

/* Each session planned once: at the first of its processes. */
static bool FirstOfItsSession(const OverloadedProcess *processes, uint32_t index)
{
    for (uint32_t i = 0; i < index; i++)
        if (processes[i].session == processes[index].session)
            return false;
    return true;
}

struct SessionChoice {
    const OverloadedProcess *processes;
    const SessionLoad *session;
    uint32_t floorHundredths;
};

static bool InSessionOverFloor(const Candidate *candidate, const void *context)
{
    const SessionChoice *choice = (const SessionChoice *)context;
    return choice->processes[candidate->processIndex].session == choice->session &&
           candidate->loadHundredths >= choice->floorHundredths;
}

/* The session's sum is of loads: a chosen thread leaves it its load. */
static uint32_t CountedAtLoad(const Candidate *candidate, const void *context)
{
    (void)context;
    return candidate->loadHundredths;
}

void ChooseSessionHolds(const OverloadedProcess *processes, uint32_t processCount,
                        Candidate *candidates, uint32_t candidateCount)
{
    SessionChoice sessionChoice = {processes, nullptr, SessionCandidateFloorHundredths()};
    const CandidateChoice choice = {InSessionOverFloor, CountedAtLoad,
                                    &Candidate::sessionTargetHundredths, &sessionChoice};
    for (uint32_t p = 0; p < processCount; p++) {
        SessionLoad *session = processes[p].session;
        if (!session || session->budgetHundredths == 0 || !FirstOfItsSession(processes, p))
            continue;
        BeginSessionPlan(session);
        /* In the table before any launch: a new throttle enters at once. */
        PublishSessionLoad(session->sessionId, session->budgetHundredths, session->freeHundredths,
                           true);
        if (session->loadHundredths <= session->budgetHundredths)
            continue;
        HoldPlan plan = {session->budgetHundredths, session->freeHundredths, session->heldCount};
        sessionChoice.session = session;
        ChooseBusiestFirst(&plan, candidates, candidateCount, &choice);
        session->freeHundredths = plan.freeHundredths;
        session->heldCount = plan.heldCount;
    }
}

void PublishSessionPlans(const OverloadedProcess *processes, uint32_t processCount,
                         const Candidate *candidates, uint32_t candidateCount)
{
    for (uint32_t p = 0; p < processCount; p++) {
        SessionLoad *session = processes[p].session;
        if (!session || !session->planned || !FirstOfItsSession(processes, p))
            continue;
        int64_t freeHundredths = (int64_t)session->loadHundredths - session->registeredHundredths;
        for (uint32_t i = 0; i < candidateCount; i++)
            if (processes[candidates[i].processIndex].session == session && candidates[i].launched)
                freeHundredths -= candidates[i].loadHundredths;
        PublishSessionLoad(session->sessionId, session->budgetHundredths, freeHundredths, true);
    }
}
