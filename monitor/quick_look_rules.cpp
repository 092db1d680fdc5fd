/* The quick look's decisions, as pure functions of what it read. */
#include "base/base.h"
#include "monitor/quick_look.h"

int32_t MachineBusyHundredths(const MachineTimes *before, const MachineTimes *after)
{
    uint64_t totalBefore = before->kernel100ns + before->user100ns;
    uint64_t totalAfter = after->kernel100ns + after->user100ns;
    if (totalAfter <= totalBefore || after->idle100ns < before->idle100ns)
        return -1;
    uint64_t total = totalAfter - totalBefore;
    uint64_t idle = after->idle100ns - before->idle100ns;
    if (idle > total)
        idle = total;
    return (int32_t)((WHOLE_MACHINE_HUNDREDTHS * (total - idle) + total / 2) / total);
}

bool MachineWorthALook(int32_t lastBusyHundredths, int32_t busyHundredths,
                       uint32_t smallestThresholdHundredths)
{
    if (busyHundredths < 0)
        return false;
    int64_t threshold = smallestThresholdHundredths;
    if ((int64_t)WHOLE_MACHINE_HUNDREDTHS - busyHundredths < threshold)
        return true;
    return lastBusyHundredths >= 0 && (int64_t)busyHundredths - lastBusyHundredths > threshold;
}

uint64_t RateMillionths(uint64_t cpu100ns, uint64_t span100ns)
{
    return span100ns ? cpu100ns * 1000000u / span100ns : 0;
}

bool QuickLookJudges(const LookedProcess *process, uint32_t thresholdHundredths,
                     uint32_t processorCount, uint32_t periodMs)
{
    const LookSample *before = process->before;
    if (before && before->rateMillionths == UNKNOWN_RATE)
        return false;
    uint64_t fromCpu = before ? before->cpu100ns : 0;
    uint64_t fromClock = before ? before->clock100ns : process->listClock100ns;
    uint64_t rate = before ? before->rateMillionths : 0;
    if (process->clock100ns <= fromClock || process->cpu100ns < fromCpu)
        return false;
    uint64_t span = process->clock100ns - fromClock;
    uint64_t used = process->cpu100ns - fromCpu;
    uint64_t atOldPace = rate * span / 1000000u;
    uint64_t beyond = used > atOldPace ? used - atOldPace : 0;
    uint64_t period = (uint64_t)periodMs * CLOCK_UNITS_PER_MS;
    uint64_t judgedSpan = span < period ? span : period;
    /* The threshold is of the whole machine: every processor over the span. */
    uint64_t allowed = judgedSpan * processorCount * thresholdHundredths / WHOLE_MACHINE_HUNDREDTHS;
    return beyond > allowed;
}
