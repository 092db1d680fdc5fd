/*
 * Fine control's quick look between its scan passes. A pass compares two
 * lists a sampling period apart, so a runaway that starts just after a
 * list runs free for a whole period and a detection window before it is
 * held. Once per control period, the look reads the machine's times (one
 * call) and, only when the machine got busier than at the last look by
 * more than the smallest threshold in force or is nearly full, reads the
 * process list once: each process that is new since the list before, or
 * that used more CPU since it than its threshold allows, goes to detection
 * at once. The pass itself goes on as before, at its period; each of its
 * lists becomes the looks' list before, each process with the rate it kept
 * since the look's own last list.
 */
#include "base/base.h"
#include "config/config.h"
#include "monitor/process_query.h"
#include "monitor/quick_look.h"
#include "release/release.h"
#include "service/service.h"
#include "throttle/busy_gate.h"
#include "throttle/controller.h"
#include "throttle/fine_arithmetic.h"

#include <atomic>
#include <cstring>

#define FIRST_JUDGED_CAPACITY 8u

/* A look's walk of the list; the record and what it holds are kept outside
 * the pass's region, so that EndQuickLook frees them after a fault. */
struct LookWalk {
    ProcessWalks walks;         /* first: the visit is handed this */
    const LookSample *before;
    int32_t beforeCount;
    int32_t searchFrom;
    LookSample *after;
    int32_t afterCount;
};

static ProcessQuery lookQuery;
static OverloadedProcess *judged;
static uint32_t judgedCount, judgedCapacity;
static bool entriesRead;
static ApplicationEntries entries;
static uint32_t smallestThreshold;
/* Whether this look may begin holds (HoldWhenBusyPct). */
static bool holdsWanted;
static std::atomic<uint32_t> completedFullPasses{0};

uint32_t CompletedFullPasses(void) { return completedFullPasses.load(); }
void CountCompletedFullPass(void) { completedFullPasses.fetch_add(1); }

static LookSample *LookTable(uint32_t index)
{
    return Monitor.LookTable + (size_t)index * Monitor.FineSampleCapacity;
}

/* The list comes in much the same order each time: the search begins after
 * the last sample found. */
static const LookSample *FindBefore(LookWalk *walk, uint32_t processId, uint64_t creation100ns)
{
    for (int32_t step = 0; step < walk->beforeCount; step++) {
        int32_t i = (walk->searchFrom + step) % walk->beforeCount;
        const LookSample *sample = &walk->before[i];
        if (sample->processId != processId)
            continue;
        walk->searchFrom = (i + 1) % walk->beforeCount;
        return sample->creation100ns == creation100ns ? sample : nullptr;
    }
    return nullptr;
}

/* The rate a process kept from the list before up to now: over the span
 * between; for one new since, none (it did not run before it began, and a
 * spinner seen just after its start must be judged at the next look); not
 * known without a list before. */
static uint64_t RateSince(const LookSample *before, uint64_t listClock100ns, uint64_t cpu100ns,
                          uint64_t clock100ns)
{
    if (before) {
        if (clock100ns <= before->clock100ns || cpu100ns < before->cpu100ns)
            return before->rateMillionths;
        return RateMillionths(cpu100ns - before->cpu100ns, clock100ns - before->clock100ns);
    }
    (void)cpu100ns;
    return Monitor.LookListKept && clock100ns > listClock100ns ? 0 : UNKNOWN_RATE;
}

static LookSample *StoreAfter(LookWalk *walk, uint32_t processId, uint64_t creation100ns,
                       uint64_t cpu100ns, uint64_t clock100ns, const LookSample *before)
{
    LookSample *slot = &walk->after[walk->afterCount];
    slot->processId = processId;
    slot->creation100ns = creation100ns;
    slot->cpu100ns = cpu100ns;
    slot->clock100ns = clock100ns;
    slot->rateMillionths = RateSince(before, Monitor.LookListClock100ns, cpu100ns, clock100ns);
    slot->owed = false;
    /* Past the capacity the last entry is reused, as in the pass's table
     * (whose pass reports the overflow). */
    if ((uint32_t)walk->afterCount + 1 < Monitor.FineSampleCapacity)
        walk->afterCount++;
    return slot;
}

static void KeepLookTable(const LookWalk *walk, bool listed, uint64_t clock100ns)
{
    Monitor.LookListKept = listed;
    Monitor.KeptLookTable = 1 - Monitor.KeptLookTable;
    Monitor.LookCount = walk->afterCount;
    Monitor.LookListClock100ns = clock100ns;
}

/* Each list of the pass becomes the looks' list before. */
static void TakePassList(const FineProcessSample *fullList, int32_t count)
{
    /* A list the looks have already gone past (the pause's looks, then the
     * next pass's wait, are both given the same list) is not taken again. */
    if (count > 0 && Monitor.LookListKept && fullList[0].clock100ns <= Monitor.LookListClock100ns)
        return;
    LookWalk walk;
    memset(&walk, 0, sizeof walk);
    walk.before = LookTable(Monitor.KeptLookTable);
    walk.beforeCount = Monitor.LookCount;
    walk.after = LookTable(1 - Monitor.KeptLookTable);
    for (int32_t i = 0; i < count; i++) {
        const FineProcessSample *sample = &fullList[i];
        const LookSample *before = FindBefore(&walk, sample->ProcessId, sample->creation100ns);
        LookSample *stored = StoreAfter(&walk, sample->ProcessId, sample->creation100ns,
                                        sample->cpu100ns, sample->clock100ns, before);
        if (before && before->owed)
            *stored = *before;
    }
    KeepLookTable(&walk, count > 0, count ? fullList[0].clock100ns : 0);
}

static void ReadThresholds(void)
{
    if (entriesRead)
        return;
    entriesRead = true;
    memset(&entries, 0, sizeof entries);
    ReadApplicationEntries(&entries);
    smallestThreshold = ServiceSettings.CPUThresholdHundredths;
    /* Each entry as a lookup of its name answers it: one out of range
     * stands for the base. */
    for (uint32_t i = 0; i < entries.count; i++) {
        const ApplicationEntry *entry = i < APPLICATION_ENTRIES_INLINE
                                            ? &entries.inlineItems[i]
                                            : &entries.items[i - APPLICATION_ENTRIES_INLINE];
        uint32_t threshold;
        if (entry->present && GetCopiedThresholdHundredths(&entries, entry->name, &threshold) &&
            threshold < smallestThreshold)
            smallestThreshold = threshold;
    }
    if (smallestThreshold == 0)
        smallestThreshold = 1;
}

static void KeepJudged(const ProcessWalks *walks, uint32_t thresholdHundredths)
{
    /* Without room it is left to the next look or pass. */
    if (!MakeRoom((void **)&judged, judgedCount, &judgedCapacity, sizeof *judged,
                  FIRST_JUDGED_CAPACITY))
        return;
    OverloadedProcess *kept = &judged[judgedCount++];
    kept->entry = walks->entry;
    kept->thresholdHundredths = thresholdHundredths;
    kept->sessionId = QueriedSessionId(&lookQuery);
    kept->session = nullptr;
    kept->sessionOnly = false;
}

static void VisitLooked(ProcessWalks *walks)
{
    LookWalk *walk = (LookWalk *)walks;
    CpuReading reading;
    memset(&reading, 0, sizeof reading);
    TakeQueriedReading(&lookQuery, &reading);
    uint32_t processId = walks->entry.th32ProcessID;
    uint64_t cpu100ns = reading.kernel100ns + reading.user100ns;
    const LookSample *before = FindBefore(walk, processId, reading.creation100ns);
    bool judgedNow = false;
    if (Monitor.LookListKept) {
        LookedProcess looked = {before, Monitor.LookListClock100ns, cpu100ns, reading.clock100ns};
        uint32_t threshold;
        GetCopiedThresholdHundredths(&entries, walks->entry.szExeFile, &threshold);
        judgedNow =
            QuickLookJudges(&looked, threshold, ServiceSettings.ProcessorCount, FINE_PERIOD_MS);
        if (judgedNow && holdsWanted)
            KeepJudged(walks, threshold);
    }
    LookSample *stored =
        StoreAfter(walk, processId, reading.creation100ns, cpu100ns, reading.clock100ns, before);
    if (!judgedNow)
        return;
    if (holdsWanted) {
        /* Detection judges its pace now; the looks wait for the next list
         * to learn that pace rather than judge it again from the old one. */
        stored->rateMillionths = UNKNOWN_RATE;
        return;
    }
    /* A process that the gate kept from detection keeps its old sample:
     * the first look the gate lets through judges it again. */
    stored->cpu100ns = before ? before->cpu100ns : 0;
    stored->clock100ns = before ? before->clock100ns : Monitor.LookListClock100ns;
    stored->rateMillionths = before ? before->rateMillionths : 0;
    stored->owed = true;
}

/* Whether the machine's times call for a read of the list now. */
static bool MachineCallsForALook(void)
{
    MachineTimes now;
    /* A reading missed leaves the last one to compare with: the next look
     * then measures over both periods. */
    if (!OsGetSystemTimes(&now.idle100ns, &now.kernel100ns, &now.user100ns))
        return false;
    int32_t busy = -1;
    if (Monitor.LookMachineKnown) {
        MachineTimes last = {Monitor.LookIdle100ns, Monitor.LookKernel100ns, Monitor.LookUser100ns};
        busy = MachineBusyHundredths(&last, &now);
    }
    Monitor.LookMachineKnown = true;
    Monitor.LookIdle100ns = now.idle100ns;
    Monitor.LookKernel100ns = now.kernel100ns;
    Monitor.LookUser100ns = now.user100ns;
    int32_t lastBusy = Monitor.LookBusyHundredths;
    Monitor.LookBusyHundredths = busy;
    /* A reading that gives no figure (the host's idle time can step back
     * under Wine) leaves the gate the last one. */
    if (busy >= 0)
        PublishMachineBusy(busy);
    ReadThresholds();
    return MachineWorthALook(lastBusy, busy, smallestThreshold);
}

/* One look; returns the milliseconds its detection took. */
static uint32_t LookOnce(void)
{
    if (!MachineCallsForALook())
        return 0;
    LookWalk walk;
    memset(&walk, 0, sizeof walk);
    walk.before = LookTable(Monitor.KeptLookTable);
    walk.beforeCount = Monitor.LookCount;
    walk.after = LookTable(1 - Monitor.KeptLookTable);
    judgedCount = 0;
    holdsWanted = HoldsAreWanted();
    if (!WalkProcessList(&lookQuery, &walk.walks, VisitLooked))
        return 0;
    KeepLookTable(&walk, true, lookQuery.clock100ns);
    if (judgedCount == 0)
        return 0;
    uint64_t from100ns = OsReadPreciseClock();
    ServiceSettings.ChosenController->detect(judged, judgedCount);
    uint64_t to100ns = OsReadPreciseClock();
    return to100ns > from100ns ? (uint32_t)((to100ns - from100ns) / CLOCK_UNITS_PER_MS) : 0;
}

void LookBetweenPasses(uint32_t periodMs, const FineProcessSample *fullList, int32_t count)
{
    if (!Monitor.LookTable) {
        OsSleep(periodMs);
        return;
    }
    TakePassList(fullList, count);
    /* A look at once: the pass's walk and the monitor's pause between
     * passes had none. The first of all only takes a figure to compare
     * with. */
    uint32_t remainingMs = periodMs;
    if (Monitor.LookMachineKnown) {
        uint32_t spentMs = LookOnce();
        remainingMs = spentMs >= remainingMs ? 0 : remainingMs - spentMs;
    } else {
        MachineCallsForALook();
    }
    while (remainingMs > 0) {
        uint32_t stepMs = remainingMs < FINE_PERIOD_MS ? remainingMs : FINE_PERIOD_MS;
        OsSleep(stepMs);
        remainingMs -= stepMs;
        /* No look right before the pass's own list. */
        if (remainingMs == 0)
            break;
        uint32_t spentMs = LookOnce();
        remainingMs = spentMs >= remainingMs ? 0 : remainingMs - spentMs;
    }
    EndQuickLook();
}

void LookThroughPause(uint32_t pauseMs)
{
    /* A pass that kept no list leaves the looks their own. */
    const FineProcessSample *kept =
        Monitor.FineSampleTable + (size_t)Monitor.KeptFineTable * Monitor.FineSampleCapacity;
    if (Monitor.FineListKept && Monitor.FineSampleTable)
        LookBetweenPasses(pauseMs, kept, Monitor.KeptFineCount);
    else
        OsSleep(pauseMs);
}

void EndQuickLook(void)
{
    ReleaseProcessQuery(&lookQuery);
    OsFree(judged);
    judged = nullptr;
    judgedCount = judgedCapacity = 0;
    if (entriesRead)
        ReleaseApplicationEntries(&entries);
    entriesRead = false;
}
