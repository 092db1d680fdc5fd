/* The classic controller's thresholds in whole percent: the base
 * threshold's range and the Applications lookup, read afresh at every
 * lookup. */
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

uint32_t ReadClassicBaseThreshold(const char *text, size_t textBytes)
{
    uint32_t thresholdPct = ParseSettingNumberWithin(text, textBytes);
    if (thresholdPct < MINIMUM_THRESHOLD_PCT || thresholdPct > MAXIMUM_THRESHOLD_PCT) {
        thresholdPct = DEFAULT_THRESHOLD_PCT;
        LogCatalogueEvent(EV_BASE_THRESHOLD_RANGE, (int)DEFAULT_THRESHOLD_PCT);
    }
    return thresholdPct * 100u;
}

int GetApplicationThreshold(const char *imageName, uint32_t *threshold)
{
    /* Always a whole number of percent under the classic rule. */
    uint32_t basePct = ServiceSettings.CPUThresholdHundredths / 100u;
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
