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
#include "throttle/session_rule.h"

/* Each session planned once: at the first of its processes. */
static bool FirstOfItsSession(const OverloadedProcess *processes, uint32_t index)
{
    for (uint32_t i = 0; i < index; i++)
        if (processes[i].session == processes[index].session)
            return false;
    return true;
}

static Candidate *BusiestFreeCandidate(const OverloadedProcess *processes, const SessionLoad *session,
                                       Candidate *candidates, uint32_t candidateCount,
                                       uint32_t floorHundredths)
{
    Candidate *busiest = nullptr;
    for (uint32_t i = 0; i < candidateCount; i++) {
        Candidate *candidate = &candidates[i];
        if (processes[candidate->processIndex].session != session ||
            candidate->sessionTargetHundredths || candidate->loadHundredths < floorHundredths)
            continue;
        if (!busiest || candidate->loadHundredths > busiest->loadHundredths)
            busiest = candidate;
    }
    return busiest;
}

void ChooseSessionHolds(const OverloadedProcess *processes, uint32_t processCount,
                        Candidate *candidates, uint32_t candidateCount)
{
    uint32_t floorHundredths = SessionCandidateFloorHundredths();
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
        uint32_t chosen = 0;
        while (SessionNeedsAnotherHold(session)) {
            Candidate *busiest = BusiestFreeCandidate(processes, session, candidates,
                                                      candidateCount, floorHundredths);
            if (!busiest)
                break;
            /* Marked at once, so that the next search passes it over. */
            busiest->sessionTargetHundredths = LEAST_SESSION_TARGET_HUNDREDTHS;
            HoldInSessionPlan(session, busiest->loadHundredths);
            chosen++;
        }
        if (chosen == 0)
            continue;
        uint32_t share = SessionShareHundredths(session->budgetHundredths, session->freeHundredths,
                                                session->heldCount);
        for (uint32_t i = 0; i < candidateCount; i++)
            if (processes[candidates[i].processIndex].session == session &&
                candidates[i].sessionTargetHundredths)
                candidates[i].sessionTargetHundredths = share;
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
