/*
 * The watch over a thread that fine control let go because its demand fell
 * under its target. A runaway often comes back (a loop between two bursts
 * of input): left to the scan, it would run free for a sampling period and
 * a detection window before it is held again. A thread of its own reads
 * the released thread's CPU time once per control period, holding nothing;
 * when its demand is back over its target it is held again at once,
 * through the same launch as detection's, with its count, start command
 * and events. The watch lasts until a scan pass that began after the
 * release has walked its list to the end (and at least a few periods):
 * the thread was calm over that pass's whole span. It ends sooner when the
 * thread or its process ends (the thread's creation time names it), at
 * the stop, or when the thread is held again.
 *
 * A watched thread is left to its watcher by detection (WatchDefers), so
 * that the two never launch a throttle each for one thread.
 */
#include "base/base.h"
#include "config/config.h"
#include "monitor/monitor.h"
#include "service/service.h"
#include "throttle/detection_pass.h"
#include "throttle/fine_arithmetic.h"
#include "throttle/fine_watch.h"
#include "throttle/hold_plan.h"
#include "throttle/launch.h"

#include <atomic>
#include <cstring>

/* At least this many periods, for the shortest sampling periods. */
#define FEWEST_WATCH_PERIODS 5u
/* Watches at once; a thread released while all are in use is left to the scan. */
#define WATCH_CAPACITY 64u

struct Watch {
    ThrottleRecord record;      /* as the calm throttle held it */
    uint64_t creation100ns;
    uint32_t entry;             /* its own index */
    uint32_t periodsLeft;       /* the fewest still to watch */
    uint32_t passesAtRelease;   /* CompletedFullPasses then */
};

/* The threads watched now, by thread id (0: a free entry), and their
 * watches, each written by the thread that took its entry. The ids are
 * read inside guarded regions: no lock, so a fault never leaves one held. */
static std::atomic<uint32_t> watchedThreads[WATCH_CAPACITY];
static Watch watches[WATCH_CAPACITY];

/* The relaunch as a detection pass of one thread, so that a fault in it
 * takes back what the launch had done, as in detection. */
struct Relaunch {
    DetectionCommon common;     /* first: the shared clean-up is handed this */
    const ThrottleRecord *record;
    uint32_t loadHundredths;
};

static bool TakeEntry(uint32_t threadId, uint32_t *entry)
{
    for (uint32_t i = 0; i < WATCH_CAPACITY; i++) {
        uint32_t free = 0;
        if (watchedThreads[i].compare_exchange_strong(free, threadId)) {
            *entry = i;
            return true;
        }
    }
    return false;
}

bool WatchDefers(uint32_t threadId)
{
    for (uint32_t i = 0; i < WATCH_CAPACITY; i++)
        if (watchedThreads[i].load() == threadId)
            return true;
    return false;
}

/* The target the thread would have if it were held now: its application's
 * threshold shared among that application's throttles and this one. */
static uint32_t WatchTargetHundredths(const ThrottleRecord *record)
{
    int live = GetThrottleCount(record->processEntry.th32ProcessID);
    uint32_t sharing = live > 0 ? (uint32_t)live + 1u : 1u;
    return PlanShareHundredths(record->appThresholdHundredths, record->applicationFreeHundredths,
                               sharing);
}

static bool ReadWatched(const Watch *watch, CpuReading *reading)
{
    memset(reading, 0, sizeof *reading);
    reading->stampKind = StampKind::PreciseClock;
    if (!ReadCpuTimes(SampleKind::ThreadId, watch->record.threadEntry.th32ThreadID, reading))
        return false;
    /* A thread id the system gave to a new thread is not the one released. */
    return reading->creation100ns == watch->creation100ns;
}

static void RelaunchRegion(void *context)
{
    Relaunch *relaunch = (Relaunch *)context;
    ThrottleRecord *working = relaunch->common.working;
    memcpy(working, relaunch->record, sizeof *working);
    /* The first share is aimed from the demand the thread showed when it
     * was first detected, unless it now shows more: a demand that came
     * back partway through the watch's period shows only part of itself
     * there. */
    if (relaunch->loadHundredths > working->threadLoadHundredths)
        working->threadLoadHundredths = relaunch->loadHundredths;
    int live = GetThrottleCount(working->processEntry.th32ProcessID);
    working->startDivisor = live > 0 ? (uint32_t)live + 1u : 1u;
    ThrottleRunaway(working, &relaunch->common.launch);
}

/* The pass that was under way at the release counts once; the one after
 * it began after the release. */
static bool WatchSeenByAPass(const Watch *watch)
{
    return CompletedFullPasses() - watch->passesAtRelease >= 2u;
}

[[noreturn]] static void EndWatch(const Watch *watch)
{
    watchedThreads[watch->entry].store(0);
    OsEndThread(0);
}

static uint32_t WatchThreadMain(void *argument)
{
    Watch *watch = (Watch *)argument;
    CpuReading before, after;
    if (!ReadWatched(watch, &before))
        EndWatch(watch);
    for (;;) {
        if (watch->periodsLeft > 0)
            watch->periodsLeft--;
        else if (WatchSeenByAPass(watch))
            break;
        if (WaitForStopRequest(FINE_PERIOD_MS))
            break;
        if (!ReadWatched(watch, &after))
            break;
        if (HasThrottleMarker(watch->record.threadEntry.th32ThreadID))
            break;
        uint32_t load = (uint32_t)EstimateLoadHundredths(&before, &after);
        if (load > WatchTargetHundredths(&watch->record)) {
            Relaunch relaunch;
            memset(&relaunch, 0, sizeof relaunch);
            relaunch.record = &watch->record;
            relaunch.loadHundredths = load;
            /* The launch marks the thread before the watch lets it go, so
             * that detection, which defers to the watch, then finds it held. */
            RunDetectionPass(&relaunch.common, RelaunchRegion, &relaunch, nullptr);
            break;
        }
        before = after;
    }
    EndWatch(watch);
    return 0;
}

void WatchReleasedThread(const ThrottleRecord *record, uint64_t creation100ns)
{
    uint32_t entry;
    if (StopRequested.load() != 0 || !TakeEntry(record->threadEntry.th32ThreadID, &entry))
        return;
    Watch *watch = &watches[entry];
    memcpy(&watch->record, record, sizeof watch->record);
    watch->creation100ns = creation100ns;
    watch->entry = entry;
    watch->periodsLeft = FEWEST_WATCH_PERIODS;
    watch->passesAtRelease = CompletedFullPasses();
    OsHandle thread = OsBeginThread(THROTTLE_STACK_BYTES, WatchThreadMain, watch, 0);
    if (!thread) {
        watchedThreads[entry].store(0);
        return;
    }
    OsCloseHandle(thread);
}

void ResetWatches(void)
{
    for (uint32_t i = 0; i < WATCH_CAPACITY; i++)
        watchedThreads[i].store(0);
}
