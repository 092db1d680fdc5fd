/*
 * Fine control's arithmetic: the share of each duty cycle a target runs, in
 * millionths, where it starts, how a control period's load moves it, how
 * one cycle's pauses realise it, and when the target's own demand is under
 * its target.
 */
#include "monitor/monitor.h"
#include "throttle/fine_arithmetic.h"

/* A period off the history's demand by more than this share of its own
 * CPU time (beyond the readings' step) shows a changed demand. */
#define DEMAND_CHANGE_PERCENT 3u
/* Past this much run time the history is halved: an old demand fades. */
#define HISTORY_RAN_100NS (30000ull * CLOCK_UNITS_PER_MS)

static uint32_t ClampShare(uint64_t share)
{
    if (share < MIN_RUN_SHARE)
        return MIN_RUN_SHARE;
    return share > FULL_RUN_SHARE ? FULL_RUN_SHARE : (uint32_t)share;
}

uint32_t StartingRunShare(uint32_t targetHundredths, uint32_t loadHundredths)
{
    if (loadHundredths <= targetHundredths)
        return FULL_RUN_SHARE;
    return ClampShare(((uint64_t)FULL_RUN_SHARE * targetHundredths + loadHundredths / 2) /
                      loadHundredths);
}

uint32_t RunShareForDemand(uint32_t targetHundredths, uint32_t processors, uint64_t ran100ns,
                           uint64_t cpu100ns)
{
    if (cpu100ns == 0)
        return FULL_RUN_SHARE;
    /* The demand running free is cpu / ran of one processor, that is
     * cpu * 10000 / (ran * processors) hundredths of the machine; the share
     * is the target over it, in millionths. Products stay far below 2^64
     * for periods of hours. */
    long double share = (long double)targetHundredths * processors * ran100ns * 100.0L / cpu100ns;
    return ClampShare(share > FULL_RUN_SHARE ? FULL_RUN_SHARE : (uint64_t)(share + 0.5L));
}

bool DemandChanged(uint64_t cpu100ns, uint64_t ran100ns, uint64_t historyCpu100ns,
                   uint64_t historyRan100ns)
{
    if (historyRan100ns == 0)
        return true;
    long double expected = (long double)historyCpu100ns * ran100ns / historyRan100ns;
    long double difference = expected > cpu100ns ? expected - cpu100ns : cpu100ns - expected;
    return difference > (long double)CPU_READING_STEP_100NS + cpu100ns * DEMAND_CHANGE_PERCENT / 100.0L;
}

void SeedDemandHistory(uint32_t loadHundredths, uint32_t processors, uint64_t *historyUsed100ns,
                       uint64_t *historyRan100ns)
{
    /* A point of the machine is processors / 100 of one processor; over
     * this much run time a point's error is one reading's step, so the
     * figure counts for as much as a period's readings can tell. On few
     * processors it outweighs a short period; on many it gives way. */
    uint64_t ran = (uint64_t)CPU_READING_STEP_100NS * 100u / (processors ? processors : 1u);
    *historyRan100ns = ran;
    *historyUsed100ns = (uint64_t)loadHundredths * processors * ran / 10000u;
}

bool AddToDemandHistory(uint64_t used100ns, uint64_t ran100ns, uint64_t *historyUsed100ns,
                        uint64_t *historyRan100ns)
{
    bool changed = DemandChanged(used100ns, ran100ns, *historyUsed100ns, *historyRan100ns);
    if (changed) {
        *historyUsed100ns = 0;
        *historyRan100ns = 0;
    }
    if (*historyRan100ns > HISTORY_RAN_100NS) {
        *historyUsed100ns /= 2;
        *historyRan100ns /= 2;
    }
    *historyUsed100ns += used100ns;
    *historyRan100ns += ran100ns;
    return changed;
}

uint32_t MakeUpTarget(uint32_t targetHundredths, uint32_t processors, uint64_t span100ns,
                      uint64_t used100ns, int64_t *shortfall100ns)
{
    int64_t wanted = (int64_t)((uint64_t)targetHundredths * processors * span100ns / 10000u);
    int64_t shortfall = *shortfall100ns + wanted - (int64_t)used100ns;
    if (shortfall > wanted)
        shortfall = wanted;
    if (shortfall < -wanted)
        shortfall = -wanted;
    *shortfall100ns = shortfall;
    /* Within a step the shortfall may be no more than the last reading's
     * truncation. */
    int64_t step = CPU_READING_STEP_100NS;
    int64_t beyond = shortfall > step ? shortfall - step : shortfall < -step ? shortfall + step : 0;
    if (wanted == 0)
        return targetHundredths;
    int64_t aimed = targetHundredths + (int64_t)targetHundredths * (beyond / 2) / wanted;
    return aimed < 1 ? 1u : (uint32_t)aimed;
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
