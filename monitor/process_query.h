/*
 * Fine control's walks over the system's process list: one query gives
 * every process's times, thread count and session, in place of a snapshot
 * and an open and read of each process (process_query_scan.cpp).
 */
#ifndef LARKSPIRE_PROCESS_QUERY_H
#define LARKSPIRE_PROCESS_QUERY_H

#include "monitor/monitor_internal.h"

/* A pass's list: kept in the pass's record, outside its guarded region,
 * so that the clean-up frees the buffer after a fault. */
struct ProcessQuery {
    void *buffer;               /* OsAllocate'd for this pass, or null */
    uint32_t bufferBytes;
    bool walking;               /* a walk of the list is visiting current */
    OsSystemProcess current;
    uint64_t clock100ns;        /* the precise clock right after the query */
};

enum class ListWalks : int {
    Unavailable,                /* the first query failed: nothing was walked */
    Walked,                     /* both walks done */
    Lost,                       /* the second query failed after the sleep */
};

/* WalkBothSnapshots over two queries of the list one period apart (the
 * period waited out by walks->waitPeriod where it is set), with
 * walks->entry filled from each listed process; excluded processes and our
 * warden are not visited. The pass's visits read their times with
 * TakeQueriedReading. */
ListWalks WalkBothProcessLists(ProcessQuery *query, ProcessWalks *walks);
/* A pass that kept the last pass's list: the sleep of periodMs, then one
 * query walked with visitSecond. Unavailable when the query fails (the
 * period has been slept, nothing was walked). */
ListWalks WalkNextProcessList(ProcessQuery *query, ProcessWalks *walks);
/* One query of the list walked with visit, the buffer released after it;
 * false when no list could be had. */
bool WalkProcessList(ProcessQuery *query, ProcessWalks *walks, void (*visit)(ProcessWalks *walks));
/* The visited process's times and the stamp of its list, as a precise
 * ReadCpuTimes would give them. */
void TakeQueriedReading(const ProcessQuery *query, CpuReading *reading);
/* The visited process's session, or UNKNOWN_SESSION_ID outside a walk of
 * the list. */
uint32_t QueriedSessionId(const ProcessQuery *query);
void ReleaseProcessQuery(ProcessQuery *query);

#endif
