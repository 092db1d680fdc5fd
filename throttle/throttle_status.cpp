/*
 * What a throttle makes known while it runs: one REG_SZ value under the
 * Status key, named by the target's thread id, e.g.
 *   spinner.exe pid=1234 target=7.00% load=12.50% suspend=870ms run=130ms
 *   controller=classic since=2026-12-22 10:15:03 session=2 account=DESK\alice
 * (one line). Loads and targets are percent of the whole machine, the split
 * is of the controller's nominal 1000 ms, "-" stands for a figure that no
 * control period has given yet, and for an account or session that could
 * not be had. A fine hold that reached its floor adds " floor=0.05%" after the
 * split. The account comes last: it may hold blanks. A controller may
 * put a lead of its own before the image name (report-only's "would hold
 * by application rule: ").
 */
#include "base/base.h"
#include "config/config.h"
#include "throttle/fine_throttle_events.h"
#include "throttle/controller.h"
#include "throttle/busy_gate.h"
#include "throttle/control_loop.h"

#include <cstdio>
#include <cstring>

#define STATUS_TEXT_BYTES 512
#define STATUS_NAME_BYTES 16
#define STATUS_LEAD_BYTES 128
#define NO_FIGURE 0xFFFFFFFFu

/* One write or deletion of a throttle's value. The key is kept outside the
 * guarded region, so that it is closed after a fault too. */
struct StatusChange {
    const ThrottleRecord *record;
    DutySplit split;             /* unused by the deletion */
    uint32_t targetHundredths;
    uint32_t loadHundredths;
    uint32_t floorHundredths;    /* NO_FIGURE unless the hold is at its floor */
    OsKey key;
    volatile int keyOpen;
};

static void FormatStatusPercent(uint32_t hundredths, char *text, size_t size)
{
    if (hundredths == NO_FIGURE)
        snprintf(text, size, "-");
    else
    {
        char figure[16];
        FormatHundredthsFixed(hundredths, figure, sizeof figure);
        snprintf(text, size, "%s%%", figure);
    }
}

/* Opened, not created: a Status key that is gone (the service being
 * removed) stays gone. */
static bool OpenStatusKey(StatusChange *change, char *valueName)
{
    snprintf(valueName, STATUS_NAME_BYTES, "%u", change->record->threadEntry.th32ThreadID);
    if (OsRegOpenKeyEx(STATUS_KEY_PATH, OS_KEY_SET_VALUE, &change->key) != OS_ERROR_SUCCESS)
        return false;
    change->keyOpen = 1;
    return true;
}

static void WriteStatusValue(void *context)
{
    StatusChange *change = (StatusChange *)context;
    const ThrottleRecord *record = change->record;
    char target[16], load[16];
    FormatStatusPercent(change->targetHundredths, target, sizeof target);
    FormatStatusPercent(change->loadHundredths, load, sizeof load);
    const OsLocalTime *began = &record->startLocalTime;
    char account[160], session[16];
    FormatThrottleAccount(record, account, sizeof account);
    FormatThrottleSession(record, session, sizeof session);
    char lead[STATUS_LEAD_BYTES] = "";
    if (record->controller->statusLead)
        record->controller->statusLead(record, lead, sizeof lead);
    /* The session rule's words before the session and the account; none
     * without session budgets. The account stays last: it may hold blanks. */
    char rule[96];
    FormatTargetRule(record, rule, sizeof rule);
    /* HoldWhenBusyPct's time yielding after it, where the setting is in use. */
    size_t ruleLength = strlen(rule);
    FormatYielding(record, rule + ruleLength, sizeof rule - ruleLength);
    /* Under fine control, a hold that cannot reach its target says so. */
    char floor[32] = "";
    if (change->floorHundredths != NO_FIGURE) {
        snprintf(floor, sizeof floor, " floor=");
        FormatStatusPercent(change->floorHundredths, floor + 7, sizeof floor - 7);
    }
    char text[STATUS_TEXT_BYTES];
    int length = snprintf(text, sizeof text,
                          "%s%s pid=%u target=%s load=%s suspend=%ums run=%ums%s controller=%s "
                          "since=%04u-%02u-%02u %02u:%02u:%02u%s session=%s account=%s",
                          lead, record->processEntry.szExeFile, record->processEntry.th32ProcessID,
                          target, load, change->split.suspendMs, change->split.runMs, floor,
                          record->controller->name, began->wYear,
                          began->wMonth, began->wDay, began->wHour, began->wMinute,
                          began->wSecond, rule, session, account);
    if (length < 0 || length >= (int)sizeof text)
        return;
    char name[STATUS_NAME_BYTES];
    if (OpenStatusKey(change, name))
        OsRegSetValueEx(change->key, name, OS_REG_SZ, text, (uint32_t)length + 1);
}

static void DeleteStatusValue(void *context)
{
    StatusChange *change = (StatusChange *)context;
    char name[STATUS_NAME_BYTES];
    if (OpenStatusKey(change, name))
        OsRegDeleteValue(change->key, name);
}

static void CloseStatusKey(void *context)
{
    StatusChange *change = (StatusChange *)context;
    change->keyOpen = 0;
    OsRegCloseKey(change->key);
}

static void ChangeStatus(OsRegion region, StatusChange *change)
{
    OsRunGuarded(region, change);
    if (change->keyOpen)
        OsRunGuarded(CloseStatusKey, change);
}

static void WriteStatus(const ControlLoop *loop, DutySplit split, uint32_t targetHundredths,
                        uint32_t loadHundredths)
{
    uint32_t floor = loop->hold.atFloor ? loop->hold.floorHundredths : NO_FIGURE;
    StatusChange change = {loop->record, split, targetHundredths, loadHundredths, floor,
                           nullptr, 0};
    ChangeStatus(WriteStatusValue, &change);
}

static void ReadStartTime(void *record)
{
    OsGetLocalTime(&((ThrottleRecord *)record)->startLocalTime);
}

void ThrottleStatusBegan(const ControlLoop *loop, DutySplit split)
{
    loop->record->startLocalTime = {};
    OsRunGuarded(ReadStartTime, loop->record);
    WriteStatus(loop, split, NO_FIGURE, NO_FIGURE);
}

void ControlPeriodEnded(const ControlLoop *loop, DutySplit split, uint32_t targetHundredths,
                        uint32_t loadHundredths)
{
    WriteStatus(loop, split, targetHundredths, loadHundredths);
    /* Counted for the end event, by whichever controller writes one. */
    FinePeriodReported(loop->record, targetHundredths, loadHundredths);
}

void ThrottleStatusEnded(const ThrottleRecord *record)
{
    StatusChange change = {record, {}, 0, 0, NO_FIGURE, nullptr, 0};
    ChangeStatus(DeleteStatusValue, &change);
}
