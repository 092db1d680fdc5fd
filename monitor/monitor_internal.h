/*
 * What the monitor's files share with each other; the rest of the service
 * uses monitor.h.
 */
#ifndef LARKSPIRE_MONITOR_INTERNAL_H
#define LARKSPIRE_MONITOR_INTERNAL_H

#include "monitor/monitor.h"

#include <stdint.h>

/* The sample table's capacity when MaxProcesses is 0 or cannot be had. */
#define DEFAULT_SAMPLE_CAPACITY 12287u
/* About 24 MiB of samples: far more processes than Windows runs at once,
 * and still an allocation that a running system can grant. */
#define MAX_SAMPLE_CAPACITY 1048576u

/* The monitor's process-wide state. The OpenThread fields are written once
 * by ResolveOpenThread before any throttle thread exists and only read
 * afterwards; the table belongs to the monitor thread alone. */
struct MonitorState {
    OsModule Kernel32Module;              /* kept loaded for the process's life */
    OsOpenThreadFunction OpenThreadEntry; /* null until resolved */
    ProcessSample *ProcessSampleTable;    /* null when it could not be allocated */
    uint32_t ProcessSampleCapacity;       /* its entries; 0 without a table */
};
extern MonitorState Monitor;

/* Allocates the ProcessSampleTable for the configured MaxProcesses, bounded
 * as described in sample_table.cpp. False when no table could be had. */
bool AllocateSampleTable(uint32_t maxProcesses);

#endif
