#include "service/service.h"

int RunGuardedRegion(OsRegion region, void *context, void (*logFault)(uint32_t bufferBytes))
{
    if (OsRunGuarded(region, context))
        return 1;
    logFault(1024);
    return 0;
}
