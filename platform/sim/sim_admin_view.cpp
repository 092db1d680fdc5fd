/*
 * The simulated wall clock of the administrators' view: a local time that
 * starts where the test puts it and runs with the virtual clock. (The
 * volatile keys and the deletions live with the rest of the registry.)
 */
#include "platform/sim/sim_internal.h"

#include <ctime>

static int64_t startSeconds;   /* the local time at virtual time 0, as seconds of the epoch */

static int64_t EpochSeconds(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                            uint16_t minute, uint16_t second)
{
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return (int64_t)timegm(&fields);
}

void SimLocalTimeReset() { startSeconds = EpochSeconds(2026, 1, 1, 0, 0, 0); }

void SimSetLocalTimeStart(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                          uint16_t minute, uint16_t second)
{
    startSeconds = EpochSeconds(year, month, day, hour, minute, second);
}

void OsGetLocalTime(OsLocalTime *time)
{
    /* GetLocalTime cannot fail: an armed failure leaves the record as it was. */
    if (SimEnter(SIM_OP_GET_LOCAL_TIME))
        return;
    uint64_t nowMs = SimNowMs();
    time_t seconds = (time_t)(startSeconds + (int64_t)(nowMs / 1000));
    struct tm fields;
    gmtime_r(&seconds, &fields);
    time->wYear = (uint16_t)(fields.tm_year + 1900);
    time->wMonth = (uint16_t)(fields.tm_mon + 1);
    time->wDayOfWeek = (uint16_t)fields.tm_wday;
    time->wDay = (uint16_t)fields.tm_mday;
    time->wHour = (uint16_t)fields.tm_hour;
    time->wMinute = (uint16_t)fields.tm_min;
    time->wSecond = (uint16_t)fields.tm_sec;
    time->wMilliseconds = (uint16_t)(nowMs % 1000);
}
