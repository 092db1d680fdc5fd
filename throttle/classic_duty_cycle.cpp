/*
 * The split of a nominal 1000 ms between suspending and running a target,
 * and how one control period's measured load moves it.
 */
#include "throttle/throttle.h"

void StartingDutyCycle(uint32_t appThresholdPct, uint32_t *suspendMs, uint32_t *runMs)
{
    *runMs = appThresholdPct * 1000u / 100u;
    *suspendMs = (100000u - appThresholdPct * 1000u) / 100u;
}

void AdjustDutyCycle(uint32_t targetLoad, int32_t periodLoad, uint32_t *suspendMs, uint32_t *runMs)
{
    /* The sums wrap in 32 bits as the comparisons below expect; signed
     * readings are taken only where the floors ask for them. */
    int32_t difference = (int32_t)(targetLoad - (uint32_t)periodLoad);
    int32_t step = 10 * (difference / 2);
    uint32_t split = *suspendMs - (uint32_t)step;
    if ((int32_t)split <= 0)
        split = 0;
    if (split <= 1000u) {
        *suspendMs = split;
        *runMs = 1000u - split;
        return;
    }
    /* Escalated: no run pause at all, and the suspension moves by a further
     * 150 ms per point, without an upper limit. */
    split -= 150u * (uint32_t)difference;
    if ((int32_t)split <= 150)
        split = 150;
    *suspendMs = split;
    *runMs = 0;
}
