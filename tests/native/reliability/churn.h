/*
 * A long run of the whole service on a busy simulated machine: processes
 * and threads come and go, some threads spin for a while, and the ids of
 * ended ones are soon given to new ones. Used by the churn test (a few
 * hours) and by the soak command (thousands).
 */
#ifndef LARKSPIRE_TEST_RELIABILITY_CHURN_H
#define LARKSPIRE_TEST_RELIABILITY_CHURN_H

#include <stdint.h>
#include <string>
#include <vector>

struct ChurnPlan {
    uint64_t seed = 1;
    uint32_t hours = 3;
    uint32_t processors = 2;
    /* The chance, in percent, that a new thread has a spell of spinning. */
    uint32_t spinPercent = 10;
    /* GetTickCount at the start; the default wraps it after half an hour. */
    uint32_t tickAtStart = 0xFFFFFFFFu - 1800000u;
};

/* What the machine looked like at the end of one simulated hour. */
struct ChurnHourSample {
    uint32_t hour;
    int openHandles;
    int liveThrottles;
    int liveProcesses;
    int liveThreads;
    int serviceBlocks;         /* heap blocks the service holds */
};

struct ChurnOutcome {
    uint64_t simulatedMs = 0;
    uint64_t passes = 0;                 /* scan passes the monitor began */
    uint64_t detections = 0;             /* thread snapshots taken by detection */
    uint64_t processesCreated = 0;
    uint64_t threadsCreated = 0;
    uint64_t spinSpells = 0;             /* times a thread began to spin */
    uint64_t idsReused = 0;              /* process and thread ids given out again */
    uint64_t throttlesBegun = 0;
    uint64_t throttledSeconds = 0;
    int baselineHandles = 0;             /* open handles with no throttle live, at 5 s */
    int baselineBlocks = 0;              /* the service's heap blocks then */
    std::vector<ChurnHourSample> samples;
    std::vector<std::pair<uint32_t, uint64_t>> eventCounts;  /* event id, entries */
    /* Everything that broke an invariant, one line each; empty when all held. */
    std::vector<std::string> problems;
};

/* Runs the service on a freshly reset machine for plan.hours simulated
 * hours, then stops it and checks what it left. The machine is left as the
 * run ended; the caller shuts the simulation down. */
void RunChurn(const ChurnPlan &plan, ChurnOutcome *outcome);

/* Puts the simulation and the service's process-wide state back to a new
 * machine and a new process. */
void ResetMachineAndService(void);

#endif
