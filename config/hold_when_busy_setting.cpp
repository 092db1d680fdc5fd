/*
 * HoldWhenBusyPct under fine control: the machine's load, in hundredths of
 * a percent, under which holds give way (read once, at the service's
 * start, by the hundredths rule).
 */
#include "config/config_internal.h"
#include "service/service.h"

#include <cstring>

#define LOWEST_GATE_HUNDREDTHS 1u
#define WHOLE_MACHINE_GATE_HUNDREDTHS 10000u
/* As much of an out-of-range text as its event shows. */
#define SHOWN_GATE_TEXT_BYTES 64

uint32_t ReadHoldWhenBusy(OsKey parameters)
{
    char text[SETTING_TEXT_BYTES];
    uint32_t textBytes;
    if (!parameters || !ReadNumberText(parameters, "HoldWhenBusyPct", text, sizeof text, &textBytes))
        return 0;
    size_t length = 0;
    while (length < textBytes && text[length])
        length++;
    /* An empty text is the default: not set. */
    if (length == 0)
        return 0;
    uint64_t gate = ParseSettingHundredthsWithin(text, textBytes);
    if (gate < LOWEST_GATE_HUNDREDTHS || gate > WHOLE_MACHINE_GATE_HUNDREDTHS) {
        char shown[SHOWN_GATE_TEXT_BYTES];
        size_t shownLength = length < sizeof shown - 1 ? length : sizeof shown - 1;
        memcpy(shown, text, shownLength);
        shown[shownLength] = 0;
        LogCatalogueEvent(EV_HOLD_WHEN_BUSY_RANGE, shown);
        return 0;
    }
    return (uint32_t)gate;
}
