/*
 * Fine control's quick look between scan passes (quick_look.cpp): once per
 * control period the machine's times, and only when the machine got busier
 * than at the last look by more than the smallest threshold in force, or is
 * nearly full, one read of the process list, whose processes are judged at
 * once against the list before. The rules are pure functions
 * (quick_look_rules.cpp).
 */
#ifndef LARKSPIRE_QUICK_LOOK_H
#define LARKSPIRE_QUICK_LOOK_H

#include "monitor/monitor_internal.h"

#include <stdint.h>

/* OsGetSystemTimes's three figures. */
struct MachineTimes {
    uint64_t idle100ns;
    uint64_t kernel100ns;       /* idle included */
    uint64_t user100ns;
};

/* What the last list showed of a process, for the look after it: its times
 * then, and the rate it used CPU at up to then, in millionths of one
 * processor. */
struct LookSample {
    uint32_t processId;
    uint64_t creation100ns;
    uint64_t cpu100ns;
    uint64_t clock100ns;
    uint64_t rateMillionths;
    /* Judged while HoldWhenBusyPct kept holds from beginning: the sample
     * stays as it was, so that the first look let through judges it. */
    bool owed;
};

/* The machine's busy time between two readings, in hundredths of the whole
 * machine (0 to 10000); -1 when no time passed or the figures went back. */
int32_t MachineBusyHundredths(const MachineTimes *before, const MachineTimes *after);

/* Whether a look reads the process list: the machine is busier than at the
 * last look by more than the threshold, or its idle time is under the
 * threshold (a new runaway cannot raise a full machine's load). Without a
 * last look (-1) only a full machine counts; without a figure now, no. */
bool MachineWorthALook(int32_t lastBusyHundredths, int32_t busyHundredths,
                       uint32_t smallestThresholdHundredths);

/* A rate not known: the list before was the first the looks had. */
#define UNKNOWN_RATE UINT64_MAX

/* A listed process as the look sees it against the list before. */
struct LookedProcess {
    const LookSample *before;   /* its sample in the list before; null when new */
    uint64_t listClock100ns;    /* when the list before was taken */
    uint64_t cpu100ns;          /* now */
    uint64_t clock100ns;        /* now */
};

/* Whether the look hands the process to detection: the CPU it used since
 * the list before beyond its old rate (a new process: all it used) is more
 * than its threshold allows over that span, or over one control period when
 * the span is longer, as though all of it came in the last period. A
 * process that keeps its pace, over its threshold or under, is left to the
 * pass, and so is one whose old rate is not known. */
bool QuickLookJudges(const LookedProcess *process, uint32_t thresholdHundredths,
                     uint32_t processorCount, uint32_t periodMs);

/* The rate over a span, in millionths of one processor (0 without a span). */
uint64_t RateMillionths(uint64_t cpu100ns, uint64_t span100ns);

/* Waits out periodMs of a fine pass that walked a list, looking every
 * control period; fullList holds the samples of the pass's last list
 * (count of them). A look's detection time counts against the wait. */
void LookBetweenPasses(uint32_t periodMs, const FineProcessSample *fullList, int32_t count);
/* Frees what a look that a fault cut short left; after every pass. */
void EndQuickLook(void);


#endif
