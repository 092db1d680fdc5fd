/*
 * The soak: thousands of simulated service-hours of the churn run, in runs
 * of a few days each on a fresh machine, printing what they covered and
 * what they found. Exit status 0 when every invariant held, 1 otherwise.
 *
 *   soak [HOURS] [--run-hours N] [--seed S] [--processors P]
 *   soak --replay RUN_SEED [--run-hours N] [--processors P]
 *
 * Each run's seed chooses its controller (fine or classic), its settings,
 * its workload and a schedule of faults and kills aimed at the throttles.
 * The run starts the whole service on a new simulated machine (again after
 * each kill), checks after every step that nothing is suspended that the
 * service does not hold, that every suspension is in the ledger and that
 * the statistics are the commands', checks the handles and heap blocks at
 * every simulated hour's end against the live throttles, stops it, starts
 * it once more and checks that nothing is left suspended, marked, counted
 * or listed. A run with a problem prints the command that replays it.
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
    fprintf(stderr, "usage: soak [HOURS] [--run-hours N] [--seed S] [--processors P]\n"
                    "       soak --replay RUN_SEED [--run-hours N] [--processors P]\n");
    exit(2);
}

struct Totals {
    uint64_t hours = 0, passes = 0, detections = 0, processes = 0, threads = 0, spells = 0;
    uint64_t reused = 0, throttles = 0, throttledSeconds = 0;
    uint64_t steps = 0, faults = 0, killsArmed = 0, kills = 0, starts = 0, leftSuspended = 0;
    uint64_t fineRuns = 0, classicRuns = 0;
    int minHandleExcess = 1 << 30, maxHandleExcess = -(1 << 30);
    int minBlockExcess = 1 << 30, maxBlockExcess = -(1 << 30);
    int mostLiveThrottles = 0;
    std::map<uint32_t, uint64_t> events;
    std::vector<std::string> problems;
    std::vector<uint64_t> heapAtRunStart;
    std::vector<uint64_t> replays;           /* seeds of the runs with problems */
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
    totals->steps += run.steps;
    totals->faults += run.faultsArmed;
    totals->killsArmed += run.killsArmed;
    totals->kills += run.kills;
    totals->leftSuspended += run.leftSuspended;
    totals->starts += run.starts;
    for (const ChurnHourSample &sample : run.samples) {
        int handleExcess = sample.handleExcess;
        int blockExcess = sample.blockExcess;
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
    bool replay = false;
    uint64_t replaySeed = 0;
    for (int i = 1; i < argc; i++) {
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(argv[i], "--run-hours") == 0 && value) {
            runHours = (uint32_t)strtoul(value, nullptr, 10);
            i++;
        } else if (strcmp(argv[i], "--seed") == 0 && value) {
            seed = strtoull(value, nullptr, 10);
            i++;
        } else if (strcmp(argv[i], "--replay") == 0 && value) {
            replay = true;
            replaySeed = strtoull(value, nullptr, 10);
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
    if (replay)
        totalHours = runHours;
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

        uint64_t runSeed = replay ? replaySeed : seed * 1000003u + runIndex;
        uint32_t hours = (uint32_t)std::min<uint64_t>(runHours, totalHours - runIndex * runHours);
        ChurnPlan plan = ChooseChurnPlan(runSeed, hours, processors);
        (plan.fineControl ? totals.fineRuns : totals.classicRuns)++;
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
        printf("run %llu/%llu, seed %llu (%s): %zu h, %llu steps, %llu throttles, %u faults "
               "and %u kills armed, %u deaths, at most %d handles and %d heap blocks "
               "(baseline %d and %d), heap at start %llu B, %zu problems  [%.0f s]\n",
               (unsigned long long)runIndex + 1, (unsigned long long)runCount,
               (unsigned long long)runSeed, DescribeChurnPlan(plan).c_str(),
               outcome.samples.size(), (unsigned long long)outcome.steps,
               (unsigned long long)outcome.throttlesBegun, outcome.faultsArmed, outcome.killsArmed,
               outcome.kills, mostHandles, mostBlocks, outcome.baselineHandles,
               outcome.baselineBlocks, (unsigned long long)totals.heapAtRunStart.back(),
               outcome.problems.size(), elapsedS);
        if (!outcome.problems.empty()) {
            printf("  first: %s\n  replay: scripts/soak.sh --replay %llu --run-hours %u "
                   "--processors %u\n",
                   outcome.problems[0].c_str(), (unsigned long long)runSeed, hours, processors);
            totals.replays.push_back(runSeed);
        }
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
    printf("  %llu fine and %llu classic runs; %llu steps, each followed by the invariants' check\n",
           (unsigned long long)totals.fineRuns, (unsigned long long)totals.classicRuns,
           (unsigned long long)totals.steps);
    printf("  %llu faults and failures and %llu kills armed; %llu deaths, which left %llu "
           "threads suspended for the next start; %llu starts of the service\n",
           (unsigned long long)totals.faults, (unsigned long long)totals.killsArmed,
           (unsigned long long)totals.kills, (unsigned long long)totals.leftSuspended,
           (unsigned long long)totals.starts);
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
        printf("  replay a run by its seed: scripts/soak.sh --replay SEED --run-hours %u "
               "--processors %u, with SEED one of:",
               runHours, processors);
        for (uint64_t replaySeed : totals.replays)
            printf(" %llu", (unsigned long long)replaySeed);
        printf("\n");
    }
    printf("\n%.0f s of real time, %.0f simulated hours per real second\n", elapsedS,
           elapsedS > 0 ? totals.hours / elapsedS : 0.0);
    return totals.problems.empty() ? 0 : 1;
}
