/* Per-application thresholds, read afresh at every lookup. */
#include "config/config.h"
#include "service/service.h"

#define APPLICATION_TEXT_BYTES 64

int GetApplicationThreshold(const char *imageName, uint32_t *threshold)
{
    uint32_t basePct = ServiceSettings.CPUThresholdPct;
    *threshold = basePct;
    OsKey key;
    if (OsRegOpenKeyEx(APPLICATIONS_KEY_PATH, OS_KEY_READ, &key) != OS_ERROR_SUCCESS)
        return 0;
    char text[APPLICATION_TEXT_BYTES];
    ReadNumberValue(key, imageName, text, sizeof text, threshold);
    OsRegCloseKey(key);
    /* The base threshold is always in range, so only an entry can be out of it. */
    if (*threshold < 1 || *threshold > 100) {
        *threshold = basePct;
        LogCatalogueEvent(EV_APP_THRESHOLD_RANGE, imageName, (int)basePct);
    }
    return 1;
}
