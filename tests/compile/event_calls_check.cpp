/*
 * Calls of catalogue entries for compile_check.cmake: the file as it stands
 * must compile, and with any one CHECK_ macro defined must not, with the
 * quoted words in the compiler's errors.
 */
#include "service/service.h"

void RightCalls(char *buffer, const char *name, OsRegion region)
{
    /* The two entries of id 1204: the base threshold as a number, and as a setting's text. */
    LogCatalogueEvent(EV_APP_THRESHOLD_RANGE, name, 15);
    LogCatalogueEvent(EV_APP_THRESHOLD_RANGE_FINE, buffer, "15.25");
    LogCatalogueEvent(EV_LOADING);
    LogCatalogueEventSized(64, EV_FAILED_TO_RUN, "(null)", buffer);
    RunGuarded(region, buffer, EV_THREAD_EXCEPTION);
    EventUnsigned count = 3u;
    (void)count;

#ifdef CHECK_NUMBER_FOR_TEXT /* expects "takes a string here" */
    LogCatalogueEvent(EV_APP_THRESHOLD_RANGE_FINE, name, 15);
#endif
#ifdef CHECK_TEXT_FOR_NUMBER /* expects "takes an int here" */
    LogCatalogueEvent(EV_APP_THRESHOLD_RANGE, name, "15");
#endif
#ifdef CHECK_NULL_FOR_TEXT /* expects "takes a string here" */
    LogCatalogueEventSized(64, EV_FAILED_TO_RUN, 0, buffer);
#endif
#ifdef CHECK_NULLPTR_FOR_TEXT /* expects "deleted" */
    LogCatalogueEvent(EV_THRESHOLD_TOO_LOW, nullptr);
#endif
#ifdef CHECK_UNSIGNED_FOR_INT /* expects "takes an int here" */
    LogCatalogueEvent(EV_SAMPLE_TIME_TOO_LOW, 10u);
#endif
#ifdef CHECK_INT_FOR_UNSIGNED /* expects "takes an unsigned int here" */
    count = 3;
#endif
#ifdef CHECK_TOO_FEW /* expects "LogCatalogueEvent_EV_APP_THRESHOLD_RANGE" */
    LogCatalogueEvent(EV_APP_THRESHOLD_RANGE, name);
#endif
#ifdef CHECK_TOO_MANY /* expects "LogCatalogueEvent_EV_LOADING" */
    LogCatalogueEvent(EV_LOADING, name);
#endif
#ifdef CHECK_KEY_AS_A_VALUE /* expects "LogCatalogueEvent_key" */
    EventKey key = EV_LOADING;
    LogCatalogueEvent(key);
#endif
#ifdef CHECK_GUARD_WITH_ARGUMENTS /* expects "RunGuardedRegion" */
    RunGuarded(region, buffer, EV_THRESHOLD_TOO_LOW);
#endif
}
