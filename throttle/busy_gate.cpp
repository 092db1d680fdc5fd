/*
 * The gate of HoldWhenBusyPct. The machine's times show held threads at
 * what they were let use; counting them so would let holding the runaways
 * open the gate by itself (eight runaways held to 5 points leave the
 * machine looking idle), so each hold adds back the demand its pauses hide.
 */
#include "config/config.h"
#include "throttle/busy_gate.h"

#include <atomic>
#include <cstdio>

static std::atomic<int32_t> machineBusyHundredths{-1};
static std::atomic<int32_t> heldHiddenHundredths{0};

bool MachineBusyEnough(int32_t machineBusyHundredths, uint32_t heldHiddenHundredths,
                       uint32_t gateHundredths)
{
    if (gateHundredths == 0 || machineBusyHundredths < 0)
        return true;
    return (uint64_t)machineBusyHundredths + heldHiddenHundredths >= gateHundredths;
}

void PublishMachineBusy(int32_t busyHundredths) { machineBusyHundredths.store(busyHundredths); }

void AddHeldHiddenDemand(int32_t changeHundredths) { heldHiddenHundredths.fetch_add(changeHundredths); }

bool HoldsAreWanted(void)
{
    int32_t hidden = heldHiddenHundredths.load();
    return MachineBusyEnough(machineBusyHundredths.load(), hidden > 0 ? (uint32_t)hidden : 0u,
                             ServiceSettings.HoldWhenBusyHundredths);
}

void ResetBusyGate(void)
{
    machineBusyHundredths.store(-1);
    heldHiddenHundredths.store(0);
}

void FormatYielding(const ThrottleRecord *record, char *text, size_t textBytes)
{
    if (ServiceSettings.HoldWhenBusyHundredths == 0) {
        snprintf(text, textBytes, "%s", "");
        return;
    }
    uint32_t seconds = record->report.yieldingMs / 1000u;
    snprintf(text, textBytes, " yielding=%u:%02u", seconds / 60u, seconds % 60u);
}
