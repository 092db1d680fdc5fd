/*
 * The thread throttler: bookkeeping of live throttles, runaway-thread
 * detection, the control loops of the controllers, overload commands and
 * the owner lookup.
 */
#ifndef LARKSPIRE_THROTTLE_H
#define LARKSPIRE_THROTTLE_H

#include "platform/platform.h"
#include "throttle/controller.h"
#include "throttle/session_rule.h"

#include <stdint.h>

/* A throttle's facts, in hundredths of a percent of the machine: the
 * application's threshold and the thread's load at detection. */
struct ThrottleRecord {
    const Controller *controller;   /* the one it was launched with */
    uint32_t threadLoadHundredths;
    uint32_t appThresholdHundredths;
    uint32_t startTick;
    uint32_t elapsedSeconds;
    char userName[64];
    char domainName[64];
    OsThreadEntry32 threadEntry;
    OsProcessEntry processEntry;
    /* When the throttle began, for its Status value. */
    OsLocalTime startLocalTime;
    /* Under fine control with session budgets: its session, its budget and
     * the rule that sets its target. */
    SessionHold session;
};

int IncrementThrottleCount(uint32_t processId);
int GetThrottleCount(uint32_t processId);
int DecrementThrottleCount(uint32_t processId);
/* "CRID-<thread id>" into a 64-byte buffer. */
void BuildMarkerName(uint32_t threadId, char *name);

/* The detection passes, as the controllers' records name them. The
 * classic one walks the threads of each process in turn, measuring them
 * one by one; the fine one measures every candidate thread of all the
 * processes in one shared window, then takes the decisions in the order
 * the classic walk would, process by process, and ends at once, launching
 * nothing, when a stop is requested meanwhile. */
bool DetectRunawayThreads(const OverloadedProcess *processes, uint32_t count);
bool FineDetectRunawayThreads(const OverloadedProcess *processes, uint32_t count);

uint32_t ThrottleThreadMain(void *record);
[[noreturn]] void FinishThrottle(uint16_t marker, OsHandle controlHandle, ThrottleRecord *record);
/* The classic controller's arithmetic, in whole percent: the first split
 * of 1000 ms between suspension and running for a target whose
 * application has that threshold, and how the split moves after a control
 * period whose measured load was periodLoad against the period's
 * targetLoad. */
void StartingDutyCycle(uint32_t appThresholdPct, uint32_t *suspendMs, uint32_t *runMs);
void AdjustDutyCycle(uint32_t targetLoad, int32_t periodLoad, uint32_t *suspendMs, uint32_t *runMs);

bool RunCommand(const char *applicationName, char *commandLine, const char *currentDirectory,
                bool wait, bool hidden);
bool LookupProcessOwner(uint32_t processId, char *userName, char *domainName);
/* False when a name holds &, |, <, >, ^, a double quote, % or a control character. */
bool PassesNameCheck(const char *name);

#endif
