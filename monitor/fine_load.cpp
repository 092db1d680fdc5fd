/*
 * Fine load estimates: hundredths of a percent of the machine, from two raw
 * readings stamped with the precise clock, in 64-bit arithmetic; and the
 * wait for a span of that clock that a stop request cuts short.
 */
#include "base/base.h"
#include "config/config.h"
#include "monitor/monitor_internal.h"
#include "service/service.h"

int32_t EstimateLoadHundredths(const CpuReading *before, const CpuReading *after)
{
    uint64_t offered100ns = (after->clock100ns - before->clock100ns) * ServiceSettings.ProcessorCount;
    if (after->clock100ns <= before->clock100ns || offered100ns == 0)
        return 0;
    uint64_t cpuBefore = before->kernel100ns + before->user100ns;
    uint64_t cpuAfter = after->kernel100ns + after->user100ns;
    /* Processor time never runs back for one process or thread: a second
     * reading below the first measures something else. Under Wine a
     * process's time read by its handle is the sum over its live threads,
     * and drops by all a thread ever used when that thread ends; taken as a
     * difference, as the classic estimate takes it, that drop was a load
     * far above the machine, capped with warning 1510. */
    if (cpuAfter < cpuBefore)
        return 0;
    uint64_t used100ns = cpuAfter - cpuBefore;
    uint64_t load = (used100ns * WHOLE_MACHINE_HUNDREDTHS + offered100ns / 2) / offered100ns;
    if (load > WHOLE_MACHINE_HUNDREDTHS) {
        load = WHOLE_MACHINE_HUNDREDTHS;
        LogCatalogueEvent(EV_ESTIMATE_BAD_VALUES);
    }
    return (int32_t)load;
}

int32_t MeasureLoadHundredths(SampleKind kind, uintptr_t target, uint32_t intervalMs)
{
    CpuReading before = {}, after = {};
    before.stampKind = after.stampKind = StampKind::PreciseClock;
    if (!ReadCpuTimes(kind, target, &before))
        return 0;
    OsSleep(intervalMs);
    if (!ReadCpuTimes(kind, target, &after))
        return 0;
    return EstimateLoadHundredths(&before, &after);
}

bool WaitOutPreciseSpan(uint64_t start100ns, uint32_t spanMs)
{
    uint64_t end100ns = start100ns + (uint64_t)spanMs * CLOCK_UNITS_PER_MS;
    for (;;) {
        if (StopIsRequested())
            return false;
        uint64_t now100ns = OsReadPreciseClock();
        if (now100ns >= end100ns)
            return true;
        uint64_t leftMs = (end100ns - now100ns + CLOCK_UNITS_PER_MS - 1) / CLOCK_UNITS_PER_MS;
        if (WaitForStopRequest((uint32_t)leftMs))
            return false;
    }
}
