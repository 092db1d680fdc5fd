/*
 * Fine control's walks over the system's process list. Each walk is one
 * query, whatever the number of processes: the list carries every
 * process's CPU times, thread count and session, so no process is opened.
 * A pass that has the last pass's list walks one list; only a pass without
 * it walks two, a period apart.
 * The buffer is allocated for each walk, sized from the last list, and
 * grown while the system asks for more.
 */
#include "config/config.h"
#include "monitor/process_query.h"
#include "release/release.h"
#include "service/service.h"
#include "throttle/controller.h"

#include <cstring>

/* Room for processes started between a query and the next. */
#define LIST_SPARE_BYTES 16384u
/* A list that keeps outgrowing its buffer fails the query rather than
 * loop; so does one beyond any real system's size. */
#define MAX_LIST_ATTEMPTS 8
#define MAX_LIST_BYTES (256u << 20)

static uint32_t WithSpare(uint32_t bytes)
{
    uint64_t spare = (uint64_t)bytes + bytes / 8 + LIST_SPARE_BYTES;
    return spare > MAX_LIST_BYTES ? MAX_LIST_BYTES : (uint32_t)spare;
}

static bool Reallocate(ProcessQuery *query, uint32_t bytes)
{
    /* The old contents are of no use: the query writes the whole list again. */
    void *old = query->buffer;
    /* Forgotten before the allocation, which may fault: the clean-up never
     * frees a block twice. */
    query->buffer = nullptr;
    query->bufferBytes = 0;
    OsFree(old);
    query->buffer = OsAllocate(bytes);
    query->bufferBytes = query->buffer ? bytes : 0;
    return query->buffer != nullptr;
}

/* One query into the pass's buffer, grown as needed; false when no list
 * could be had. */
static bool QueryList(ProcessQuery *query)
{
    /* Without a size from the last list, the first call only asks for one:
     * a system without the query then costs no allocation. */
    if (!query->buffer && Monitor.ProcessListBytes &&
        !Reallocate(query, WithSpare(Monitor.ProcessListBytes)))
        return false;
    for (int attempt = 0; attempt < MAX_LIST_ATTEMPTS; attempt++) {
        uint32_t neededBytes = 0;
        if (OsQuerySystemProcesses(query->buffer, query->bufferBytes, &neededBytes)) {
            query->clock100ns = OsReadPreciseClock();
            Monitor.ProcessListBytes = neededBytes;
            return true;
        }
        if (OsGetLastError() != OS_ERROR_INSUFFICIENT_BUFFER)
            return false;
        uint32_t grown = WithSpare(neededBytes);
        if (grown <= query->bufferBytes || !Reallocate(query, grown))
            return false;
    }
    return false;
}

static void FillEntry(const OsSystemProcess &process, OsProcessEntry *entry)
{
    memset(entry, 0, sizeof *entry);
    entry->th32ProcessID = process.processId;
    entry->cntThreads = process.threadCount;
    entry->th32ParentProcessID = process.parentProcessId;
    memcpy(entry->szExeFile, process.imageName, sizeof entry->szExeFile);
    entry->szExeFile[sizeof entry->szExeFile - 1] = '\0';
}

/* The buffer lives for one walk: nothing is held over the sleep, which a
 * process's end may cut short. */
bool WalkProcessList(ProcessQuery *query, ProcessWalks *walks, void (*visit)(ProcessWalks *walks))
{
    if (!QueryList(query)) {
        ReleaseProcessQuery(query);
        return false;
    }
    BeginExclusionWalk();
    query->walking = true;
    uint32_t cursor = 0;
    while (OsNextSystemProcess(query->buffer, query->bufferBytes, &cursor, &query->current)) {
        FillEntry(query->current, &walks->entry);
        /* Passed over as the snapshot's walk passes them over. */
        if (IsProcessExcluded(&walks->entry) || IsWardenProcess(walks->entry.th32ProcessID))
            continue;
        visit(walks);
    }
    query->walking = false;
    ReleaseProcessQuery(query);
    return true;
}

static void WaitOutPeriod(ProcessWalks *walks)
{
    if (walks->waitPeriod)
        walks->waitPeriod(walks);
    else
        OsSleep(walks->periodMs);
}

ListWalks WalkBothProcessLists(ProcessQuery *query, ProcessWalks *walks)
{
    if (!WalkProcessList(query, walks, walks->visitFirst))
        return ListWalks::Unavailable;
    WaitOutPeriod(walks);
    /* The first samples came from a list: mixing in per-process reads,
     * which count only live threads under Wine, would skew the loads. */
    return WalkProcessList(query, walks, walks->visitSecond) ? ListWalks::Walked : ListWalks::Lost;
}

ListWalks WalkNextProcessList(ProcessQuery *query, ProcessWalks *walks)
{
    /* The period first: the monitor's passes stay a period apart, and the
     * list is as fresh as it can be for the detection that follows. */
    WaitOutPeriod(walks);
    return WalkProcessList(query, walks, walks->visitSecond) ? ListWalks::Walked : ListWalks::Unavailable;
}

void TakeQueriedReading(const ProcessQuery *query, CpuReading *reading)
{
    reading->kernel100ns = query->current.kernel100ns;
    reading->user100ns = query->current.user100ns;
    reading->creation100ns = query->current.creation100ns;
    reading->clock100ns = query->clock100ns;
}

uint32_t QueriedSessionId(const ProcessQuery *query)
{
    return query->walking ? query->current.sessionId : UNKNOWN_SESSION_ID;
}

void ReleaseProcessQuery(ProcessQuery *query)
{
    OsFree(query->buffer);
    query->buffer = nullptr;
    query->bufferBytes = 0;
}
