/*
 * Fine control's arithmetic: the share of each duty cycle a target runs, in
 * millionths, where it starts, how a control period's load moves it, how
 * one cycle's pauses realise it, and when the target's own demand is under
 * its target.
 */
#include "throttle/throttle_internal.h"

#define CLOCK_UNITS_PER_MS 10000u   /* 100-ns units of the precise clock */

uint32_t StartingRunShare(uint32_t targetHundredths, uint32_t loadHundredths)
{
    if (loadHundredths <= targetHundredths)
        return FULL_RUN_SHARE;
    return AdjustRunShare(FULL_RUN_SHARE, targetHundredths, loadHundredths);
}

uint32_t AdjustRunShare(uint32_t shareMillionths, uint32_t targetHundredths, uint32_t loadHundredths)
{
    if (loadHundredths == 0)
        return FULL_RUN_SHARE;
    /* The load is proportional to the share, so share * target / load is
     * the share that meets the target: a move of share * error / load. */
    uint64_t share = ((uint64_t)shareMillionths * targetHundredths + loadHundredths / 2) / loadHundredths;
    if (share < MIN_RUN_SHARE)
        return MIN_RUN_SHARE;
    return share > FULL_RUN_SHARE ? FULL_RUN_SHARE : (uint32_t)share;
}

bool DemandUnderTarget(uint32_t loadHundredths, uint64_t ran100ns, uint64_t span100ns,
                       uint32_t targetHundredths)
{
    /* demand = load * span / ran, compared without the division. */
    return (uint64_t)loadHundredths * span100ns < (uint64_t)targetHundredths * ran100ns;
}

void PlanFineDutyCycle(uint32_t shareMillionths, uint64_t ran100ns, uint64_t elapsed100ns,
                       uint32_t *suspendMs, uint32_t *runMs)
{
    uint64_t cycle = (uint64_t)FINE_CYCLE_MS * CLOCK_UNITS_PER_MS;
    uint64_t shortestRun = (uint64_t)FINE_SHORTEST_RUN_MS * CLOCK_UNITS_PER_MS;
    /* Below the shortest run pause the cycle lengthens instead: the target
     * is suspended for longer pauses around run pauses of that length. */
    if (shareMillionths * cycle < shortestRun * FULL_RUN_SHARE)
        cycle = shortestRun * FULL_RUN_SHARE / shareMillionths;
    /* The run this cycle owes is what the share asks of the period up to
     * the cycle's end less what the period ran so far: a pause that slept
     * longer or shorter than planned is made up in the next cycle. */
    uint64_t owed = shareMillionths * (elapsed100ns + cycle) / FULL_RUN_SHARE;
    uint64_t run = owed > ran100ns ? owed - ran100ns : 0;
    if (run > cycle)
        run = cycle;
    uint32_t cycleMs = (uint32_t)((cycle + CLOCK_UNITS_PER_MS / 2) / CLOCK_UNITS_PER_MS);
    *runMs = (uint32_t)((run + CLOCK_UNITS_PER_MS / 2) / CLOCK_UNITS_PER_MS);
    if (*runMs > cycleMs)
        *runMs = cycleMs;
    *suspendMs = cycleMs - *runMs;
}
