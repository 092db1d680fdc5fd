/*
 * The thread throttler: bookkeeping of live throttles, runaway-thread
 * detection, the duty-cycle controller, overload commands and the owner
 * lookup.
 */
#ifndef LARKSPIRE_THROTTLE_H
#define LARKSPIRE_THROTTLE_H

#include "platform/platform.h"

#include <stdint.h>

struct ThrottleRecord {
    int32_t threadLoad;
    uint32_t appThreshold;
    uint64_t startTick;         /* GetTickCount64 */
    uint32_t elapsedSeconds;
    char userName[64];
    char domainName[64];
    OsThreadEntry32 threadEntry;
    OsProcessEntry processEntry;
    /* Fine control's figures, in hundredths of a percent of the machine:
     * the application's threshold and the thread's load at detection. */
    uint32_t appThresholdHundredths;
    uint32_t threadLoadHundredths;
    /* When the throttle began, for its Status value. */
    OsLocalTime startLocalTime;
};

int IncrementThrottleCount(uint32_t processId);
int GetThrottleCount(uint32_t processId);
int DecrementThrottleCount(uint32_t processId);
/* "CRID-<thread id>" into a 64-byte buffer. */
void BuildMarkerName(uint32_t threadId, char *name);

bool DetectRunawayThreads(const OsProcessEntry *processEntry, uint32_t appThreshold);

uint32_t ThrottleThreadMain(void *record);
[[noreturn]] void FinishThrottle(uint16_t marker, OsHandle controlHandle, ThrottleRecord *record);
/* The first split of 1000 ms between suspension and running for a target
 * whose application has that threshold. */
void StartingDutyCycle(uint32_t appThreshold, uint32_t *suspendMs, uint32_t *runMs);
/* Moves the split after a control period whose measured load was
 * periodLoad against the period's targetLoad. */
void AdjustDutyCycle(uint32_t targetLoad, int32_t periodLoad, uint32_t *suspendMs, uint32_t *runMs);

bool RunCommand(const char *applicationName, char *commandLine, const char *currentDirectory,
                bool wait, bool hidden);
bool LookupProcessOwner(uint32_t processId, char *userName, char *domainName);
/* False when a name holds &, |, <, >, ^, a double quote, % or a control character. */
bool PassesNameCheck(const char *name);

#endif
