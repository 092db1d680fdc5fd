/* Guarded regions that report their fault, and the rule for closing the
 * handles a fault may leave open. */
#include "service/service.h"

int RunGuarded(OsRegion region, void *context, EventKey faultEvent)
{
    if (OsRunGuarded(region, context))
        return 1;
    LogCatalogueEvent(faultEvent);
    return 0;
}

static bool IsEmptySlot(OsHandle handle)
{
    return handle == nullptr || handle == OS_INVALID_HANDLE;
}

void CloseHandleInSlot(OsHandle volatile *slot)
{
    if (IsEmptySlot(*slot))
        return;
    OsCloseHandle(*slot);
    *slot = nullptr;
}

static void CloseForgotten(void *context)
{
    OsHandle volatile *slot = (OsHandle volatile *)context;
    OsHandle handle = *slot;
    *slot = nullptr;
    OsCloseHandle(handle);
}

void CloseHandleAfterFault(OsHandle volatile *slot, EventKey faultEvent)
{
    if (IsEmptySlot(*slot))
        return;
    RunGuarded(CloseForgotten, (void *)slot, faultEvent);
}
