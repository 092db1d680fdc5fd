/* The overload commands a throttle runs at its start and at its end. */
#ifndef LARKSPIRE_COMMANDS_H
#define LARKSPIRE_COMMANDS_H

#include "throttle/throttle.h"

#define COMMAND_LINE_BYTES 1024

/* Composes and runs an overload command for a throttle: the start command
 * without, the stop command with the throttled time. Nothing happens for an
 * empty action or a name that fails the name check; a command line that does
 * not fit its buffer is reported and not run. The load is printed in whole
 * percent, truncated. */
void RunStartCommand(const ThrottleRecord *record);
void RunStopCommand(const ThrottleRecord *record);

/* The classic and fine controllers' hooks for a throttle's launch (its
 * count, then the start command) and its end (the stop command, then its
 * time). */
void RecordThrottleLaunch(const ThrottleRecord *record);
void RecordThrottleEnd(const ThrottleRecord *record);

#endif
