/*
 * The warden: our own executable in a second role, started by the service
 * at its start and again whenever it has ended. It waits for the service's
 * process to end and then resumes what the ledger says that process still
 * held; after a normal stop that is nothing, and it simply ends too.
 */
#include "monitor/monitor.h"
#include "service/ledger.h"
#include "service/service.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

static OsHandle LedgerMapping;
static OsHandle WardenProcess;
static std::atomic<uint32_t> WardenProcessId{0};
/* The monitor thread restarts the warden while the stop sequence lets go of it. */
static std::mutex wardenLock;
static bool wardenClosed;

static void StartWardenLocked(void)
{
    char arguments[32];
    snprintf(arguments, sizeof arguments, "-warden %lu", (unsigned long)ServiceLedgerOwner);
    OsHandle process;
    uint32_t processId;
    if (!OsStartOwnExecutable(arguments, &process, &processId))
        return;
    WardenProcess = process;
    WardenProcessId.store(processId);
}

void OpenLedgerAtStart(void)
{
    OsHandle mapping;
    Ledger *ledger = MapLedger(true, &mapping);
    if (!ledger)
        return;
    ServiceLedgerOwner = OsGetCurrentProcessId();
    ledger->header.servicePid = ServiceLedgerOwner;
    /* No throttle of ours exists yet: whatever the ledger lists was left by
     * a service that died with its warden. A warden of it that is still
     * releasing takes each slot from us or loses it, never both. */
    ReleaseLedgerSlots(ledger, 0, true, OpenThreadById);
    LedgerMapping = mapping;
    ServiceLedger = ledger;
    std::lock_guard<std::mutex> hold(wardenLock);
    wardenClosed = false;
    StartWardenLocked();
}

void KeepWardenRunning(void)
{
    if (!ServiceLedger || StopRequested.load() != 0)
        return;
    std::lock_guard<std::mutex> hold(wardenLock);
    if (wardenClosed)
        return;
    if (WardenProcess) {
        if (OsProcessHasEnded(WardenProcess) == 0)
            return;
        OsCloseHandle(WardenProcess);
        WardenProcess = nullptr;
        WardenProcessId.store(0);
    }
    StartWardenLocked();
}

bool IsWardenProcess(uint32_t processId)
{
    return processId != 0 && WardenProcessId.load() == processId;
}

void CloseLedgerAtStop(void)
{
    {
        std::lock_guard<std::mutex> hold(wardenLock);
        wardenClosed = true;
        if (WardenProcess) {
            OsCloseHandle(WardenProcess);
            WardenProcess = nullptr;
        }
    }
    /* A throttle still live after the stop's wait may yet touch its slot;
     * then the view stays until the process ends. */
    if (ServiceLedger && LiveThrottleCount() == 0) {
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
    WardenProcessId.store(0);
    wardenClosed = false;
}

/* The warden resolves OpenThread for itself: it is a process of its own,
 * and the monitor's resolution is not. */
static OsOpenThreadFunction WardenOpenThreadEntry;

static OsHandle WardenOpenThread(uint32_t access, uint32_t threadId)
{
    return WardenOpenThreadEntry(access, 0, threadId);
}

int WardenMain(const char *servicePidText)
{
    char *end;
    unsigned long servicePid = strtoul(servicePidText, &end, 10);
    if (*servicePidText == 0 || *end != 0 || servicePid == 0)
        return 2;
    OsHandle mapping;
    Ledger *ledger = MapLedger(false, &mapping);
    if (!ledger)
        return 1;
    OsModule kernel32 = OsLoadLibrary("kernel32.dll");
    WardenOpenThreadEntry =
        kernel32 ? (OsOpenThreadFunction)OsGetProcAddress(kernel32, "OpenThread") : nullptr;
    if (!WardenOpenThreadEntry) {
        if (kernel32)
            OsFreeLibrary(kernel32);
        OsUnmapSharedFile(ledger, mapping);
        return 1;
    }
    /* A service that cannot be opened has already ended. */
    OsHandle service = OsOpenProcessToWait((uint32_t)servicePid);
    if (service) {
        uint32_t waited = OsWaitForMultipleObjects(1, &service, 0, OS_INFINITE);
        OsCloseHandle(service);
        /* Without a seen end the service may still hold its targets; it
         * starts a new warden at its next pass. */
        if (waited != OS_WAIT_OBJECT_0) {
            OsFreeLibrary(kernel32);
            OsUnmapSharedFile(ledger, mapping);
            return 1;
        }
    }
    ReleaseLedgerSlots(ledger, (uint32_t)servicePid, false, WardenOpenThread);
    OsUnmapSharedFile(ledger, mapping);
    OsFreeLibrary(kernel32);
    return 0;
}
