/*
 * The ledger follows its file, not its path. The service keeps the file's
 * own handle, which on Windows lets nobody rename or delete it, and hands
 * it to the warden. What gets past that (a rename from outside the
 * system's view, a folder replaced) is found here: every control period a
 * thread of its own checks that the path still names the kept file, by
 * file id, and restarts a warden that has ended. When the path names
 * another file or none, a new ledger is made at the path, every live slot
 * is written to it, a new warden takes it, and only then does the old
 * warden leave: at every moment one warden holds a ledger that lists every
 * hold, and the path names one for the next start.
 */
#include "release/service_ledger.h"
#include "service/service.h"

#include <cstdio>

#define LEDGER_CHECK_PERIOD_MS 2000u

/* Written once per loss: a loss that cannot be mended yet is not told again
 * at every period. */
static bool lossReported;

/* How the path has lost the kept file, or null while it names it (or
 * when it cannot be told). */
static const char *HowLost(const char *path)
{
    OsFileId now;
    if (!OsGetFileIdAtPath(path, &now)) {
        uint32_t error = OsGetLastError();
        return error == OS_ERROR_FILE_NOT_FOUND || error == OS_ERROR_PATH_NOT_FOUND
                   ? "moved or deleted"
                   : nullptr;
    }
    const OsFileId &kept = LedgerHold.kept.id;
    return now.volume == kept.volume && now.index == kept.index ? nullptr : "replaced";
}

void FinishLedgerHandOverLocked(void)
{
    if (!StartWardenLocked())
        return;
    DismissWarden(&LedgerHold.previousWarden, 0);
    WardenProcessIds[1].store(0);
    EndLedgerHandOver();
    CloseKeptLedger(&LedgerHold.previous);
    lossReported = false;
}

static void BeginHandOverLocked(const char *path, const char *how)
{
    if (!lossReported) {
        uint32_t live = LiveLedgerSlots();
        char holds[48];
        snprintf(holds, sizeof holds, "%u %s", (unsigned)live, live == 1 ? "hold" : "holds");
        LogCatalogueEvent(EV_LEDGER_LOST, path, how, holds);
        lossReported = true;
    }
    KeptLedger next;
    LedgerOpenFailure failure;
    bool opened = OpenLedgerFile(true, &next, &failure);
    ReportOpenFailure(path, &failure);
    if (!opened)
        return;
    next.view->header.servicePid = ServiceLedgerOwner;
    LedgerHold.previous = LedgerHold.kept;
    LedgerHold.kept = next;
    BeginLedgerHandOver(next.view);
    LedgerHold.previousWarden = LedgerHold.warden;
    WardenProcessIds[1].store(LedgerHold.previousWarden.processId);
    LedgerHold.warden = {};
    FinishLedgerHandOverLocked();
}

static void FollowLedger(void)
{
    std::lock_guard<std::mutex> hold(wardenLock);
    if (LedgerHold.closed || !LedgerHold.kept.view || StopIsRequested())
        return;
    bool handingOver = LedgerHold.previous.view != nullptr;
    RestartEndedWardenLocked();
    if (handingOver)
        return;
    char path[512];
    if (!BuildLedgerPath(path, sizeof path))
        return;
    if (const char *how = HowLost(path))
        BeginHandOverLocked(path, how);
}

static uint32_t LedgerKeeperEntry(void *unused)
{
    (void)unused;
    while (!WaitForStopRequest(LEDGER_CHECK_PERIOD_MS))
        FollowLedger();
    return 0;
}

void StartLedgerKeeperLocked(void)
{
    if (LedgerHold.keeperStarted)
        return;
    /* Without it the monitor's passes still restart the warden; the start
     * is tried again with the next ledger opened. */
    OsHandle thread = OsBeginThread(4096, LedgerKeeperEntry, nullptr, 0);
    if (!thread)
        return;
    LedgerHold.keeperStarted = true;
    OsCloseHandle(thread);
}

void ResetLedgerFollowing(void) { lossReported = false; }
