/*
 * CPU time samples of a process or a thread, with the scaled tick stamp
 * they were taken at.
 */
#include "config/config.h"
#include "monitor/monitor_internal.h"
#include "service/service.h"

/* Guarded regions keep what their clean-up needs here: after a fault on
 * Windows the region's own frame is gone. */
struct TimesRead {
    SampleKind kind;
    OsHandle handle;
    uint32_t *stamp;
    int obtained;
    uint64_t kernel;
    uint64_t user;
    uint64_t milliseconds;
};

static uint32_t ScaledTickStamp(void)
{
    return OsGetTickCount() * ServiceSettings.ProcessorCount;
}

static void ReadTimes(void *context)
{
    TimesRead *read = (TimesRead *)context;
    uint64_t creation, exit, kernel, user;
    /* The stamp callers use is the one right next to the times. */
    *read->stamp = ScaledTickStamp();
    int obtained = read->kind == SampleKind::Process
                       ? OsGetProcessTimes(read->handle, &creation, &exit, &kernel, &user)
                       : OsGetThreadTimes(read->handle, &creation, &exit, &kernel, &user);
    if (obtained) {
        read->kernel = kernel;
        read->user = user;
        read->obtained = 1;
    }
}

static void CloseSampledHandle(void *context)
{
    OsCloseHandle(((TimesRead *)context)->handle);
}

static void ConvertTimes(void *context)
{
    TimesRead *read = (TimesRead *)context;
    /* 100-ns units to whole milliseconds. */
    read->milliseconds = (read->kernel + read->user) / 10000;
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

uint64_t SampleCpuTime(SampleKind kind, uintptr_t target, uint32_t *stamp)
{
    *stamp = ScaledTickStamp();
    TimesRead read = {kind, OpenSampleTarget(kind, target), stamp, 0, 0, 0, 0};
    if (!read.handle)
        return 0;

    /* One event for a fault in the read or in the close; times already
     * read before a faulting close still count. */
    int readRan = OsRunGuarded(ReadTimes, &read);
    int closeRan = kind == SampleKind::ThreadHandle ? 1 : OsRunGuarded(CloseSampledHandle, &read);
    if (!readRan || !closeRan)
        LogCatalogueEvent(EV_TIMES_EXCEPTION);
    if (!read.obtained)
        return 0;

    if (!RunGuarded(ConvertTimes, &read, EV_CONVERT_EXCEPTION))
        return 0;
    return read.milliseconds;
}
