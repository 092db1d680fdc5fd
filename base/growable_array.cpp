/*
 * The array that grows by doubling, for lists whose length a pass learns
 * as it goes.
 */
#include "base/base.h"
#include "platform/platform.h"

#include <cstring>

bool MakeRoom(void **items, uint32_t count, uint32_t *capacity, size_t itemBytes,
              uint32_t firstCapacity)
{
    if (count < *capacity)
        return true;
    uint32_t grownCapacity = *capacity ? 2 * *capacity : firstCapacity;
    void *grown = OsAllocate(grownCapacity * itemBytes);
    if (!grown)
        return false;
    if (count)
        memcpy(grown, *items, count * itemBytes);
    void *old = *items;
    *items = grown;
    *capacity = grownCapacity;
    OsFree(old);
    return true;
}
