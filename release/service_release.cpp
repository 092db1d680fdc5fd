/*
 * The service's side of crash-safe release: the ledger opened first thing
 * at the start (and again at every pass until that succeeds), what an
 * earlier run left held resumed, the warden kept running, and both let go
 * of at a normal stop. Every way this can fail is written to the event log.
 */
#include "release/ledger_layout.h"
#include "service/service.h"

#include <cstdio>
#include <cstring>
#include <mutex>

static OsHandle LedgerMapping;
static OsHandle WardenProcess;
static OsHandle WardenLeaveEvent;
static std::atomic<uint32_t> WardenProcessId{0};
/* The monitor thread restarts the warden while the stop sequence lets go of it. */
static std::mutex wardenLock;
static bool wardenClosed;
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

static void ReportOpenFailure(const char *path, const LedgerOpenFailure *failure)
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
        snprintf(apart + used, sizeof apart - used, "%s%u %s", used ? ", " : "; of the others: ",
                 (unsigned)kind.count, kind.what);
    }
    LogCatalogueEvent(EV_LEDGER_RELEASED_AT_START, resumed, entries, apart);
}

/* The caller holds wardenLock. */
static void StartWardenLocked(void)
{
    if (!WardenLeaveEvent)
        WardenLeaveEvent = OsCreateEvent();
    char arguments[32];
    snprintf(arguments, sizeof arguments, "-warden %lu", (unsigned long)ServiceLedgerOwner);
    OsHandle process;
    uint32_t processId;
    if (!WardenLeaveEvent || !OsStartOwnExecutable(arguments, WardenLeaveEvent, &process, &processId)) {
        if (!wardenStartReported)
            LogCatalogueEvent(EV_WARDEN_NOT_STARTED, ErrorText(OsGetLastError()).text);
        wardenStartReported = true;
        return;
    }
    wardenStartReported = false;
    WardenProcess = process;
    WardenProcessId.store(processId);
}

/* Maps the ledger, resumes what it lists and starts the warden; false
 * when there is no ledger yet. */
static bool OpenLedgerAndRelease(void)
{
    char path[512];
    if (!BuildLedgerPath(path, sizeof path))
        path[0] = 0;
    OsHandle mapping;
    LedgerOpenFailure failure;
    Ledger *ledger = OpenLedgerFile(true, &mapping, &failure);
    ReportOpenFailure(path, &failure);
    if (!ledger)
        return false;
    reportedOpenError = 0;
    ResetLedgerSlotsReport();
    ServiceLedgerOwner = OsGetCurrentProcessId();
    ledger->header.servicePid = ServiceLedgerOwner;
    /* No slot of ours exists yet: whatever the ledger lists was left by a
     * service that died with its warden. A warden of it that is still
     * releasing takes each slot from us or loses it, never both. */
    ThreadOpener openThread = ResolveReleaseOpenThread();
    if (openThread) {
        ReleaseCount count = ReleaseLedgerSlots(ledger, 0, true, openThread);
        FreeReleaseOpenThread();
        if (count.taken > 0)
            ReportStartRelease(&count);
    }
    LedgerMapping = mapping;
    ServiceLedger = ledger;
    std::lock_guard<std::mutex> hold(wardenLock);
    wardenClosed = false;
    StartWardenLocked();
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
    if (wardenClosed)
        return;
    if (WardenProcess) {
        if (OsProcessHasEnded(WardenProcess) == 0)
            return;
        OsCloseHandle(WardenProcess);
        WardenProcess = nullptr;
        uint32_t ended = WardenProcessId.exchange(0);
        StartWardenLocked();
        if (WardenProcess)
            LogCatalogueEvent(EV_WARDEN_RESTARTED, (int)ended);
        return;
    }
    StartWardenLocked();
}

bool IsWardenProcess(uint32_t processId)
{
    return processId != 0 && WardenProcessId.load() == processId;
}

void CloseLedgerAtStop(void)
{
    bool throttlesLive = LiveThrottleCount() != 0;
    {
        std::lock_guard<std::mutex> hold(wardenLock);
        wardenClosed = true;
        if (WardenProcess) {
            /* With a throttle still live the warden stays: it releases
             * that throttle's target once this process has ended. */
            if (!throttlesLive && WardenLeaveEvent && OsSetEvent(WardenLeaveEvent))
                OsWaitForMultipleObjects(1, &WardenProcess, 0, WARDEN_LEAVE_WAIT_MS);
            OsCloseHandle(WardenProcess);
            WardenProcess = nullptr;
        }
        if (WardenLeaveEvent && !throttlesLive) {
            OsCloseHandle(WardenLeaveEvent);
            WardenLeaveEvent = nullptr;
        }
    }
    /* A throttle still live after the stop's wait may yet touch its slot;
     * then the view stays until the process ends. */
    if (ServiceLedger && !throttlesLive) {
        Ledger *ledger = ServiceLedger;
        ServiceLedger = nullptr;
        OsUnmapSharedFile(ledger, LedgerMapping);
        LedgerMapping = nullptr;
    }
}

void ResetLedgerState(void)
{
    std::lock_guard<std::mutex> hold(wardenLock);
    ServiceLedger = nullptr;
    ServiceLedgerOwner = 0;
    LedgerMapping = nullptr;
    WardenProcess = nullptr;
    WardenLeaveEvent = nullptr;
    WardenProcessId.store(0);
    wardenClosed = false;
    reportedOpenError = 0;
    wardenStartReported = false;
    ResetLedgerSlotsReport();
    ForgetReleaseOpenThread();
}
