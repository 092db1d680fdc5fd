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
struct OverloadedProcess {
    OsProcessEntry entry;
    uint32_t thresholdHundredths;
    SessionLoad *session = nullptr;
    bool sessionOnly = false;
};

struct ControlLoop;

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
    /* The detection pass over the processes a scan found overloaded. */
    bool (*detect)(const OverloadedProcess *processes, uint32_t count);
    /* Starts the control loop of a throttle whose target is held open in
     * loop, and runs it (through RunControlLoop) until it sets the exit. */
    void (*control)(ControlLoop *loop);
};

extern const Controller ControllerClassic;
extern const Controller ControllerFine;

#endif
