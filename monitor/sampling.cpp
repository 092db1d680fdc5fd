/*
 * CPU time samples of a process or a thread: the raw reading (100-ns times
 * with the stamp taken right next to them), and the classic sample in whole
 * milliseconds with its scaled tick stamp.
 */
#include "config/config.h"
#include "monitor/monitor_internal.h"
#include "service/service.h"

/* Guarded regions keep what their clean-up needs here: after a fault on
 * Windows the region's own frame is gone. */
struct TimesRead {
    SampleKind kind;
    OsHandle handle;
    CpuReading *reading;
    int obtained;
};

static uint32_t ScaledTickStamp(void)
{
    return OsGetTickCount() * ServiceSettings.ProcessorCount;
}

static void TakeStamp(CpuReading *reading)
{
    if (reading->stampKind == StampKind::PreciseClock)
        reading->clock100ns = OsReadPreciseClock();
    else
        reading->tickStamp = ScaledTickStamp();
}

static void ReadTimes(void *context)
{
    TimesRead *read = (TimesRead *)context;
    uint64_t creation, exit, kernel, user;
    /* The stamp callers use is the one right next to the times. */
    TakeStamp(read->reading);
    int obtained = read->kind == SampleKind::Process
                       ? OsGetProcessTimes(read->handle, &creation, &exit, &kernel, &user)
                       : OsGetThreadTimes(read->handle, &creation, &exit, &kernel, &user);
    if (obtained) {
        read->reading->kernel100ns = kernel;
        read->reading->user100ns = user;
        read->reading->creation100ns = creation;
        read->reading->exit100ns = exit;
        read->obtained = 1;
    }
}

static void CloseSampledHandle(void *context)
{
    OsCloseHandle(((TimesRead *)context)->handle);
}

static OsHandle OpenSampleTarget(SampleKind kind, uintptr_t target)
{
    switch (kind) {
    case SampleKind::Process:
        return OsOpenProcess(OS_PROCESS_QUERY_INFORMATION, 0, (uint32_t)target);
    case SampleKind::ThreadId:
        return OpenThreadById(OS_THREAD_QUERY_INFORMATION, (uint32_t)target);
    case SampleKind::ThreadHandle:
        return (OsHandle)target;
    default:
        return nullptr;
    }
}

bool ReadCpuTimes(SampleKind kind, uintptr_t target, CpuReading *reading)
{
    TakeStamp(reading);
    TimesRead read = {kind, OpenSampleTarget(kind, target), reading, 0};
    if (!read.handle)
        return false;

    /* One event for a fault in the read or in the close; times already
     * read before a faulting close still count. */
    int readRan = OsRunGuarded(ReadTimes, &read);
    int closeRan = kind == SampleKind::ThreadHandle ? 1 : OsRunGuarded(CloseSampledHandle, &read);
    if (!readRan || !closeRan)
        LogCatalogueEvent(EV_TIMES_EXCEPTION);
    return read.obtained != 0;
}

/* The classic sample: the reading's times in whole milliseconds. */
struct ClassicSample {
    const CpuReading *reading;
    uint64_t milliseconds;
};

static void ConvertTimes(void *context)
{
    ClassicSample *sample = (ClassicSample *)context;
    sample->milliseconds =
        (sample->reading->kernel100ns + sample->reading->user100ns) / CLOCK_UNITS_PER_MS;
}

uint64_t SampleCpuTimeAndCreation(SampleKind kind, uintptr_t target, uint32_t *stamp,
                                  uint64_t *creation100ns, bool *creationRead)
{
    CpuReading reading = {};
    reading.stampKind = StampKind::ScaledTicks;
    bool obtained = ReadCpuTimes(kind, target, &reading);
    *stamp = reading.tickStamp;
    if (!obtained)
        return 0;
    if (creation100ns) {
        *creation100ns = reading.creation100ns;
        *creationRead = true;
    }
    ClassicSample sample = {&reading, 0};
    if (!RunGuarded(ConvertTimes, &sample, EV_CONVERT_EXCEPTION))
        return 0;
    return sample.milliseconds;
}

uint64_t SampleCpuTime(SampleKind kind, uintptr_t target, uint32_t *stamp)
{
    return SampleCpuTimeAndCreation(kind, target, stamp, nullptr, nullptr);
}
