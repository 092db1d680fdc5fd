/*
 * A controller: everything that differs between the ways the service holds
 * runaway threads, as one record chosen once by the settings loader
 * (ServiceSettings.ChosenController). Each controller file defines one
 * instance; the monitor, detection, the throttle thread and the Status
 * value reach the controller in use only through its record.
 */
#ifndef LARKSPIRE_CONTROLLER_H
#define LARKSPIRE_CONTROLLER_H

#include "platform/platform.h"

#include <stddef.h>
#include <stdint.h>

struct SessionLoad;

/* A process found above its threshold, as a scan pass hands it to
 * detection; thresholds in hundredths of a percent of the machine. Under
 * fine control with session budgets, also a process of a session over its
 * budget (then sessionOnly when under its threshold), with its session's
 * record in the pass (null without session budgets). */
/* A session the process list did not give. */
#define UNKNOWN_SESSION_ID 0xFFFFFFFFu

struct OverloadedProcess {
    OsProcessEntry entry;
    uint32_t thresholdHundredths;
    uint32_t sessionId = UNKNOWN_SESSION_ID; /* from the process list */
    SessionLoad *session = nullptr;
    bool sessionOnly = false;
};

struct ControlLoop;
struct ThrottleRecord;

struct Controller {
    /* As the Status value's "controller=" shows it. */
    const char *name;
    /* The base threshold from the text of CPUThresholdPct, in hundredths,
     * by this controller's rule (an out-of-range value gives the default,
     * with its event). */
    uint32_t (*readBaseThreshold)(const char *text, size_t textBytes);
    /* The scan pass's sample table for MaxProcesses, and the pass itself:
     * false when the pass failed. */
    bool (*allocateSampleTable)(uint32_t maxProcesses);
    bool (*scan)(uint32_t periodMs);
    /* The monitor's pause of pauseMs between two passes (fine: with the
     * quick looks); null for a plain sleep. */
    void (*pauseBetweenPasses)(uint32_t pauseMs);
    /* The detection pass over the processes a scan found overloaded. */
    bool (*detect)(const OverloadedProcess *processes, uint32_t count);
    /* Starts the control loop of a throttle whose target is held open in
     * loop, and runs it (through RunControlLoop) until it sets the exit. */
    void (*control)(ControlLoop *loop);
    /* What the controller tells at the start of the service, once the
     * settings are read (fine: the settings event); null for nothing. */
    void (*serviceStarted)(void);
    /* Called by every throttle once its throttled time is known, before
     * its Status value goes, for the controller's own end event; null for
     * none. The controller's loop writes its begin event itself. */
    void (*throttleEnded)(const ThrottleRecord *record);
    /* Called by a throttle that its calm exit ends, with its target's
     * creation time, before its bookkeeping is taken back (fine: the
     * watch over the released thread); null for nothing. */
    void (*calmReleased)(const ThrottleRecord *record, uint64_t creation100ns);
    /* What a throttle leaves outside itself: at its launch the start
     * command and Statistics\Count, at its end the stop command and
     * Statistics\Time (RecordThrottleLaunch, RecordThrottleEnd; report-only: nothing). */
    void (*recordLaunch)(const ThrottleRecord *record);
    void (*recordEnd)(const ThrottleRecord *record);
    /* Text the throttle's Status value begins with, written into text
     * (textBytes with its NUL); null: the value begins with the image. */
    void (*statusLead)(const ThrottleRecord *record, char *text, size_t textBytes);
};

extern const Controller ControllerClassic;
/* The classic controller that also writes the throttle events and the
 * settings event (classic_throttle_events.cpp). */
extern const Controller ControllerClassicReported;
extern const Controller ControllerFine;
/* Fine control's scan and detection, with a loop that measures its
 * would-be targets without holding them (report_only_control.cpp). */
extern const Controller ControllerReportOnly;
/* ReportOnly with the classic controller: the classic scan, and no thread
 * ever held (classic_report_only.cpp). */
extern const Controller ControllerClassicReportOnly;

#endif
