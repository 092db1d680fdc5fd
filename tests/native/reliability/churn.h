/*
 * A long run of the whole service on a busy simulated machine: processes
 * and threads come and go, some threads spin for a while, and the ids of
 * ended ones are soon given to new ones. Used by the churn test (a few
 * hours) and by the soak command (thousands).
 */
#ifndef LARKSPIRE_TEST_RELIABILITY_CHURN_H
#define LARKSPIRE_TEST_RELIABILITY_CHURN_H

#include "platform/sim/sim.h"

#include <stdint.h>
#include <string>
#include <vector>

/* A fault, a failure or a kill that the driver arms at atMs: the nth call
 * of op from then on by a throttle thread (a kill: of the service). */
struct ChurnFault {
    enum Kind { FAILURE, FAULT, KILL };
    uint64_t atMs;
    Kind kind;
    SimOp op;
    uint32_t nth;
};

struct ChurnPlan {
    uint64_t seed = 1;
    uint32_t hours = 3;
    uint32_t processors = 2;
    /* The chance, in percent, that a new thread has a spell of spinning. */
    uint32_t spinPercent = 10;
    /* GetTickCount at the start; the default wraps it after half an hour. */
    uint32_t tickAtStart = 0xFFFFFFFFu - 1800000u;
    /* The settings: fine control or the classic controller, the base
     * threshold in percent (0: the default's) and the sampling period. */
    bool fineControl = false;
    uint32_t thresholdPct = 0;
    uint32_t sampleSeconds = 10;
    /* What the run arms as it goes, in time order; none by default. */
    std::vector<ChurnFault> faults;
};

/* Everything a run does, chosen from seed alone: the controller, the
 * settings, the workload's seed and a schedule of faults and kills over
 * hours on a machine of processors. The same seed gives the same run. */
ChurnPlan ChooseChurnPlan(uint64_t seed, uint32_t hours, uint32_t processors);
/* "fine, 25 %, 10 s, 4 faults, 1 kill": the plan's choices, for a report. */
std::string DescribeChurnPlan(const ChurnPlan &plan);

/* What the machine looked like at the end of one simulated hour. */
struct ChurnHourSample {
    uint32_t hour;
    int openHandles;
    int liveThrottles;
    int liveProcesses;
    int liveThreads;
    int serviceBlocks;         /* heap blocks the service holds */
    /* Over the live throttles' own and the start of the service's life. */
    int handleExcess;
    int blockExcess;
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
    uint64_t steps = 0;                  /* driver steps, the invariants checked after each */
    uint32_t faultsArmed = 0;            /* faults and failures */
    uint32_t killsArmed = 0;
    uint32_t kills = 0;                  /* lives of the service a kill cut short */
    uint32_t leftSuspended = 0;          /* threads a death left suspended */
    uint32_t starts = 0;                 /* of the service, the last check's included */
    /* Everything that broke an invariant, one line each; empty when all held. */
    std::vector<std::string> problems;
};

/* Runs the service on a freshly reset machine for plan.hours simulated
 * hours, started again after each kill, then stops it, starts it once more
 * (the start that releases what a dead service left) and checks what it
 * left. After every step of the workload: no thread is suspended that the
 * service does not hold (a marker, or the ledger after a kill or a failed
 * resumption), every suspension is in the ledger, and the statistics equal
 * the commands run so far. The machine is left as the run ended; the
 * caller shuts the simulation down. */
void RunChurn(const ChurnPlan &plan, ChurnOutcome *outcome);

/* Puts the simulation and the service's process-wide state back to a new
 * machine and a new process. */
void ResetMachineAndService(void);

#endif
