/*
 * The bookkeeping of live throttles: a marker atom per throttled thread and
 * a count variable per process in the service's own environment.
 */
#include "throttle/throttle_internal.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#define COUNT_TEXT_BYTES 24

/* Held from the read of a count to its write, so that a launch on the
 * monitor thread and an end on a throttle thread never lose an update. The
 * environment calls inside never block. */
static std::mutex countLock;

void BuildMarkerName(uint32_t threadId, char *name)
{
    snprintf(name, MARKER_NAME_BYTES, "%s-%d", "CRID", (int)threadId);
}

static void BuildCountName(uint32_t processId, char *name)
{
    snprintf(name, COUNT_TEXT_BYTES, "PID-%d", (int)processId);
}

/* True with the count when the variable exists. */
static bool ReadCount(const char *name, int *count)
{
    char text[COUNT_TEXT_BYTES];
    uint32_t length = OsGetEnvironmentVariable(name, text, sizeof text);
    if (length == 0)
        return false;
    /* A value too long for the buffer was never written here; read it as
     * text without a number. */
    if (length >= sizeof text)
        text[0] = 0;
    *count = (int)strtol(text, nullptr, 10);
    return true;
}

static void WriteCount(const char *name, int count)
{
    char text[COUNT_TEXT_BYTES];
    snprintf(text, sizeof text, "%d", count);
    OsSetEnvironmentVariable(name, text);
}

int IncrementThrottleCount(uint32_t processId)
{
    char name[COUNT_TEXT_BYTES];
    BuildCountName(processId, name);
    std::lock_guard<std::mutex> hold(countLock);
    int count = 0;
    int raised = ReadCount(name, &count) ? count + 1 : 1;
    WriteCount(name, raised);
    return raised;
}

int GetThrottleCount(uint32_t processId)
{
    char name[COUNT_TEXT_BYTES];
    BuildCountName(processId, name);
    std::lock_guard<std::mutex> hold(countLock);
    int count = 0;
    return ReadCount(name, &count) ? count : 0;
}

int DecrementThrottleCount(uint32_t processId)
{
    char name[COUNT_TEXT_BYTES];
    BuildCountName(processId, name);
    std::lock_guard<std::mutex> hold(countLock);
    int count = 0;
    if (!ReadCount(name, &count))
        return 0;
    int lowered = count - 1;
    if (lowered == 0) {
        /* Zero is told by absence, never by the text "0". */
        OsSetEnvironmentVariable(name, nullptr);
        return 0;
    }
    WriteCount(name, lowered);
    return lowered;
}
