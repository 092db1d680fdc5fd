/*
 * Load measurement and the process monitor: CPU time samples, load
 * estimates, the monitor thread and its periodic scan.
 */
#ifndef LARKSPIRE_MONITOR_H
#define LARKSPIRE_MONITOR_H

#include "platform/platform.h"

#include <stdint.h>

enum class SampleKind : int { Process = 1, ThreadId = 2, ThreadHandle = 3 };

/* load true: loads kernel32.dll and resolves OpenThread; false: frees it. */
bool ResolveOpenThread(bool load);
OsHandle OpenThreadById(uint32_t access, uint32_t threadId);

/* target is a process id, a thread id or a thread handle, as kind says.
 * Returns kernel plus user milliseconds, 0 for no sample; always writes
 * stamp (tick count times ProcessorCount). */
uint64_t SampleCpuTime(SampleKind kind, uintptr_t target, uint32_t *stamp);
/* The same sample; when times were read, also the target's creation time
 * (and *creationRead set), from the same query. */
uint64_t SampleCpuTimeAndCreation(SampleKind kind, uintptr_t target, uint32_t *stamp,
                                  uint64_t *creation100ns, bool *creationRead);

/* Which stamp a raw reading takes right next to its times: the classic
 * scaled tick count, or the precise clock. */
enum class StampKind : int { ScaledTicks, PreciseClock };

/* The units of CPU times, creation times and the precise clock (100 ns)
 * in a millisecond. */
#define CLOCK_UNITS_PER_MS 10000ull

/* One raw CPU time reading of a process or a thread. */
struct CpuReading {
    StampKind stampKind;        /* in: the stamp to take */
    uint64_t kernel100ns;
    uint64_t user100ns;
    uint64_t creation100ns;     /* when the process or thread was created */
    uint64_t exit100ns;         /* when it ended; 0 while it runs */
    /* The one stamp stampKind names, taken right next to the times. */
    union {
        uint32_t tickStamp;     /* ScaledTicks: tick count times ProcessorCount */
        uint64_t clock100ns;    /* PreciseClock: OsReadPreciseClock */
    };
};

/* Opens the target as kind says, reads its times and closes what it
 * opened; a fault in the read or the close is reported (1530). The stamp
 * is always written; false when no times were read. */
bool ReadCpuTimes(SampleKind kind, uintptr_t target, CpuReading *reading);

/* Hundredths of a percent of the machine (0 to 10000) that the target used
 * between two readings stamped with the precise clock; rounded, capped at
 * the whole machine with warning 1510. 0 when no clock time passed, or when
 * the second reading is below the first. */
int32_t EstimateLoadHundredths(const CpuReading *before, const CpuReading *after);
/* Waits on the stop signal until spanMs of the precise clock have passed
 * since start100ns; false when a stop request ended it first. */
bool WaitOutPreciseSpan(uint64_t start100ns, uint32_t spanMs);
/* Two precise readings intervalMs apart; 0 when either is missing. */
int32_t MeasureLoadHundredths(SampleKind kind, uintptr_t target, uint32_t intervalMs);

int32_t EstimateLoad(uint32_t stampDelta, uint64_t before, uint64_t after);
int32_t MeasureLoad(SampleKind kind, uintptr_t target, uint32_t intervalMs);

struct ProcessSample {
    uint32_t ProcessId;
    uint64_t CpuTimeMs;
    uint32_t Stamp;
};

uint32_t MonitorThreadEntry(void *unused);
void MonitorMain(void);
/* Called by the monitor thread after every pass, with the pass's length
 * (the sampling period and detection included) and the monitor thread's
 * own CPU time in it; null for nothing. Set before the thread starts. */
extern void (*MonitorPassEnded)(uint64_t passMs, uint64_t cpu100ns);
/* Sessions whose monitored processes used more than their budget in the
 * last pass that summed them (0 without session budgets). */
uint32_t SessionsOverBudgetLastPass(void);
int32_t FindSample(uint32_t processId, int32_t count, const ProcessSample *table);
bool EnableDebugPrivilege(void);
/* Forgets the resolved OpenThread and frees the sample tables, as in a new
 * process (tests). */
void ResetMonitorState(void);

/* ---- The scan passes: each controller's record names its own ----------- */

/* The classic pass: loads in whole percent from the scaled tick stamps,
 * each process above its application's threshold handed to detection
 * during the second walk. Uses the ProcessSampleTable. */
bool AllocateSampleTable(uint32_t maxProcesses);
bool ScanProcesses(uint32_t periodMs);
/* The fine pass: loads in hundredths from raw readings and the precise
 * clock, each compared with the application's threshold in hundredths;
 * every process above it is handed, after the second walk, to one
 * detection pass. Uses the FineSampleTable. */
bool AllocateFineSampleTable(uint32_t maxProcesses);
/* The fine pass's readings come from the system's process list: one query
 * per pass, compared with the list the last pass kept (the first pass, and
 * one after a pass without a list, query twice a period apart); from a
 * snapshot and a read of each process where a pass's first query fails. A
 * pass whose second query fails ends incomplete. */
bool FineScanProcesses(uint32_t periodMs);
/* Whether the monitored processes together left the machine no room over
 * the last fine scan period: then a thread's load, free or between its
 * suspensions, tells less than its demand, which the crowd kept from it
 * (monitored_load.cpp). Read by any thread. */
bool MonitoredLoadSaturates(void);
/* The monitor's pause between fine passes, with the quick looks over the
 * last pass's list (quick_look.cpp). */
void LookThroughPause(uint32_t pauseMs);
/* How many fine passes have walked their list to its end since the service
 * started (quick_look.cpp); read by any thread. */
uint32_t CompletedFullPasses(void);
void CountCompletedFullPass(void);

#endif
