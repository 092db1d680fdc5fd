/*
 * ReportOnly under the classic controller: the classic scan runs as ever
 * (its events included), and detection looks at nothing it finds, so that
 * no thread is held, no command runs and no statistic is counted. The
 * classic controller has no would-hold events: it reports only under fine
 * control, as the settings loader says once at the start.
 */
#include "config/config.h"
#include "monitor/monitor.h"
#include "throttle/controller.h"
#include "service/service.h"
#include "throttle/throttle.h"

/* After event 100, as every start event. */
static void ClassicReportOnlyStarted(void) { LogCatalogueEvent(EV_REPORT_ONLY_CLASSIC); }

static bool DetectNothing(const OverloadedProcess *processes, uint32_t count)
{
    (void)processes;
    (void)count;
    return true;
}

const Controller ControllerClassicReportOnly = {
    .name = "classic-report-only",
    .readBaseThreshold = ReadClassicBaseThreshold,
    .allocateSampleTable = AllocateSampleTable,
    .scan = ScanProcesses,
    .pauseBetweenPasses = nullptr,
    .detect = DetectNothing,
    .control = nullptr,    /* never called: nothing is launched */
    .serviceStarted = ClassicReportOnlyStarted,
    .throttleEnded = nullptr,
    .calmReleased = nullptr,
    .recordLaunch = nullptr,
    .recordEnd = nullptr,
    .statusLead = nullptr,
};
