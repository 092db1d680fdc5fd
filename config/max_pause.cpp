/*
 * MaxPauseMs under fine control: the longest a held thread is left
 * suspended at a time, read at the service's start.
 */
#include "config/config.h"
#include "config/typed_setting.h"
#include "service/service.h"

/* Whole milliseconds, as a text or a REG_DWORD. */
static const NumberRule MAX_PAUSE_RULE = {0, 10, 1000, false, DEFAULT_MAX_PAUSE_MS, nullptr};

uint32_t ReadMaxPause(OsKey parameters)
{
    TypedReading reading = ReadNumberValue(parameters, "MaxPauseMs", &MAX_PAUSE_RULE);
    if (reading.result == TYPED_UNREAD)
        LogCatalogueEvent(EV_MAX_PAUSE_RANGE, reading.shown, reading.why, (int)DEFAULT_MAX_PAUSE_MS);
    return (uint32_t)reading.value;
}
