/*
 * What the monitor's files share with each other; the rest of the service
 * uses monitor.h.
 */
#ifndef LARKSPIRE_MONITOR_INTERNAL_H
#define LARKSPIRE_MONITOR_INTERNAL_H

#include "monitor/monitor.h"
#include "throttle/controller.h"

#include <stdint.h>

/* The sample table's capacity when MaxProcesses is 0 or cannot be had. */
#define DEFAULT_SAMPLE_CAPACITY 12287u
/* About 24 MiB of samples: far more processes than Windows runs at once,
 * and still an allocation that a running system can grant. */
#define MAX_SAMPLE_CAPACITY 1048576u

/* Fine control's sample of a process: raw times and the precise clock
 * next to them. */
struct FineProcessSample {
    uint32_t ProcessId;
    uint32_t sessionId;         /* from the process list; UNKNOWN_SESSION_ID without it */
    uint64_t cpu100ns;          /* kernel plus user */
    uint64_t clock100ns;
    uint64_t creation100ns;     /* tells a reused process id from its first owner */
};

/* The monitor's process-wide state. The OpenThread fields are written once
 * by ResolveOpenThread before any throttle thread exists and only read
 * afterwards; the table belongs to the monitor thread alone. */
struct MonitorState {
    OsModule Kernel32Module;              /* kept loaded for the process's life */
    OsOpenThreadFunction OpenThreadEntry; /* null until resolved */
    ProcessSample *ProcessSampleTable;    /* null when it could not be allocated */
    uint32_t ProcessSampleCapacity;       /* its entries; 0 without a table */
    /* Fine control's tables in place of the classic one: one block of two
     * tables of FineSampleCapacity entries each, the samples of the last
     * list walked and those of the list a pass walks now. */
    FineProcessSample *FineSampleTable;
    uint32_t FineSampleCapacity;
    /* Whether the table KeptFineTable (0 or 1) holds, in its first
     * KeptFineCount entries, the samples of the last pass's list: the next
     * pass then queries once and compares with them. */
    bool FineListKept;
    uint32_t KeptFineTable;
    int32_t KeptFineCount;
    /* The bytes fine control's last process list took: the next pass's
     * first buffer is sized from it. */
    uint32_t ProcessListBytes;
    /* The quick look's two tables (quick_look.cpp), FineSampleCapacity
     * entries each, in the fine tables' block: the list the last look or
     * pass saw, in KeptLookTable's first LookCount entries (taken at
     * LookListClock100ns, when LookListKept), and the one a look reads now. */
    struct LookSample *LookTable;
    bool LookListKept;
    uint32_t KeptLookTable;
    int32_t LookCount;
    uint64_t LookListClock100ns;
    /* The machine's times at the last look, and its busy share then (-1:
     * not known). */
    bool LookMachineKnown;
    uint64_t LookIdle100ns, LookKernel100ns, LookUser100ns;
    int32_t LookBusyHundredths;
};
extern MonitorState Monitor;

/* AllocateSampleTable and AllocateFineSampleTable (monitor.h) size their
 * table for the configured MaxProcesses, bounded as described in
 * sample_table.cpp; false when no table could be had. */

/* The walks of a scan pass (scan_pass.cpp), shared by both controllers'
 * passes. A pass's own record begins with this one, and each visit is
 * handed it. */
struct ProcessWalks {
    uint32_t periodMs;
    OsHandle volatile snapshot; /* the one open now, or empty */
    OsProcessEntry entry;       /* filled by both walks in turn */
    void (*visitFirst)(ProcessWalks *walks);
    void (*visitSecond)(ProcessWalks *walks);
    /* Waits out the period between two lists; null: a sleep of periodMs. */
    void (*waitPeriod)(ProcessWalks *walks);
};

/* Inside the pass's guarded region: the first snapshot and its walk, the
 * sleep of periodMs, the second snapshot and its walk, each snapshot closed
 * after its walk; excluded processes are not visited. False when a
 * snapshot could not be taken. */
bool WalkBothSnapshots(ProcessWalks *walks);
/* Runs a pass's region over its record (which begins with walks), then
 * closes the snapshot a fault left open; a fault is reported (1320), and
 * so is a missing table, without running the region. 0 when the region did
 * not run to its end. */
int RunScanPass(bool haveTable, ProcessWalks *walks, OsRegion region);
/* Counts one more recorded first sample by the overflow rule: once the
 * table is full its last entry is reused, with event 1340 each time. */
void CountFirstSample(int32_t *count, uint32_t capacity);

/* ---- The sessions of fine control's pass (session_scan.cpp) ------------- */

struct SessionLoad;

/* A process the session rule may hand to detection: one overloaded, or one
 * of a session with a budget whose load reaches the candidate floor. */
struct SessionProcess {
    OsProcessEntry entry;
    uint32_t sessionIndex;
    bool overloaded;
};

/* The pass's sums per session, and what it hands on for them. Empty and
 * untouched when no session budget is in use. */
struct SessionScan {
    bool inUse;
    bool dropped;                 /* something found no room */
    SessionLoad *sessions;
    uint32_t sessionCount, sessionCapacity;
    SessionProcess *processes;
    uint32_t processCount, processCapacity;
    OverloadedProcess *handed;
};

/* The session a process runs in: the one place the scan asks. */
bool SessionOfProcess(const OsProcessEntry *entry, uint32_t *sessionId);
/* Before the walks: whether session budgets apply this pass. */
void BeginSessionScan(SessionScan *scan);
/* Each process of the second walk with its load in hundredths, and whether
 * it is above its threshold: its session's sum grows (the session's
 * account and budget are looked up at its first process). */
void NoteSessionProcess(SessionScan *scan, const OsProcessEntry *entry, uint32_t listedSessionId,
                        int32_t loadHundredths,
                        bool overloaded);
/* After the walk: the processes detection gets (the overloaded ones, each
 * with its session, then those of sessions over their budgets), in place
 * of the overloaded ones alone, and their count; publishes every session's
 * free load to the session table. */
const OverloadedProcess *HandOnWithSessions(SessionScan *scan, OverloadedProcess *overloaded,
                                            uint32_t *count);
/* Frees what the scan holds; after a fault too. */
void EndSessionScan(SessionScan *scan);

/* The sum of a fine scan pass's loads, kept for detection and the fine
 * loops (monitored_load.cpp); 0 again as in a new process. */
void NoteMonitoredLoad(uint64_t loadHundredths);

#endif
