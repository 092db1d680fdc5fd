/*
 * HoldWhenBusyPct under fine control: the machine's load, in hundredths of
 * a percent, under which holds give way (read once, at the service's
 * start, by the number rule of typed_setting.h).
 */
#include "base/base.h"
#include "config/config_internal.h"
#include "config/typed_setting.h"
#include "service/service.h"

/* Hundredths from 0.01 to 100, as a whole text, a REG_DWORD or a REG_QWORD
 * of whole percent; absent or empty: 0, holds never give way. */
static const NumberRule GATE_RULE = {2, 1u, WHOLE_MACHINE_HUNDREDTHS, true, 0, nullptr};

uint32_t ReadHoldWhenBusy(OsKey parameters)
{
    TypedReading reading = ReadNumberValue(parameters, "HoldWhenBusyPct", &GATE_RULE);
    if (reading.result == TYPED_UNREAD)
        LogCatalogueEvent(EV_HOLD_WHEN_BUSY_RANGE, reading.shown, reading.why);
    return reading.result == TYPED_READ ? (uint32_t)reading.value : 0u;
}
