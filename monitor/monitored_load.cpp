/*
 * How much of the machine the monitored processes took together over the
 * last fine scan period, and whether that was all of it.
 */
#include "monitor/monitor_internal.h"

#define WHOLE_MACHINE_HUNDREDTHS 10000u
/* Readings move in steps and the service's own time is left out: at 95%
 * of the machine the monitored processes had it all. */
#define SATURATED_HUNDREDTHS 9500u

void NoteMonitoredLoad(uint64_t loadHundredths)
{
    Monitor.MonitoredLoadHundredths = loadHundredths > WHOLE_MACHINE_HUNDREDTHS
                                          ? WHOLE_MACHINE_HUNDREDTHS
                                          : (uint32_t)loadHundredths;
}

bool MonitoredLoadSaturates(void)
{
    return Monitor.MonitoredLoadHundredths >= SATURATED_HUNDREDTHS;
}
