/* Per-application thresholds, read afresh at every lookup. */
#include "config/config_internal.h"
#include "service/service.h"

int ReadApplicationEntry(const char *imageName, char *text, uint32_t *textBytes)
{
    OsKey key;
    if (OsRegOpenKeyEx(APPLICATIONS_KEY_PATH, OS_KEY_READ, &key) != OS_ERROR_SUCCESS)
        return -1;
    bool present = ReadNumberText(key, imageName, text, APPLICATION_TEXT_BYTES, textBytes);
    OsRegCloseKey(key);
    return present ? 1 : 0;
}

int GetApplicationThreshold(const char *imageName, uint32_t *threshold)
{
    uint32_t basePct = ServiceSettings.CPUThresholdPct;
    *threshold = basePct;
    char text[APPLICATION_TEXT_BYTES];
    uint32_t textBytes;
    int entry = ReadApplicationEntry(imageName, text, &textBytes);
    if (entry < 0)
        return 0;
    if (entry > 0)
        *threshold = ParseSettingNumberWithin(text, textBytes);
    /* The base threshold is always in range, so only an entry can be out of it. */
    if (*threshold < 1 || *threshold > 100) {
        *threshold = basePct;
        LogCatalogueEvent(EV_APP_THRESHOLD_RANGE, imageName, (int)basePct);
    }
    return 1;
}
