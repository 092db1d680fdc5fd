/*
 * The service's side of crash-safe release: the ledger opened first thing
 * at the start (and again at every pass until that succeeds), what an
 * earlier run left held resumed, the warden kept running, and both let go
 * of at a normal stop. Every way this can fail is written to the event log.
 */
#include "release/service_ledger.h"
#include "service/service.h"

#include <cstdio>
#include <cstring>

ServiceLedgerHold LedgerHold;
/* The monitor thread and the ledger's keeper restart the warden while the
 * stop sequence lets go of it. */
std::mutex wardenLock;
std::atomic<uint32_t> WardenProcessIds[2];
/* The last failure reported, so that a retry at every pass is not
 * reported at every pass. */
static uint32_t reportedOpenError;
static bool wardenStartReported;

/* How long the stop sequence waits for the warden to leave. */
#define WARDEN_LEAVE_WAIT_MS 2000u

/* The system's text for error, or its number where the system has none. */
struct ErrorText {
    char text[256];
    explicit ErrorText(uint32_t error)
    {
        OsSetLastError(error);
        SystemErrorText(text, sizeof text);
        if (text[0] == 0)
            snprintf(text, sizeof text, "error %lu", (unsigned long)error);
    }
};

void ReportOpenFailure(const char *path, const LedgerOpenFailure *failure)
{
    if (failure->setAside) {
        LogCatalogueEvent(EV_LEDGER_SET_ASIDE, path, failure->setAsideReason,
                          failure->setAsidePath);
        reportedOpenError = 0;
    }
    if (!failure->step)
        return;
    uint32_t code = failure->error ? failure->error : 0xFFFFFFFFu;
    if (code == reportedOpenError)
        return;
    reportedOpenError = code;
    if (strcmp(failure->step, "refused") == 0)
        LogCatalogueEvent(EV_LEDGER_REFUSED, path, failure->reason,
                          failure->error ? ErrorText(failure->error).text : "it was just created");
    else
        LogCatalogueEvent(EV_LEDGER_NOT_OPENED, path, ErrorText(failure->error).text);
}

bool StartWardenLocked(void)
{
    WardenRun *warden = &LedgerHold.warden;
    if (!warden->leaveEvent)
        warden->leaveEvent = OsCreateEvent();
    char arguments[32];
    snprintf(arguments, sizeof arguments, "-warden %lu", (unsigned long)ServiceLedgerOwner);
    if (!warden->leaveEvent ||
        !OsStartOwnExecutable(arguments, warden->leaveEvent, LedgerHold.kept.file,
                              &warden->process, &warden->processId)) {
        if (!wardenStartReported)
            LogCatalogueEvent(EV_WARDEN_NOT_STARTED, ErrorText(OsGetLastError()).text);
        wardenStartReported = true;
        warden->process = nullptr;
        return false;
    }
    wardenStartReported = false;
    WardenProcessIds[0].store(warden->processId);
    return true;
}

void RestartEndedWardenLocked(void)
{
    WardenRun *warden = &LedgerHold.warden;
    if (LedgerHold.previous.view) {
        FinishLedgerHandOverLocked();
        return;
    }
    if (!warden->process) {
        StartWardenLocked();
        return;
    }
    if (OsProcessHasEnded(warden->process) == 0)
        return;
    OsCloseHandle(warden->process);
    warden->process = nullptr;
    uint32_t ended = WardenProcessIds[0].exchange(0);
    if (StartWardenLocked())
        LogCatalogueEvent(EV_WARDEN_RESTARTED, (int)ended);
}

void DismissWarden(WardenRun *warden, uint32_t waitMs)
{
    if (warden->process) {
        if (warden->leaveEvent && OsSetEvent(warden->leaveEvent) && waitMs)
            OsWaitForMultipleObjects(1, &warden->process, 0, waitMs);
        OsCloseHandle(warden->process);
    }
    if (warden->leaveEvent)
        OsCloseHandle(warden->leaveEvent);
    *warden = {};
}

/* "1 thread", "2 threads": a count with its noun, singular or plural. */
static void Counted(char *text, size_t size, uint32_t count, const char *one, const char *many)
{
    snprintf(text, size, "%u %s", (unsigned)count, count == 1 ? one : many);
}

/* Event 1820: what the start release took back, and apart, by kind, the
 * slots whose thread it found running, gone or beyond its reach. */
static void ReportStartRelease(const ReleaseCount *count)
{
    char resumed[32], entries[32], apart[160] = "";
    Counted(resumed, sizeof resumed, count->resumed, "thread", "threads");
    Counted(entries, sizeof entries, count->taken, "entry", "entries");
    const struct {
        uint32_t count;
        const char *what;
    } kinds[] = {
        {count->notSuspended, "not suspended"},
        {count->gone, "ended or its id taken by another thread"},
        {count->failed, "could not be resumed"},
    };
    for (const auto &kind : kinds) {
        if (kind.count == 0)
            continue;
        size_t used = strlen(apart);
        snprintf(apart + used, sizeof apart - used, "%s%u %s", used ? ", " : "",
                 (unsigned)kind.count, kind.what);
    }
    LogCatalogueEvent(EV_LEDGER_RELEASED_AT_START, resumed, entries, apart[0] ? apart : "none");
}

/* Maps the ledger, resumes what it lists and starts the warden; false
 * when there is no ledger yet. */
static bool OpenLedgerAndRelease(void)
{
    char path[512];
    if (!BuildLedgerPath(path, sizeof path))
        path[0] = 0;
    KeptLedger kept;
    LedgerOpenFailure failure;
    bool opened = OpenLedgerFile(false, &kept, &failure);
    ReportOpenFailure(path, &failure);
    if (!opened)
        return false;
    reportedOpenError = 0;
    ResetLedgerSlotsReport();
    ServiceLedgerOwner = OsGetCurrentProcessId();
    kept.view->header.servicePid = ServiceLedgerOwner;
    /* No slot of ours exists yet: whatever the ledger lists was left by a
     * service that died with its warden. A warden of it that is still
     * releasing takes each slot from us or loses it, never both. */
    ReleaseOpener opener;
    if (ResolveReleaseOpenThread(&opener)) {
        ReleaseCount count = ReleaseLedgerSlots(kept.view, 0, true, &opener);
        FreeReleaseOpenThread(&opener);
        if (count.taken > 0)
            ReportStartRelease(&count);
    }
    std::lock_guard<std::mutex> hold(wardenLock);
    LedgerHold.kept = kept;
    LedgerHold.closed = false;
    AdoptLedger(kept.view);
    StartWardenLocked();
    StartLedgerKeeperLocked();
    return true;
}

void OpenLedgerAtStart(void) { OpenLedgerAndRelease(); }

void KeepLedgerAndWarden(void)
{
    if (StopRequested.load() != 0)
        return;
    if (!ServiceLedger) {
        OpenLedgerAndRelease();
        return;
    }
    std::lock_guard<std::mutex> hold(wardenLock);
    if (LedgerHold.closed)
        return;
    RestartEndedWardenLocked();
    StartLedgerKeeperLocked();
}

bool IsWardenProcess(uint32_t processId)
{
    return processId != 0 &&
           (WardenProcessIds[0].load() == processId || WardenProcessIds[1].load() == processId);
}

void CloseLedgerAtStop(void)
{
    bool throttlesLive = LiveThrottleCount() != 0;
    {
        std::lock_guard<std::mutex> hold(wardenLock);
        LedgerHold.closed = true;
        /* With a throttle still live the warden stays: it releases that
         * throttle's target once this process has ended. A hand-over not
         * finished keeps both. */
        if (!throttlesLive) {
            DismissWarden(&LedgerHold.previousWarden, WARDEN_LEAVE_WAIT_MS);
            DismissWarden(&LedgerHold.warden, WARDEN_LEAVE_WAIT_MS);
        } else if (LedgerHold.warden.process) {
            OsCloseHandle(LedgerHold.warden.process);
            LedgerHold.warden.process = nullptr;
        }
    }
    /* A throttle still live after the stop's wait may yet touch its slot;
     * then the views stay until the process ends. */
    if (throttlesLive)
        return;
    std::lock_guard<std::mutex> hold(wardenLock);
    LetGoOfLedger();
    EndLedgerHandOver();
    CloseKeptLedger(&LedgerHold.previous);
    CloseKeptLedger(&LedgerHold.kept);
}

void ResetLedgerState(void)
{
    std::lock_guard<std::mutex> hold(wardenLock);
    LedgerHold = {};
    ResetLedgerSlots();
    ServiceLedgerOwner = 0;
    WardenProcessIds[0].store(0);
    WardenProcessIds[1].store(0);
    reportedOpenError = 0;
    wardenStartReported = false;
    ResetLedgerSlotsReport();
    ResetLedgerFollowing();
}
