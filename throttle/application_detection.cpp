/*
 * The application rule's choice in fine control's detection pass. For each
 * process over its threshold (not one handed for its session alone), its
 * candidates make its free load, each at its demand; they are taken from
 * the busiest while the free load leaves the threshold less than one least
 * target for each of the process's held threads (those held already
 * count), and each chosen thread's target is what the threshold leaves
 * after the free load, shared among them. There is no floor: a thread of
 * any load may be chosen.
 *
 * A thread's demand is its load, but on a machine the monitored processes
 * saturated, a thread that got at least half of what the busiest thread
 * of its process got was held back by the crowd, not by its own needs:
 * it wants a whole processor. A load under one step of the CPU-time
 * readings over the window (15.625 ms of 2 s) says nothing of a demand: it
 * counts as none.
 */
#include "base/base.h"
#include "config/config.h"
#include "monitor/monitor.h"
#include "throttle/fine_candidates.h"
#include "throttle/fine_watch.h"
#include "throttle/hold_plan.h"
#include "throttle/throttle.h"

struct ApplicationChoice {
    uint32_t processIndex;
    bool crowded;
    uint32_t busiestHundredths;
    uint32_t processorHundredths;
    uint32_t readingStepHundredths;
};

/* The coarsest step of the CPU-time readings. */
#define READING_STEP_100NS 156250ull

static bool InProcess(const Candidate *candidate, const void *context)
{
    const ApplicationChoice *choice = (const ApplicationChoice *)context;
    return candidate->processIndex == choice->processIndex;
}

/* A thread a watch decides is not chosen here; it counts as free. */
static bool ChoosableInProcess(const Candidate *candidate, const void *context)
{
    return InProcess(candidate, context) && !WatchDefers(candidate->threadEntry.th32ThreadID);
}

static uint32_t CountedAtDemand(const Candidate *candidate, const void *context)
{
    const ApplicationChoice *choice = (const ApplicationChoice *)context;
    uint32_t load = candidate->loadHundredths;
    if (load < choice->readingStepHundredths)
        return 0;
    bool heldBack = choice->crowded && load > 0 && 2u * load >= choice->busiestHundredths;
    return heldBack && load < choice->processorHundredths ? choice->processorHundredths : load;
}

static void BeginChoice(ApplicationChoice *choice, const Candidate *candidates,
                        uint32_t candidateCount, HoldPlan *plan)
{
    choice->busiestHundredths = 0;
    for (uint32_t i = 0; i < candidateCount; i++)
        if (InProcess(&candidates[i], choice) &&
            candidates[i].loadHundredths > choice->busiestHundredths)
            choice->busiestHundredths = candidates[i].loadHundredths;
    plan->freeHundredths = 0;
    for (uint32_t i = 0; i < candidateCount; i++)
        if (InProcess(&candidates[i], choice))
            plan->freeHundredths += CountedAtDemand(&candidates[i], choice);
}

void ChooseApplicationHolds(const OverloadedProcess *processes, uint32_t processCount,
                            Candidate *candidates, uint32_t candidateCount)
{
    uint32_t processors = ServiceSettings.ProcessorCount ? ServiceSettings.ProcessorCount : 1u;
    uint64_t window100ns = (uint64_t)DETECTION_WINDOW_MS * CLOCK_UNITS_PER_MS;
    uint32_t step =
        (uint32_t)(READING_STEP_100NS * WHOLE_MACHINE_HUNDREDTHS / (window100ns * processors));
    ApplicationChoice context = {0, MonitoredLoadSaturates(), 0,
                                 WHOLE_MACHINE_HUNDREDTHS / processors, step};
    const CandidateChoice choice = {ChoosableInProcess, CountedAtDemand,
                                    &Candidate::applicationTargetHundredths, &context};
    for (uint32_t p = 0; p < processCount; p++) {
        const OverloadedProcess *process = &processes[p];
        if (process->sessionOnly)
            continue;
        context.processIndex = p;
        int live = GetThrottleCount(process->entry.th32ProcessID);
        HoldPlan plan = {process->thresholdHundredths, 0, live > 0 ? (uint32_t)live : 0u};
        BeginChoice(&context, candidates, candidateCount, &plan);
        if (ChooseBusiestFirst(&plan, candidates, candidateCount, &choice) == 0)
            continue;
        uint32_t freeHundredths = (uint32_t)plan.freeHundredths;
        for (uint32_t i = 0; i < candidateCount; i++)
            if (InProcess(&candidates[i], &context))
                candidates[i].applicationFreeHundredths = freeHundredths;
    }
}
