/*
 * How much of the machine the monitored processes took together over the
 * last fine scan period, and whether that was all of it. Written by the
 * monitor thread, read by detection and by every fine loop.
 */
#include "base/base.h"
#include "monitor/monitor_internal.h"

#include <atomic>
/* Readings move in steps, and the service's own time, the excluded
 * processes' and that of processes too young to be measured are left out:
 * at 90% of the machine the monitored processes had it all. */
#define SATURATED_HUNDREDTHS 9000u

static std::atomic<uint32_t> monitoredLoadHundredths{0};

void NoteMonitoredLoad(uint64_t loadHundredths)
{
    monitoredLoadHundredths.store(loadHundredths > WHOLE_MACHINE_HUNDREDTHS
                                      ? WHOLE_MACHINE_HUNDREDTHS
                                      : (uint32_t)loadHundredths);
}

bool MonitoredLoadSaturates(void)
{
    return monitoredLoadHundredths.load() >= SATURATED_HUNDREDTHS;
}
