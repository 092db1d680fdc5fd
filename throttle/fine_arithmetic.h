/*
 * The fine controller's arithmetic: run shares, the history of a target's
 * demand, the shortfall it makes up and the plan of each duty cycle.
 * Loads and targets in hundredths of a percent of the machine, times in
 * 100-ns units, shares in millionths of a cycle.
 */
#ifndef LARKSPIRE_FINE_ARITHMETIC_H
#define LARKSPIRE_FINE_ARITHMETIC_H

#include <stdint.h>

/* Fine control's duty cycles: about FINE_CYCLE_MS each, never a run pause
 * planned under FINE_SHORTEST_RUN_MS (longer suspend pauses instead), and
 * a control period of FINE_PERIOD_MS. */
#define FINE_CYCLE_MS 100u
#define FINE_SHORTEST_RUN_MS 1u
#define FINE_PERIOD_MS 2000u
#define FULL_RUN_SHARE 1000000u
/* CPU times move in steps of up to 15.625 ms (the Windows timer tick; Wine
 * counts 10 ms): the difference of two readings is off by less than a step. */
#define CPU_READING_STEP_100NS 156250u
#define MIN_RUN_SHARE 100u    /* cycles of 10 s: 1 ms running, the rest suspended */
/* CPU times move in steps of up to 15.625 ms: over a run shorter than four
 * steps a period's CPU time says little of the demand. */
#define LEAST_DEMAND_RUN_100NS (4u * 156250u)

/* The share that brings a target with that load while running free down
 * to the target; a full share when the load is not above it. */
uint32_t StartingRunShare(uint32_t targetHundredths, uint32_t loadHundredths);
/* The share that brings a target that used cpu100ns while it ran ran100ns
 * down to the target on that many processors; a full share when it used
 * nothing. Against the last share this is a move in proportion to the
 * error: share * target / load is share + share * (target - load) / load. */
uint32_t RunShareForDemand(uint32_t targetHundredths, uint32_t processors, uint64_t ran100ns,
                           uint64_t cpu100ns);
/* Whether a period in which the target used cpu100ns while it ran ran100ns
 * disagrees with the demand of the history by more than the readings'
 * resolution: the demand changed. */
bool DemandChanged(uint64_t cpu100ns, uint64_t ran100ns, uint64_t historyCpu100ns,
                   uint64_t historyRan100ns);
/* The history of a target's demand before its first period: what
 * detection saw, weighed as a figure that may be a whole point off. */
void SeedDemandHistory(uint32_t loadHundredths, uint32_t processors, uint64_t *historyUsed100ns,
                       uint64_t *historyRan100ns);
/* Adds a period to the history of a target's demand, which starts again
 * with the period when the demand changed (then true) and forgets its
 * oldest part beyond a bounded length. */
bool AddToDemandHistory(uint64_t used100ns, uint64_t ran100ns, uint64_t *historyUsed100ns,
                        uint64_t *historyRan100ns);
/* Adds a period of span100ns that used used100ns to the shortfall, kept
 * within one period's target CPU time, and returns the target the next
 * period aims at: its own, moved by half of what the shortfall exceeds a
 * reading's step, so that the load over many periods meets the target. */
uint32_t MakeUpTarget(uint32_t targetHundredths, uint32_t processors, uint64_t span100ns,
                      uint64_t used100ns, int64_t *shortfall100ns);
/* MakeUpTarget as the loop's integral step (fine_integral.cpp): a period
 * run at the share shareMillionths adds to the shortfall only when the
 * share could move the way the error asks; at a bound the error pushes
 * against, the shortfall so far still aims the next period. */
uint32_t IntegralStepTarget(uint32_t targetHundredths, uint32_t processors, uint64_t span100ns,
                            uint64_t used100ns, uint32_t shareMillionths, int64_t *shortfall100ns);
/* Whether a target that showed loadHundredths while it ran ran100ns of a
 * period of span100ns would use less than its target running free. */
bool DemandUnderTarget(uint32_t loadHundredths, uint64_t ran100ns, uint64_t span100ns,
                       uint32_t targetHundredths);
/* The pauses of the next duty cycle of a period that so far lasted
 * elapsed100ns and ran the target ran100ns of it. */
void PlanFineDutyCycle(uint32_t shareMillionths, uint64_t ran100ns, uint64_t elapsed100ns,
                       uint32_t *suspendMs, uint32_t *runMs);

#endif
