/*
 * Warnings that do not flood: a warning about one subject (a setting, an
 * entry, an image) is written once, then again when the value it names
 * changes, or an hour after it was last written while it goes on, with the
 * count of those not written in between. A fixed table: when it is full, the
 * subject written longest ago makes room, and so may be written again early.
 */
#include "service/service.h"

#include <cstring>
#include <mutex>

#define LIMITED_SUBJECTS 256u
#define SUBJECT_BYTES 128u
#define REPEAT_INTERVAL_MS (60u * 60u * 1000u)

struct LimitedWarning {
    bool used;
    int key;
    char subject[SUBJECT_BYTES];
    uint64_t valueHash;
    uint64_t writtenMs;
    uint64_t writtenOrder;      /* which was written longest ago, at one instant too */
    uint32_t repeats;
};

static std::mutex limiterLock;
static LimitedWarning limited[LIMITED_SUBJECTS];
static uint64_t writesCounted;

static uint64_t HashText(const char *text)
{
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char *c = (const unsigned char *)text; *c; c++)
        hash = (hash ^ *c) * 1099511628211ull;
    return hash;
}

static LimitedWarning *FindOrTake(int key, const char *subject)
{
    LimitedWarning *free = nullptr, *oldest = nullptr;
    for (LimitedWarning &slot : limited) {
        if (!slot.used) {
            if (!free)
                free = &slot;
            continue;
        }
        if (slot.key == key && strncmp(slot.subject, subject, SUBJECT_BYTES - 1) == 0)
            return &slot;
        if (!oldest || slot.writtenOrder < oldest->writtenOrder)
            oldest = &slot;
    }
    LimitedWarning *slot = free ? free : oldest;
    memset(slot, 0, sizeof *slot);
    return slot;
}

bool WarningIsDue(int key, const char *subject, const char *value, uint32_t *repeats)
{
    uint64_t nowMs = OsGetTickCount64();
    uint64_t valueHash = HashText(value ? value : "");
    std::lock_guard<std::mutex> hold(limiterLock);
    LimitedWarning *slot = FindOrTake(key, subject);
    *repeats = 0;
    if (slot->used && slot->valueHash == valueHash && nowMs - slot->writtenMs < REPEAT_INTERVAL_MS) {
        slot->repeats++;
        return false;
    }
    bool sameValue = slot->used && slot->valueHash == valueHash;
    *repeats = sameValue ? slot->repeats : 0;
    slot->used = true;
    slot->key = key;
    strncpy(slot->subject, subject, SUBJECT_BYTES - 1);
    slot->subject[SUBJECT_BYTES - 1] = 0;
    slot->valueHash = valueHash;
    slot->writtenMs = nowMs;
    slot->writtenOrder = ++writesCounted;
    slot->repeats = 0;
    return true;
}

void ResetWarningLimiter(void)
{
    std::lock_guard<std::mutex> hold(limiterLock);
    memset(limited, 0, sizeof limited);
}
