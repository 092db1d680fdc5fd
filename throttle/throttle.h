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

#include <stddef.h>
#include <stdint.h>

/* A throttle's figures for its begin and end events, gathered while it
 * holds its target by a controller that writes them (the fine one, in
 * fine_throttle_events.cpp; the classic leaves it empty): the control
 * periods' loads and the last target, in hundredths of a percent of the
 * machine, and why it ended. */
struct ThrottleReport {
    bool began;
    uint32_t periods;
    uint64_t loadSumHundredths;
    uint32_t targetHundredths;
    int endReason;
    /* With HoldWhenBusyPct: the time its pauses were off (busy_gate.h). */
    uint32_t yieldingMs;
};

/* A throttle's facts, in hundredths of a percent of the machine: the
 * application's threshold and the thread's load at detection. */
struct ThrottleRecord {
    const Controller *controller;   /* the one it was launched with */
    uint32_t threadLoadHundredths;
    uint32_t appThresholdHundredths;
    uint64_t startTick;             /* GetTickCount64 */
    uint32_t elapsedSeconds;
    char userName[64];
    char domainName[64];
    OsThreadEntry32 threadEntry;
    OsProcessEntry processEntry;
    /* When the throttle began, for its Status value. */
    OsLocalTime startLocalTime;
    /* The target's Terminal Services session, looked up with its owner. */
    uint32_t sessionId;
    bool sessionKnown;
    /* What the throttle's events report, where its controller writes them. */
    ThrottleReport report;
    /* Fine control: how many throttles of its process share the budget
     * once every launch of the pass that found it is live (0: as many as
     * are live when it starts). */
    uint32_t startDivisor;
    /* Fine control: the load its process left free when it was chosen,
     * which the threshold is shared among the held threads without. */
    uint32_t applicationFreeHundredths;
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

/* The latest threshold of a process with throttles (application_table.cpp):
 * the fine scan publishes it at every pass, detection at every launch; a
 * throttle's control loop takes it at every period (launchedHundredths
 * where none was published). */
void PublishApplicationThreshold(uint32_t processId, uint32_t thresholdHundredths, bool atLaunch);
uint32_t LatestApplicationThreshold(uint32_t processId, uint32_t launchedHundredths);
/* The process's account is excluded now: every throttle of it ends
 * before its next duty cycle (ProcessIsLetGo), and is not watched. */
void LetExcludedProcessGo(uint32_t processId);
bool ProcessIsLetGo(uint32_t processId);
/* Keeps only the processes that have throttles now. */
void ForgetUnheldApplicationThresholds(void);
void ResetApplicationThresholds(void);

/* Forgets every watch over a released thread, as in a new process (tests). */
void ResetWatches(void);

bool RunCommand(const char *applicationName, char *commandLine, const char *currentDirectory,
                bool wait, bool hidden);
bool LookupProcessOwner(uint32_t processId, char *userName, char *domainName);
/* The session of the record's process into sessionId (sessionKnown false
 * when it cannot be had; a fault writes event 1540). */
void LookupProcessSession(ThrottleRecord *record);
/* The target's account as "DOMAIN\name", and its session's number; "-"
 * for what is not known. */
void FormatThrottleAccount(const ThrottleRecord *record, char *text, size_t size);
void FormatThrottleSession(const ThrottleRecord *record, char *text, size_t size);
/* False when a name holds &, |, <, >, ^, a double quote, % or a control character. */
bool PassesNameCheck(const char *name);

#endif
