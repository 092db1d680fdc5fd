#include "service/service.h"

int RunGuarded(OsRegion region, void *context, EventKey faultEvent)
{
    if (OsRunGuarded(region, context))
        return 1;
    LogCatalogueEvent(faultEvent);
    return 0;
}
