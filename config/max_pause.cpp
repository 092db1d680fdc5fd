/*
 * MaxPauseMs under fine control: the longest a held thread is left
 * suspended at a time, read at the service's start.
 */
#include "config/config.h"
#include "service/service.h"

#define LOWEST_MAX_PAUSE_MS 10u
#define HIGHEST_MAX_PAUSE_MS 1000u
/* As much of an out-of-range text as its event shows. */
#define SHOWN_TEXT_BYTES 64

uint32_t ReadMaxPause(OsKey parameters)
{
    char text[SETTING_TEXT_BYTES];
    uint32_t textBytes;
    if (!parameters || !ReadNumberText(parameters, "MaxPauseMs", text, sizeof text, &textBytes))
        return DEFAULT_MAX_PAUSE_MS;
    uint32_t pauseMs = ParseSettingNumberWithin(text, textBytes);
    if (pauseMs >= LOWEST_MAX_PAUSE_MS && pauseMs <= HIGHEST_MAX_PAUSE_MS)
        return pauseMs;
    char shown[SHOWN_TEXT_BYTES];
    DescribeSettingText(text, textBytes, shown, sizeof shown);
    LogCatalogueEvent(EV_MAX_PAUSE_RANGE, shown, (int)DEFAULT_MAX_PAUSE_MS);
    return DEFAULT_MAX_PAUSE_MS;
}
