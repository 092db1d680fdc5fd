/*
 * The bookkeeping of live throttles: a marker atom per throttled thread and
 * a count variable per process in the service's own environment.
 */
#include "throttle/launch.h"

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

bool HasThrottleMarker(uint32_t threadId)
{
    char markerName[MARKER_NAME_BYTES];
    BuildMarkerName(threadId, markerName);
    return OsFindAtom(markerName) != 0;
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

enum CountChange { COUNT_READ, COUNT_RAISE, COUNT_LOWER };

struct CountUpdate {
    const char *name;
    CountChange change;
    int result;
};

static void ChangeCount(void *context)
{
    CountUpdate *update = (CountUpdate *)context;
    int count = 0;
    bool present = ReadCount(update->name, &count);
    switch (update->change) {
    case COUNT_READ:
        update->result = present ? count : 0;
        break;
    case COUNT_RAISE:
        update->result = present ? count + 1 : 1;
        WriteCount(update->name, update->result);
        break;
    case COUNT_LOWER:
        /* The count never goes below zero, and no variable is made for it. */
        if (!present)
            break;
        update->result = count - 1;
        if (update->result == 0)
            /* Zero is told by absence, never by the text "0". */
            OsSetEnvironmentVariable(update->name, nullptr);
        else
            WriteCount(update->name, update->result);
        break;
    }
}

/* The update runs in a guarded region of its own, inside the lock: a fault
 * leaves by a jump that would skip the unlock, so it must not leave past it. */
static int UpdateCount(uint32_t processId, CountChange change)
{
    char name[COUNT_TEXT_BYTES];
    BuildCountName(processId, name);
    CountUpdate update = {name, change, 0};
    std::lock_guard<std::mutex> hold(countLock);
    OsRunGuarded(ChangeCount, &update);
    return update.result;
}

int IncrementThrottleCount(uint32_t processId) { return UpdateCount(processId, COUNT_RAISE); }
int GetThrottleCount(uint32_t processId) { return UpdateCount(processId, COUNT_READ); }
int DecrementThrottleCount(uint32_t processId) { return UpdateCount(processId, COUNT_LOWER); }

uint32_t ThrottleShareDivisor(uint32_t processId)
{
    int count = GetThrottleCount(processId);
    return count == 0 ? 1u : (uint32_t)count;
}
