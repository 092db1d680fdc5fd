/*
 * A candidate thread of fine control's detection pass, as the pass
 * (fine_detection.cpp) and the session rule's choice among the candidates
 * (session_detection.cpp) both see it.
 */
#ifndef LARKSPIRE_FINE_CANDIDATES_H
#define LARKSPIRE_FINE_CANDIDATES_H

#include "monitor/monitor.h"
#include "throttle/controller.h"

#include <stdint.h>

/* The one window every candidate of a pass is measured over. */
#define DETECTION_WINDOW_MS 2000u

/* One candidate thread: open from its first reading to its second. */
struct Candidate {
    OsThreadEntry32 threadEntry;
    uint32_t processIndex;          /* into the pass's processes */
    OsHandle volatile handle;
    CpuReading first;
    CpuReading second;
    bool firstRead;
    bool watched;                   /* by a watch when collected */
    uint32_t loadHundredths;        /* 0 unless both readings were had */
    /* The session rule's choice: its share of the session's budget (0:
     * not held for its session), and whether a throttle was launched. */
    uint32_t sessionTargetHundredths;
    bool launched;
    /* The application rule's choice: its share of the threshold (0: not
     * held for its application), and the load its process left free. */
    uint32_t applicationTargetHundredths;
    uint32_t applicationFreeHundredths;
};

/* Before any launch of the pass: for every process over its threshold, its
 * busiest candidates, as few as bring its total, each free thread counted
 * at its demand, within the threshold, each given its share. */
void ChooseApplicationHolds(const OverloadedProcess *processes, uint32_t processCount,
                            Candidate *candidates, uint32_t candidateCount);

/* Before any launch of the pass: for every session over its budget among
 * the processes, its busiest candidates over the floor, as few as bring
 * the session's total to its budget, each given its share. */
void ChooseSessionHolds(const OverloadedProcess *processes, uint32_t processCount,
                        Candidate *candidates, uint32_t candidateCount);
/* After the launches: every session with a budget among the processes
 * tells the session table its free load, without the launched threads'. */
void PublishSessionPlans(const OverloadedProcess *processes, uint32_t processCount,
                         const Candidate *candidates, uint32_t candidateCount);

/* For each of the processes, whether its account is excluded
 * (account_exclusion.cpp); null when none is, or no room could be had.
 * Free with OsFree. */
bool *FindAccountExcludedProcesses(const OverloadedProcess *processes, uint32_t processCount);

#endif
