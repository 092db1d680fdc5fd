/*
 * Per-application usage totals in the registry: throttles begun and seconds
 * spent throttled. Each update is one read-modify-write of one REG_DWORD.
 */
#include "config/config_internal.h"

#include <mutex>

/* Read and write values; the keys themselves are made only at installation. */
#define STATISTICS_ACCESS (OS_KEY_READ | OS_KEY_SET_VALUE | OS_KEY_CREATE_SUB_KEY)

/* Throttle threads that end together may update one image's time at once.
 * A waiter polls with OsSleep instead of blocking on the lock: the holder
 * can be inside a slow registry call, and a waiter blocked outside the
 * platform would, on the simulated machine, hold up every other thread. */
static std::mutex timeUpdateLock;

struct TotalUpdate {
    const char *keyPath;
    const char *imageName;
    uint32_t amount;
    OsKey key;              /* open while not null; the caller closes it */
};

static void AddToTotal(void *context)
{
    TotalUpdate *update = (TotalUpdate *)context;
    OsKey key;
    if (OsRegOpenKeyEx(update->keyPath, STATISTICS_ACCESS, &key) != OS_ERROR_SUCCESS)
        return;
    update->key = key;
    /* Any type will do; 1 to 4 bytes are the low-order bytes of the total. */
    unsigned char stored[4] = {0, 0, 0, 0};
    uint32_t storedBytes = sizeof stored;
    uint32_t total = update->amount;
    if (OsRegQueryValueEx(key, update->imageName, nullptr, stored, &storedBytes) ==
            OS_ERROR_SUCCESS &&
        storedBytes >= 1)
        total += (uint32_t)stored[0] | (uint32_t)stored[1] << 8 | (uint32_t)stored[2] << 16 |
                 (uint32_t)stored[3] << 24;
    unsigned char written[4] = {(unsigned char)total, (unsigned char)(total >> 8),
                                (unsigned char)(total >> 16), (unsigned char)(total >> 24)};
    OsRegSetValueEx(key, update->imageName, OS_REG_DWORD, written, sizeof written);
}

/* Only the monitor thread counts, so counts need no lock. It counts inside
 * the detection pass's guarded region, whose way out after a fault would
 * skip the close: hence a region of its own, as for the time. */
void AddToCountTotal(const char *keyPath, const char *valueName, uint32_t amount)
{
    TotalUpdate update = {keyPath, valueName, amount, nullptr};
    OsRunGuarded(AddToTotal, &update);
    if (update.key)
        OsRegCloseKey(update.key);
}

void CountThrottleEvent(const char *imageName) { AddToCountTotal(COUNT_KEY_PATH, imageName, 1); }

void AddThrottleTime(const char *imageName, uint32_t seconds)
{
    AddToTimeTotal(TIME_KEY_PATH, imageName, seconds);
}

void AddToTimeTotal(const char *keyPath, const char *valueName, uint32_t seconds)
{
    TotalUpdate update = {keyPath, valueName, seconds, nullptr};
    while (!timeUpdateLock.try_lock())
        OsSleep(1);
    /* A fault inside the update must leave neither the lock held nor the key
     * open: the way out of a guarded region skips everything up to its end.
     * Like any other failure here, it goes unreported. */
    OsRunGuarded(AddToTotal, &update);
    if (update.key)
        OsRegCloseKey(update.key);
    timeUpdateLock.unlock();
}
