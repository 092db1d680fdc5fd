/*
 * The ProcessSampleTable: the first samples of one scan pass, and the
 * lookup of a process's entry in it.
 *
 * MaxProcesses is taken from the registry unchecked, so the capacity is
 * bounded here: 0 would leave the overflow rule without an entry to keep,
 * and a huge or negative text (which reads as a number near 2^32) would ask
 * for more memory than any system grants. A configured 0 takes the default;
 * anything above MAX_SAMPLE_CAPACITY is cut to it; an allocation that still
 * fails is tried once more, at the default size when more was asked, else
 * at the same size. Only when that fails too is there no table, and every
 * pass then fails as a faulted pass does.
 */
#include "monitor/quick_look.h"

static uint32_t BoundedCapacity(uint32_t maxProcesses)
{
    if (maxProcesses == 0)
        return DEFAULT_SAMPLE_CAPACITY;
    if (maxProcesses > MAX_SAMPLE_CAPACITY)
        return MAX_SAMPLE_CAPACITY;
    return maxProcesses;
}

/* Entries of entryBytes for the configured count, bounded and retried as
 * described above; null when none could be had. */
static void *AllocateBoundedTable(uint32_t maxProcesses, size_t entryBytes, uint32_t *capacity)
{
    *capacity = BoundedCapacity(maxProcesses);
    void *table = OsAllocate((size_t)*capacity * entryBytes);
    if (!table) {
        if (*capacity > DEFAULT_SAMPLE_CAPACITY)
            *capacity = DEFAULT_SAMPLE_CAPACITY;
        table = OsAllocate((size_t)*capacity * entryBytes);
    }
    if (!table)
        *capacity = 0;
    return table;
}

bool AllocateSampleTable(uint32_t maxProcesses)
{
    /* Allocated once per monitor thread; a second monitor start (only
     * tests make one) replaces the table instead of leaking it. */
    OsFree(Monitor.ProcessSampleTable);
    Monitor.ProcessSampleTable = (ProcessSample *)AllocateBoundedTable(
        maxProcesses, sizeof(ProcessSample), &Monitor.ProcessSampleCapacity);
    return Monitor.ProcessSampleTable != nullptr;
}

bool AllocateFineSampleTable(uint32_t maxProcesses)
{
    OsFree(Monitor.FineSampleTable);
    /* The pass's two tables and the quick look's two in one block: one
     * allocation to fail, as the classic table. */
    Monitor.FineSampleTable = (FineProcessSample *)AllocateBoundedTable(
        maxProcesses, 2 * sizeof(FineProcessSample) + 2 * sizeof(LookSample),
        &Monitor.FineSampleCapacity);
    Monitor.LookTable =
        Monitor.FineSampleTable
            ? (LookSample *)(Monitor.FineSampleTable + 2 * (size_t)Monitor.FineSampleCapacity)
            : nullptr;
    Monitor.KeptLookTable = 0;
    Monitor.LookCount = 0;
    Monitor.LookListClock100ns = 0;
    Monitor.LookListKept = false;
    Monitor.LookMachineKnown = false;
    Monitor.LookBusyHundredths = -1;
    /* A started monitor's first pass takes a list of its own. */
    Monitor.FineListKept = false;
    Monitor.KeptFineTable = 0;
    Monitor.KeptFineCount = 0;
    return Monitor.FineSampleTable != nullptr;
}

int32_t FindSample(uint32_t processId, int32_t count, const ProcessSample *table)
{
    for (int32_t i = 0; i < count; i++)
        if (table[i].ProcessId == processId)
            return i;
    return -1;
}
