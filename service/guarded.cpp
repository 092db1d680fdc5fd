/* Guarded regions that report their fault, and the rule for closing the
 * handles a fault may leave open. */
#include "service/service.h"

int RunGuardedRegion(OsRegion region, void *context, void (*logFault)(uint32_t bufferBytes))
{
    if (OsRunGuarded(region, context))
        return 1;
    logFault(1024);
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

void CloseHandleAfterFaultLogged(OsHandle volatile *slot, void (*logFault)(uint32_t bufferBytes))
{
    if (IsEmptySlot(*slot))
        return;
    RunGuardedRegion(CloseForgotten, (void *)slot, logFault);
}
