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
int32_t EstimateLoad(uint32_t stampDelta, uint64_t before, uint64_t after);
int32_t MeasureLoad(SampleKind kind, uintptr_t target, uint32_t intervalMs);

struct ProcessSample {
    uint32_t ProcessId;
    uint64_t CpuTimeMs;
    uint32_t Stamp;
};

uint32_t MonitorThreadEntry(void *unused);
void MonitorMain(void);
bool ScanProcesses(uint32_t periodMs);
int32_t FindSample(uint32_t processId, int32_t count, const ProcessSample *table);
bool EnableDebugPrivilege(void);
/* Forgets the resolved OpenThread and frees the sample table, as in a new
 * process (tests). */
void ResetMonitorState(void);

/* Provided by the throttler: examines the threads of an overloaded process. */
bool DetectRunawayThreads(const OsProcessEntry *processEntry, uint32_t appThreshold);

#endif
