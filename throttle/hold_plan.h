/*
 * The arithmetic both rules of fine control choose their held threads by:
 * a budget (an application's threshold, a session's budget), the load left
 * free, and the threads held for it. Threads are taken from the busiest
 * down while the free load leaves the budget less than one least target
 * for each held thread; each held thread's target is then what the budget
 * leaves after the free load, shared among them. Loads in hundredths of a
 * percent of the machine.
 */
#ifndef LARKSPIRE_HOLD_PLAN_H
#define LARKSPIRE_HOLD_PLAN_H

#include <stdint.h>

/* The least target of a held thread: 0.01 point. */
#define LEAST_HELD_TARGET_HUNDREDTHS 1u

struct HoldPlan {
    uint32_t budgetHundredths;
    int64_t freeHundredths;     /* never below 0 */
    uint32_t heldCount;         /* held already and newly */
};

/* Whether the free load leaves the budget too little room: under one least
 * target for each held thread. */
bool PlanNeedsAnotherHold(const HoldPlan *plan);
/* A thread leaves the free load for the held ones; counted is what it
 * counted for in the free load. */
void HoldInPlan(HoldPlan *plan, uint32_t countedHundredths);
/* What the budget leaves after the free load, shared among the held
 * threads, never under the least target. */
uint32_t PlanShareHundredths(uint32_t budgetHundredths, int64_t freeHundredths,
                             uint32_t heldCount);

struct Candidate;

/* One rule's choice among a pass's candidates: which it may hold, what
 * each counts for in the free load, and the field its choice is written
 * to (a share, 0 for not chosen). */
struct CandidateChoice {
    bool (*eligible)(const Candidate *candidate, const void *context);
    uint32_t (*countedHundredths)(const Candidate *candidate, const void *context);
    uint32_t Candidate::*target;
    const void *context;
};

/* Takes eligible candidates not yet chosen from the busiest down (equal
 * loads in snapshot order) while the plan needs another hold, and writes
 * the plan's share into each chosen one. Returns how many it chose. */
uint32_t ChooseBusiestFirst(HoldPlan *plan, Candidate *candidates, uint32_t candidateCount,
                            const CandidateChoice *choice);

#endif
