/*
 * FineControl and ReportOnly: the two switches that choose the controller,
 * read by the switch rule (typed_setting.h). A value that is not a switch
 * word is named in a warning and takes its safe side: FineControl off,
 * ReportOnly on. ReportOnly acts under both controllers; the classic one
 * then holds nothing. And ThrottleEvents, which only the classic
 * controller reads: off when it is not a switch word, with its warning.
 */
#include "config/config_internal.h"
#include "config/typed_setting.h"
#include "service/service.h"

static const SwitchRule FINE_CONTROL_RULE = {false, false};
static const SwitchRule REPORT_ONLY_RULE = {false, true};

ControllerChoice ReadControllerSwitches(OsKey key)
{
    TypedReading fine = ReadSwitchValue(key, "FineControl", &FINE_CONTROL_RULE);
    if (fine.result == TYPED_UNREAD)
        LogCatalogueEvent(EV_FINE_CONTROL_UNREAD, fine.shown);
    TypedReading report = ReadSwitchValue(key, "ReportOnly", &REPORT_ONLY_RULE);
    if (report.result == TYPED_UNREAD)
        LogCatalogueEvent(EV_REPORT_ONLY_UNREAD, report.shown);
    /* The controller chosen says so after event 100 (its serviceStarted). */
    if (!report.value)
        return fine.value ? CHOOSE_FINE : CHOOSE_CLASSIC;
    return fine.value ? CHOOSE_REPORT_ONLY : CHOOSE_CLASSIC_REPORT_ONLY;
}

static const SwitchRule THROTTLE_EVENTS_RULE = {false, false};

bool ReadThrottleEvents(OsKey key)
{
    TypedReading events = ReadSwitchValue(key, "ThrottleEvents", &THROTTLE_EVENTS_RULE);
    if (events.result == TYPED_UNREAD)
        LogCatalogueEvent(EV_THROTTLE_EVENTS_UNREAD, events.shown);
    return events.value != 0;
}
