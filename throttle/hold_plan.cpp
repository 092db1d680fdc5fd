/*
 * The choice of held threads that the application rule and the session
 * rule share (hold_plan.h).
 */
#include "throttle/hold_plan.h"
#include "base/base.h"
#include "throttle/fine_candidates.h"

bool PlanNeedsAnotherHold(const HoldPlan *plan)
{
    int64_t room = (int64_t)plan->budgetHundredths - plan->freeHundredths;
    return room < (int64_t)plan->heldCount * LEAST_HELD_TARGET_HUNDREDTHS;
}

void HoldInPlan(HoldPlan *plan, uint32_t countedHundredths)
{
    plan->freeHundredths -= countedHundredths;
    if (plan->freeHundredths < 0)
        plan->freeHundredths = 0;
    plan->heldCount++;
}

uint32_t PlanShareHundredths(uint32_t budgetHundredths, int64_t freeHundredths,
                             uint32_t heldCount)
{
    int64_t room = (int64_t)budgetHundredths - freeHundredths;
    return SharedThreshold(room > 0 ? (uint32_t)room : 0u, heldCount);
}

static Candidate *BusiestLeft(Candidate *candidates, uint32_t candidateCount,
                              const CandidateChoice *choice)
{
    Candidate *busiest = nullptr;
    for (uint32_t i = 0; i < candidateCount; i++) {
        Candidate *candidate = &candidates[i];
        if (candidate->*choice->target || !choice->eligible(candidate, choice->context))
            continue;
        if (!busiest || candidate->loadHundredths > busiest->loadHundredths)
            busiest = candidate;
    }
    return busiest;
}

uint32_t ChooseBusiestFirst(HoldPlan *plan, Candidate *candidates, uint32_t candidateCount,
                            const CandidateChoice *choice)
{
    uint32_t chosen = 0;
    while (PlanNeedsAnotherHold(plan)) {
        Candidate *busiest = BusiestLeft(candidates, candidateCount, choice);
        if (!busiest)
            break;
        /* Marked at once, so that the next search passes it over. */
        busiest->*choice->target = LEAST_HELD_TARGET_HUNDREDTHS;
        HoldInPlan(plan, choice->countedHundredths(busiest, choice->context));
        chosen++;
    }
    if (chosen == 0)
        return 0;
    uint32_t share = PlanShareHundredths(plan->budgetHundredths, plan->freeHundredths,
                                         plan->heldCount);
    for (uint32_t i = 0; i < candidateCount; i++)
        if (candidates[i].*choice->target && choice->eligible(&candidates[i], choice->context))
            candidates[i].*choice->target = share;
    return chosen;
}
