#include "base/base.h"
#include "config/config.h"
#include "throttle/hold_floor.h"


#define FIGURE_TEXT_BYTES 24
#define ACCOUNT_TEXT_BYTES 160
#define UNITS_PER_MS 10000u

static void FormatFigure(uint32_t hundredths, char *text)
{
    FormatHundredthsFixed(hundredths, text, FIGURE_TEXT_BYTES);
}

static void ReportFloor(const ControlLoop *loop, uint32_t targetHundredths)
{
    const ThrottleRecord *record = loop->record;
    char account[ACCOUNT_TEXT_BYTES], session[FIGURE_TEXT_BYTES];
    char target[FIGURE_TEXT_BYTES], floor[FIGURE_TEXT_BYTES];
    FormatThrottleAccount(record, account, sizeof account);
    FormatThrottleSession(record, session, sizeof session);
    FormatFigure(targetHundredths, target);
    FormatFigure(loop->hold.floorHundredths, floor);
    LogCatalogueEvent(EV_HOLD_AT_FLOOR, record->processEntry.szExeFile,
                      record->processEntry.th32ProcessID, record->threadEntry.th32ThreadID,
                      account, session, target, floor,
                      (uint32_t)(ShortestRun100ns(&loop->hold) / 10u), ServiceSettings.MaxPauseMs);
}

void NoteHoldFloor(ControlLoop *loop, uint32_t shareMillionths, uint64_t used100ns,
                   uint64_t ran100ns, uint32_t targetHundredths)
{
    TargetHold *hold = &loop->hold;
    uint32_t floorShare = FloorShareMillionths(ShortestRun100ns(hold),
                                               (uint64_t)ServiceSettings.MaxPauseMs * UNITS_PER_MS);
    if (shareMillionths >= floorShare || ran100ns == 0)
        return;
    hold->atFloor = true;
    /* share * used / ran of one processor, over processors * 100 per hundredth. */
    long double floor = (long double)floorShare * used100ns /
                        ((long double)ran100ns * ServiceSettings.ProcessorCount * 100.0L);
    hold->floorHundredths = (uint32_t)(floor + 0.5L);
    if (hold->floorReported)
        return;
    hold->floorReported = true;
    ReportFloor(loop, targetHundredths);
}
