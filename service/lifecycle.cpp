/* The service's life between the dispatcher's call and the end of the process. */
#include "config/config.h"
#include "monitor/monitor.h"
#include "release/release.h"
#include "service/service.h"
#include "throttle/controller.h"
#include "throttle/session_rule.h"

#include <mutex>

std::atomic<uint32_t> StopRequested{0};

static OsStatusHandle StatusHandle;
static OsServiceStatus StatusRecord;
static uint32_t CheckPointCounter = 1;
/* The control handler (dispatcher thread) and the service thread both report. */
static std::mutex statusLock;

static OsHandle StopEvent;
static OsHandle MonitorThreadHandle;
/* Set beside StopRequested, so that a wait ends at the stop itself rather
 * than at its next look at the flag; null when it could not be made. */
static OsHandle StopSignal;

#define PENDING_WAIT_HINT_MS 3000u
#define STOP_POLL_MS 100u

/* The caller holds statusLock. */
static void ReportHeld(uint32_t state, uint32_t exitCode, uint32_t waitHintMs)
{
    StatusRecord.dwControlsAccepted = state == OS_SERVICE_START_PENDING ? 0 : OS_SERVICE_ACCEPT_STOP;
    StatusRecord.dwCurrentState = state;
    StatusRecord.dwWin32ExitCode = exitCode;
    StatusRecord.dwWaitHint = waitHintMs;
    if (state == OS_SERVICE_RUNNING || state == OS_SERVICE_STOPPED)
        StatusRecord.dwCheckPoint = 0;
    else
        StatusRecord.dwCheckPoint = CheckPointCounter++;
    OsSetServiceStatus(StatusHandle, &StatusRecord);
}

void ReportServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHintMs)
{
    std::lock_guard<std::mutex> hold(statusLock);
    ReportHeld(state, exitCode, waitHintMs);
}

/* Read and reported under one hold: a report by the service thread in
 * between would otherwise be overwritten by the state it replaced. */
static void ReportCurrentStatus(void)
{
    std::lock_guard<std::mutex> hold(statusLock);
    ReportHeld(StatusRecord.dwCurrentState, 0, 0);
}

void ServiceMain(uint32_t argc, char **argv)
{
    StatusHandle = OsRegisterServiceCtrlHandler(SERVICE_NAME, ServiceControlHandler);
    if (!StatusHandle)
        return;
    StatusRecord.dwServiceType = OS_SERVICE_WIN32_OWN_PROCESS;
    StatusRecord.dwServiceSpecificExitCode = 0;
    ReportServiceStatus(OS_SERVICE_START_PENDING, 0, PENDING_WAIT_HINT_MS);
    RunService();
    ReportServiceStatus(OS_SERVICE_STOPPED, 0, 0);
}

void RunService(void)
{
    ReportServiceStatus(OS_SERVICE_START_PENDING, 0, PENDING_WAIT_HINT_MS);
    ResetStatusKey();
    StopEvent = OsCreateEvent();
    if (StopEvent) {
        ReportServiceStatus(OS_SERVICE_START_PENDING, 0, PENDING_WAIT_HINT_MS);
        if (LoadSettings() == 0) {
            ReportServiceStatus(OS_SERVICE_START_PENDING, 0, PENDING_WAIT_HINT_MS);
            /* Without it, waits poll the flag instead. */
            StopSignal = OsCreateEvent();
            MonitorPassEnded = ServiceSettings.MetricsFolder[0] ? WriteMetricsFile : nullptr;
            if (StartMonitorThread() == 0) {
                /* Cleared while no stop can be accepted yet, so that the
                 * clear can never erase a stop that came after the running report. */
                StopRequested.store(0);
                ReportServiceStatus(OS_SERVICE_RUNNING, 0, 0);
                LogCatalogueEvent(EV_LOADING);
                const Controller *controller = ServiceSettings.ChosenController;
                if (controller && controller->serviceStarted)
                    controller->serviceStarted();
                OsHandle waitFor[1] = {StopEvent};
                if (OsWaitForMultipleObjects(1, waitFor, 0, 1) != OS_WAIT_OBJECT_0) {
                    /* From here on the stop is the control handler's alone. */
                    for (;;)
                        OsSleep(OS_INFINITE);
                }
            }
        }
    }

    ReportServiceStatus(OS_SERVICE_STOP_PENDING, 0, PENDING_WAIT_HINT_MS);
    ReportServiceStatus(OS_SERVICE_STOPPED, 0, 0);
    if (StopEvent) {
        OsHandle event = StopEvent;
        StopEvent = nullptr;
        OsCloseHandle(event);
    }
    if (MonitorThreadHandle) {
        OsCloseHandle(MonitorThreadHandle);
        MonitorThreadHandle = nullptr;
    }
    if (StopSignal) {
        OsHandle signal = StopSignal;
        StopSignal = nullptr;
        OsCloseHandle(signal);
    }
}

void ServiceControlHandler(uint32_t control)
{
    if (control == OS_SERVICE_CONTROL_STOP) {
        ReportServiceStatus(OS_SERVICE_STOP_PENDING, 0, PENDING_WAIT_HINT_MS);
        RequestStop();
        ReportServiceStatus(OS_SERVICE_STOPPED, 0, 0);
        return;
    }
    ReportCurrentStatus();
}

void RequestStop(void)
{
    StopRequested.store(1);
    if (StopSignal)
        OsSetEvent(StopSignal);
    ReportServiceStatus(OS_SERVICE_STOP_PENDING, 0, PENDING_WAIT_HINT_MS);
    OsSleep(1000);

    /* The process ends soon after the stopped report; a throttle still
     * running then would leave its target suspended for good. */
    uint32_t waitedMs = 0;
    while (LiveThrottleCount() > 0 && waitedMs < STOP_THROTTLE_WAIT_MS) {
        if (waitedMs % 1000 == 0)
            ReportServiceStatus(OS_SERVICE_STOP_PENDING, 0, PENDING_WAIT_HINT_MS);
        OsSleep(STOP_POLL_MS);
        waitedMs += STOP_POLL_MS;
    }
    /* A throttle that outlived the wait deletes its own value when it ends. */
    EmptyStatusKey();

    if (StopEvent)
        OsSetEvent(StopEvent);
    CloseLedgerAtStop();
    ReportServiceStatus(OS_SERVICE_STOPPED, 0, 0);
}

bool WaitForStopRequest(uint32_t timeoutMs)
{
    if (StopRequested.load() != 0 || timeoutMs == 0)
        return StopRequested.load() != 0;
    OsHandle waitFor[1] = {StopSignal};
    if (StopSignal) {
        uint32_t result = OsWaitForMultipleObjects(1, waitFor, 0, timeoutMs);
        if (result == OS_WAIT_OBJECT_0 || result == OS_WAIT_TIMEOUT)
            return StopRequested.load() != 0;
    }
    /* No signal, or a wait that failed: the flag is looked at every slice. */
    while (timeoutMs > 0 && StopRequested.load() == 0) {
        uint32_t sliceMs = timeoutMs < STOP_POLL_MS ? timeoutMs : STOP_POLL_MS;
        OsSleep(sliceMs);
        timeoutMs -= sliceMs;
    }
    return StopRequested.load() != 0;
}

int StartMonitorThread(void)
{
    MonitorThreadHandle = OsBeginThread(4096, MonitorThreadEntry, nullptr, 1);
    if (!MonitorThreadHandle) {
        LogCatalogueEvent(EV_MAIN_THREAD_FAILED);
        return 1;
    }
    OsResumeThread(MonitorThreadHandle);
    return 0;
}

void ResetServiceHostState(void)
{
    std::lock_guard<std::mutex> hold(statusLock);
    StopRequested.store(0);
    StatusHandle = nullptr;
    StatusRecord = {};
    CheckPointCounter = 1;
    StopEvent = nullptr;
    MonitorThreadHandle = nullptr;
    StopSignal = nullptr;
    ResetLiveThrottles();
    ResetLedgerState();
    ResetWarningLimiter();
    ResetSessionTable();
    ResetEventCounts();
    ResetMetricsFileState();
    MonitorPassEnded = nullptr;
}
