/*
 * The soak: thousands of simulated service-hours of the churn run, in runs
 * of a few days each on a fresh machine, printing what they covered and
 * what they found. Exit status 0 when every invariant held, 1 otherwise.
 *
 *   soak [HOURS] [--run-hours N] [--seed S] [--processors P]
 *
 * Each run starts the whole service on a new simulated machine, checks the
 * handles and heap blocks the service holds at every simulated hour's end
 * against its live throttles, stops it, and checks that it left no thread
 * suspended, no marker, no count and statistics that match its commands.
 * Between runs the simulation is reset, so the process's whole heap at each
 * run's start shows whether anything outlives a run.
 */
#include "tests/native/reliability/churn.h"

#include "platform/sim/sim.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <map>
#include <string>
#include <vector>

/* Bytes the process has taken from its heap and not given back. */
static uint64_t ProcessHeapBytes(void)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    return (uint64_t)mallinfo2().uordblks;
#else
    return (uint64_t)(unsigned)mallinfo().uordblks;
#endif
}

static double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

static void Usage(void)
{
    fprintf(stderr, "usage: soak [HOURS] [--run-hours N] [--seed S] [--processors P]\n");
    exit(2);
}

struct Totals {
    uint64_t hours = 0, passes = 0, detections = 0, processes = 0, threads = 0, spells = 0;
    uint64_t reused = 0, throttles = 0, throttledSeconds = 0;
    int minHandleExcess = 1 << 30, maxHandleExcess = -(1 << 30);
    int minBlockExcess = 1 << 30, maxBlockExcess = -(1 << 30);
    int mostLiveThrottles = 0;
    std::map<uint32_t, uint64_t> events;
    std::vector<std::string> problems;
    std::vector<uint64_t> heapAtRunStart;
};

static void Add(Totals *totals, const ChurnOutcome &run, int runIndex)
{
    totals->hours += run.samples.size();
    totals->passes += run.passes;
    totals->detections += run.detections;
    totals->processes += run.processesCreated;
    totals->threads += run.threadsCreated;
    totals->spells += run.spinSpells;
    totals->reused += run.idsReused;
    totals->throttles += run.throttlesBegun;
    totals->throttledSeconds += run.throttledSeconds;
    for (const ChurnHourSample &sample : run.samples) {
        int handleExcess = sample.openHandles - sample.liveThrottles - run.baselineHandles;
        int blockExcess = sample.serviceBlocks - sample.liveThrottles - run.baselineBlocks;
        totals->minHandleExcess = std::min(totals->minHandleExcess, handleExcess);
        totals->maxHandleExcess = std::max(totals->maxHandleExcess, handleExcess);
        totals->minBlockExcess = std::min(totals->minBlockExcess, blockExcess);
        totals->maxBlockExcess = std::max(totals->maxBlockExcess, blockExcess);
        totals->mostLiveThrottles = std::max(totals->mostLiveThrottles, sample.liveThrottles);
    }
    for (const auto &[id, entries] : run.eventCounts)
        totals->events[id] += entries;
    for (const std::string &problem : run.problems)
        totals->problems.push_back("run " + std::to_string(runIndex + 1) + ", " + problem);
}

int main(int argc, char **argv)
{
    uint64_t totalHours = 1000;
    uint32_t runHours = 48;
    uint64_t seed = 1;
    uint32_t processors = 2;
    for (int i = 1; i < argc; i++) {
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(argv[i], "--run-hours") == 0 && value) {
            runHours = (uint32_t)strtoul(value, nullptr, 10);
            i++;
        } else if (strcmp(argv[i], "--seed") == 0 && value) {
            seed = strtoull(value, nullptr, 10);
            i++;
        } else if (strcmp(argv[i], "--processors") == 0 && value) {
            processors = (uint32_t)strtoul(value, nullptr, 10);
            i++;
        } else if (argv[i][0] >= '0' && argv[i][0] <= '9') {
            totalHours = strtoull(argv[i], nullptr, 10);
        } else {
            Usage();
        }
    }
    if (totalHours == 0 || runHours == 0 || processors == 0)
        Usage();
    uint64_t runCount = (totalHours + runHours - 1) / runHours;

    printf("Larkspire CPU soak: %llu simulated service-hours in %llu runs of up to %u h, "
           "%u processors, seed %llu\n",
           (unsigned long long)totalHours, (unsigned long long)runCount, runHours, processors,
           (unsigned long long)seed);
    fflush(stdout);

    auto startedAt = std::chrono::steady_clock::now();
    Totals totals;
    for (uint64_t runIndex = 0; runIndex < runCount; runIndex++) {
        ResetMachineAndService();
        totals.heapAtRunStart.push_back(ProcessHeapBytes());

        ChurnPlan plan;
        plan.seed = seed * 1000003u + runIndex;
        plan.hours = (uint32_t)std::min<uint64_t>(runHours, totalHours - runIndex * runHours);
        plan.processors = processors;
        /* Each run's tick counter wraps at another point of it. */
        plan.tickAtStart = 0xFFFFFFFFu - (uint32_t)((runIndex * 7919u % (plan.hours * 60u)) * 60000u);
        ChurnOutcome outcome;
        RunChurn(plan, &outcome);
        SimShutdown();
        Add(&totals, outcome, (int)runIndex);

        int mostHandles = 0, mostBlocks = 0;
        for (const ChurnHourSample &sample : outcome.samples) {
            mostHandles = std::max(mostHandles, sample.openHandles);
            mostBlocks = std::max(mostBlocks, sample.serviceBlocks);
        }
        double elapsedS = SecondsSince(startedAt);
        printf("run %llu/%llu: %zu h, %llu throttles, at most %d handles and %d heap blocks "
               "(baseline %d and %d), heap at start %llu B, %zu problems  [%.0f s]\n",
               (unsigned long long)runIndex + 1, (unsigned long long)runCount,
               outcome.samples.size(), (unsigned long long)outcome.throttlesBegun, mostHandles,
               mostBlocks, outcome.baselineHandles, outcome.baselineBlocks,
               (unsigned long long)totals.heapAtRunStart.back(), outcome.problems.size(),
               elapsedS);
        fflush(stdout);
    }
    ResetMachineAndService();
    totals.heapAtRunStart.push_back(ProcessHeapBytes());
    SimShutdown();
    double elapsedS = SecondsSince(startedAt);

    printf("\ncovered:\n");
    printf("  %llu simulated service-hours, %llu scan passes, %llu detection passes\n",
           (unsigned long long)totals.hours, (unsigned long long)totals.passes,
           (unsigned long long)totals.detections);
    printf("  %llu processes and %llu threads created, %llu ids reused, %llu spells of spinning\n",
           (unsigned long long)totals.processes, (unsigned long long)totals.threads,
           (unsigned long long)totals.reused, (unsigned long long)totals.spells);
    printf("  %llu throttles begun and ended, %.1f throttled hours, at most %d live at an hour's end\n",
           (unsigned long long)totals.throttles, totals.throttledSeconds / 3600.0,
           totals.mostLiveThrottles);
    printf("  events:");
    for (const auto &[id, entries] : totals.events)
        printf(" %u x%llu", id, (unsigned long long)entries);
    printf("\n");

    /* The process heap at each run's start, after a reset: the service's
     * own blocks are counted exactly above; this catches anything else that
     * outlives a run. The allocator's caches and the simulation's containers
     * settle over the first runs, so growth is judged over the second half. */
    const std::vector<uint64_t> &heap = totals.heapAtRunStart;
    size_t middle = heap.size() / 2;
    long long firstHalfGrowth = (long long)heap[middle] - (long long)heap.front();
    long long secondHalfGrowth = (long long)heap.back() - (long long)heap[middle];
    bool heapMeasured = heap.back() != 0;

    printf("\nfound:\n");
    printf("  handles at each hour's end, over the live throttles' own: %+d to %+d of the "
           "start's (a detection in progress holds 2, a throttle not yet started 1 less)\n",
           totals.minHandleExcess, totals.maxHandleExcess);
    printf("  service heap blocks at each hour's end, over the live throttles' records: %+d to "
           "%+d of the start's (a detection in progress holds 1)\n",
           totals.minBlockExcess, totals.maxBlockExcess);
    if (heapMeasured) {
        const char *tunables = getenv("GLIBC_TUNABLES");
        bool cacheOff = tunables && strstr(tunables, "tcache_count=0");
        printf("  process heap in use at each run's start: %llu B at the first, %llu B half-way, "
               "%llu B after the last (%+lld B, then %+lld B)%s\n",
               (unsigned long long)heap.front(), (unsigned long long)heap[middle],
               (unsigned long long)heap.back(), firstHalfGrowth, secondHalfGrowth,
               cacheOff ? "" : "; the allocator's per-thread caches were on, which adds noise");
        /* A leak of even one small record per throttle grows by far more. */
        if (secondHalfGrowth > 32 * 1024)
            totals.problems.push_back("the process heap grew by " +
                                      std::to_string(secondHalfGrowth) +
                                      " B over the second half of the runs");
    } else {
        printf("  process heap: not measurable in this build (a sanitizer's allocator)\n");
    }
    if (totals.problems.empty()) {
        printf("  no problems: no handle or memory growth, every target released, "
               "statistics equal to the throttles begun and their seconds\n");
    } else {
        printf("  %zu problems:\n", totals.problems.size());
        for (size_t i = 0; i < totals.problems.size() && i < 40; i++)
            printf("    %s\n", totals.problems[i].c_str());
        if (totals.problems.size() > 40)
            printf("    ... and %zu more\n", totals.problems.size() - 40);
    }
    printf("\n%.0f s of real time, %.0f simulated hours per real second\n", elapsedS,
           elapsedS > 0 ? totals.hours / elapsedS : 0.0);
    return totals.problems.empty() ? 0 : 1;
}
