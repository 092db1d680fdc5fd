/*
 * The simulated service control manager: the service database that the
 * console operations talk to, and the dispatcher that runs the service in
 * the simulated process.
 */
#include "platform/sim/sim_internal.h"

#include <algorithm>
#include <deque>
#include <cstring>
#include <map>

/* ---- Dispatcher ------------------------------------------------------------- */

struct ControlQueue : SimWaitable {
    // Controls not yet handled, oldest first. The inherited signalled flag stays set while any are
    // left, and the dispatcher clears it once the queue is empty.
    std::deque<uint32_t> controls;
};

static bool startedAsService;
static OsServiceMain serviceEntry;
static OsServiceHandler controlHandler;
// This and stoppedReported are created by SimScmReset, which must have run before a control is
// sent or a status is set.
static std::shared_ptr<ControlQueue> controlQueue;
static std::shared_ptr<SimWaitable> stoppedReported;
static std::vector<SimStatusReport> statusReports;
// UINT64_MAX after a reset, until the dispatcher has returned.
static uint64_t dispatcherReturnMs;
static std::string dispatchedName;

void SimSetStartedAsService(bool asService) { startedAsService = asService; }
std::vector<SimStatusReport> SimStatusReports() { return statusReports; }
uint64_t SimDispatcherReturnMs() { return dispatcherReturnMs; }

// Only queues the control and wakes the dispatcher. The handler runs later on the dispatcher's
// thread, once the caller has given up the turn.
void SimSendControl(uint32_t control)
{
    controlQueue->controls.push_back(control);
    SimSignal(controlQueue.get());
}

struct ScheduledControl {
    uint64_t atMs;
    uint32_t control;
};

static void SendLater(void *argument)
{
    // The plan is copied and its block freed before the first wait, because SimBlock may leave by
    // throwing SimThreadEnd and the block would then leak.
    ScheduledControl planned = *(ScheduledControl *)argument;
    delete (ScheduledControl *)argument;
    /* One wait is at most 32 bits of milliseconds, and OS_INFINITE is never. */
    while (planned.atMs > SimNowMs()) {
        // Long delays are cut into several waits. With OS_INFINITE as 0xFFFFFFFF, a control due in
        // 5,000,000,000 ms waits 4,294,967,294 ms and then 705,032,706 ms. A time already past
        // skips the loop and sends at once.
        uint64_t leftMs = planned.atMs - SimNowMs();
        SimBlock(nullptr, 0, leftMs < OS_INFINITE ? (uint32_t)leftMs : OS_INFINITE - 1,
                 "a scheduled control");
    }
    SimSendControl(planned.control);
}

void SimScheduleControl(uint64_t atMs, uint32_t control)
{
    // The plan lives on the heap because this call returns before the sender has its first turn;
    // SendLater frees it.
    SimSpawn("control sender", SendLater, new ScheduledControl{atMs, control});
}

static void RunServiceEntry(void *unused)
{
    // The service main gets one argument, its name, and a closing null. The pointer leads into
    // dispatchedName itself, so that string must not change while the service runs.
    char *argv[] = {&dispatchedName[0], nullptr};
    serviceEntry(1, argv);
}

int OsStartServiceCtrlDispatcher(const char *serviceName, OsServiceMain entry)
{
    if (SimEnter(SIM_OP_START_DISPATCHER))
        return 0;
    // Fails as it does for a program started from a console, before anything about the service is
    // recorded.
    if (!startedAsService) {
        OsSetLastError(OS_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return 0;
    }
    serviceEntry = entry;
    dispatchedName = serviceName;
    // The thread is only queued here. It first runs when the loop below blocks, so its role is set
    // by then.
    SimThread *service = SimCreateThread("service", RunServiceEntry, nullptr, false, true);
    SimSetThreadRole(service, SIM_ROLE_SERVICE, 0);

    /* The controls run on this thread, one at a time, until the service says
     * it has stopped. */
    SimWaitable *wakeups[] = {controlQueue.get(), stoppedReported.get()};
    for (;;) {
        // When both are signalled, SimBlock returns 0, the lower index. That is why the stop flag
        // is tested below after either result.
        int woken = SimBlock(wakeups, 2, OS_INFINITE, "the service control dispatcher");
        if (woken == 0) {
            while (!controlQueue->controls.empty()) {
                uint32_t control = controlQueue->controls.front();
                controlQueue->controls.pop_front();
                // A control that arrives before a handler is registered is taken from the queue
                // and dropped.
                if (controlHandler)
                    controlHandler(control);
                // The handler may itself have reported the stop; controls still queued are then
                // not delivered.
                if (stoppedReported->signalled)
                    break;
            }
            // SimBlock does not reset the flag. Left set on an empty queue, it would make every
            // later wait return at once and the loop would never give up the turn.
            if (controlQueue->controls.empty())
                controlQueue->signalled = false;
        }
        if (stoppedReported->signalled)
            break;
    }
    dispatcherReturnMs = SimNowMs();
    return 1;
}

OsStatusHandle OsRegisterServiceCtrlHandler(const char *serviceName, OsServiceHandler handler)
{
    if (SimEnter(SIM_OP_REGISTER_HANDLER))
        return nullptr;
    // Works only after the dispatcher has been started, and with the same spelling of the name:
    // unlike the database lookups, this comparison heeds case.
    if (!serviceEntry || dispatchedName != serviceName) {
        OsSetLastError(OS_ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    controlHandler = handler;
    // A fixed token, not an entry made by SimHandleNew. OsSetServiceStatus compares with the same
    // value, so the two must change together.
    return (OsStatusHandle)(uintptr_t)0x5E57;
}

int OsSetServiceStatus(OsStatusHandle handle, const OsServiceStatus *status)
{
    if (SimEnter(SIM_OP_SET_SERVICE_STATUS))
        return 0;
    if (handle != (OsStatusHandle)(uintptr_t)0x5E57) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return 0;
    }
    // The values are matched to the fields of SimStatusReport by position, so their order here
    // matters. The virtual time of the call comes last.
    statusReports.push_back({status->dwCurrentState, status->dwControlsAccepted,
                             status->dwWin32ExitCode, status->dwServiceSpecificExitCode,
                             status->dwCheckPoint, status->dwWaitHint, status->dwServiceType,
                             SimNowMs()});
    // Ends the dispatcher's loop once that thread gets a turn; the reporting thread carries on
    // until it blocks or ends.
    if (status->dwCurrentState == OS_SERVICE_STOPPED)
        SimSignal(stoppedReported.get());
    return 1;
}

// Readies the dispatcher for another program run in the same simulation. The database, the status
// reports and dispatcherReturnMs are kept, so they can be read after the program has ended.
void SimScmOnProgramEnd()
{
    serviceEntry = nullptr;
    controlHandler = nullptr;
    controlQueue->controls.clear();
    controlQueue->signalled = false;
    stoppedReported->signalled = false;
}

/* ---- Service database ---------------------------------------------------------- */

struct ServiceEntry {
    SimServiceRecord record;
    // Time from an accepted stop to the stopped state: 0 stops at once, UINT64_MAX never finishes.
    uint64_t stopDelayMs = 0;
    // Has a meaning only in the stop-pending state; Advance compares it with the clock.
    uint64_t stoppedAtMs = UINT64_MAX;
    bool markedForDelete = false;
    bool hasFailureActions = false;
    SimFailureActions failureActions = {};
};

// Keyed by the lower-case name. Open handles share the entries, so an entry erased here lives on
// until its last handle is gone.
static std::map<std::string, std::shared_ptr<ServiceEntry>> services;
static bool managerRefused;

static std::string Lower(std::string text)
{
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return (char)std::tolower(c); });
    return text;
}

/* The manager keeps each service's registry key, as Windows does. */
static std::string ServiceKeyOf(const std::string &name)
{
    return "SYSTEM\\CurrentControlSet\\Services\\" + name;
}

/* A stop that was accepted completes when its time has come. */
static void Advance(ServiceEntry &entry)
{
    // No thread drives these changes; they happen when a call looks at the entry. A stop accepted
    // at 1000 ms with a delay of 3000 still shows as pending at 3999 and as stopped at 4000.
    if (entry.record.state == OS_SERVICE_STOP_PENDING && SimNowMs() >= entry.stoppedAtMs)
        entry.record.state = OS_SERVICE_STOPPED;
    // Tested after the state has moved on, so a marked service whose stop has just finished goes
    // in the same call. The erase may drop the map's reference, so the caller must hold its own.
    if (entry.markedForDelete && entry.record.state == OS_SERVICE_STOPPED) {
        SimRegDeleteKey(ServiceKeyOf(entry.record.name));
        services.erase(Lower(entry.record.name));
    }
}

void SimScmReset()
{
    startedAsService = false;
    serviceEntry = nullptr;
    controlHandler = nullptr;
    controlQueue = std::make_shared<ControlQueue>();
    stoppedReported = std::make_shared<SimWaitable>();
    statusReports.clear();
    dispatcherReturnMs = UINT64_MAX;
    services.clear();
    managerRefused = false;
}

bool SimGetService(const std::string &name, SimServiceRecord *record)
{
    auto found = services.find(Lower(name));
    if (found == services.end())
        return false;
    // The copy keeps the entry alive through Advance, which may erase it. The name is then looked
    // up again, because the iterator may no longer be valid and a service just removed must count
    // as missing.
    std::shared_ptr<ServiceEntry> entry = found->second;
    Advance(*entry);
    if (!services.count(Lower(name)))
        return false;
    *record = entry->record;
    return true;
}

// Puts a service straight into the database in the given state, replacing one of the same name;
// stopMs becomes its stop delay.
void SimAddService(const std::string &name, uint32_t state, uint64_t stopMs)
{
    auto entry = std::make_shared<ServiceEntry>();
    entry->record = {name, name, OS_SERVICE_WIN32_OWN_PROCESS, OS_SERVICE_AUTO_START,
                     OS_SERVICE_ERROR_NORMAL, "", "", state};
    entry->stopDelayMs = stopMs;
    services[Lower(name)] = entry;
    SimRegCreateKey(ServiceKeyOf(name));
}

void SimRefuseManager(bool refuse) { managerRefused = refuse; }

OsScHandle OsOpenSCManager(uint32_t access)
{
    if (SimEnter(SIM_OP_OPEN_SC_MANAGER))
        return nullptr;
    if (managerRefused) {
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return SimHandleNew(SIM_HANDLE_SC_MANAGER, std::make_shared<uint32_t>(access));
}

// Sets the last error itself, so callers only return 0 on null. The result shares ownership, which
// is what lets callers run Advance on it.
static std::shared_ptr<ServiceEntry> ServiceOf(OsScHandle handle)
{
    std::shared_ptr<void> object = SimHandleObject(handle, SIM_HANDLE_SERVICE);
    if (!object) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<ServiceEntry>(object);
}

OsScHandle OsCreateService(OsScHandle manager, const char *serviceName, const char *displayName,
                           uint32_t access, uint32_t serviceType, uint32_t startType,
                           uint32_t errorControl, const char *binaryPath,
                           const char *dependencies)
{
    if (SimEnter(SIM_OP_CREATE_SERVICE))
        return nullptr;
    if (!SimHandleObject(manager, SIM_HANDLE_SC_MANAGER)) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto found = services.find(Lower(serviceName));
    if (found != services.end()) {
        // A service marked for deletion holds its name for as long as it stays in the map.
        OsSetLastError(found->second->markedForDelete ? OS_ERROR_SERVICE_MARKED_FOR_DELETE
                                                      : OS_ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    // The input is a run of NUL-ended names closed by an empty one. "Tcpip" and "Afd" are stored
    // as 10 characters, each name with its NUL but without the closing empty one; a null pointer
    // gives an empty list.
    std::string dependencyList;
    if (dependencies)
        for (const char *item = dependencies; *item; item += strlen(item) + 1)
            dependencyList.append(item).push_back('\0');
    auto entry = std::make_shared<ServiceEntry>();
    entry->record = {serviceName, displayName, serviceType, startType, errorControl,
                     binaryPath, dependencyList, OS_SERVICE_STOPPED};
    services[Lower(serviceName)] = entry;
    SimRegCreateKey(ServiceKeyOf(serviceName));
    return SimHandleNew(SIM_HANDLE_SERVICE, entry);
}

OsScHandle OsOpenService(OsScHandle manager, const char *serviceName, uint32_t access)
{
    if (SimEnter(SIM_OP_OPEN_SERVICE))
        return nullptr;
    if (!SimHandleObject(manager, SIM_HANDLE_SC_MANAGER)) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto found = services.find(Lower(serviceName));
    if (found == services.end()) {
        OsSetLastError(OS_ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return SimHandleNew(SIM_HANDLE_SERVICE, found->second);
}

static void FillStatus(const ServiceEntry &entry, OsServiceStatus *status)
{
    *status = {};
    status->dwServiceType = entry.record.serviceType;
    status->dwCurrentState = entry.record.state;
    // A stop is accepted only while running, which matches the test in OsControlService.
    status->dwControlsAccepted =
        entry.record.state == OS_SERVICE_RUNNING ? OS_SERVICE_ACCEPT_STOP : 0;
    if (entry.record.state == OS_SERVICE_STOP_PENDING) {
        status->dwCheckPoint = 1;
        status->dwWaitHint = 3000;
    }
}

int OsControlService(OsScHandle service, uint32_t control, OsServiceStatus *status)
{
    if (SimEnter(SIM_OP_CONTROL_SERVICE))
        return 0;
    std::shared_ptr<ServiceEntry> entry = ServiceOf(service);
    if (!entry)
        return 0;
    // Brings the state up to date first, so a pending stop whose time has come is answered as not
    // active.
    Advance(*entry);
    if (entry->record.state == OS_SERVICE_STOPPED) {
        OsSetLastError(OS_ERROR_SERVICE_NOT_ACTIVE);
        return 0;
    }
    // A second stop while the first is pending is refused here too.
    if (control != OS_SERVICE_CONTROL_STOP || entry->record.state != OS_SERVICE_RUNNING) {
        OsSetLastError(OS_ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
        return 0;
    }
    if (entry->stopDelayMs == 0) {
        entry->record.state = OS_SERVICE_STOPPED;
    } else {
        entry->record.state = OS_SERVICE_STOP_PENDING;
        // UINT64_MAX is kept as it is, since adding would wrap: at 1000 ms the sum would be 999,
        // already past, and the service would stop at once.
        entry->stoppedAtMs =
            entry->stopDelayMs == UINT64_MAX ? UINT64_MAX : SimNowMs() + entry->stopDelayMs;
    }
    FillStatus(*entry, status);
    // With no stop delay, a service already marked for deletion is removed here.
    Advance(*entry);
    return 1;
}

int OsQueryServiceStatus(OsScHandle service, OsServiceStatus *status)
{
    if (SimEnter(SIM_OP_QUERY_SERVICE_STATUS))
        return 0;
    std::shared_ptr<ServiceEntry> entry = ServiceOf(service);
    if (!entry)
        return 0;
    Advance(*entry);
    FillStatus(*entry, status);
    return 1;
}

int OsDeleteService(OsScHandle service)
{
    if (SimEnter(SIM_OP_DELETE_SERVICE))
        return 0;
    std::shared_ptr<ServiceEntry> entry = ServiceOf(service);
    if (!entry)
        return 0;
    if (entry->markedForDelete) {
        OsSetLastError(OS_ERROR_SERVICE_MARKED_FOR_DELETE);
        return 0;
    }
    entry->markedForDelete = true;
    // A stopped service goes at once; a running one stays until a later Advance finds it stopped.
    Advance(*entry);
    return 1;
}

int OsCloseServiceHandle(OsScHandle handle)
{
    // The handle may be of either kind, so the error is set only when both attempts fail.
    if (SimHandleClose(handle, SIM_HANDLE_SERVICE) ||
        SimHandleClose(handle, SIM_HANDLE_SC_MANAGER))
        return 1;
    OsSetLastError(OS_ERROR_INVALID_HANDLE);
    return 0;
}

/* ---- Recovery actions -------------------------------------------------------- */

int OsSetServiceRestartOnFailure(OsScHandle service, uint32_t restartCount,
                                 uint32_t restartDelayMs, uint32_t resetSeconds)
{
    if (SimEnter(SIM_OP_SET_RESTART_ON_FAILURE))
        return 0;
    std::shared_ptr<ServiceEntry> entry = ServiceOf(service);
    if (!entry)
        return 0;
    if (restartCount == 0 || restartCount > 8) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Tells actions that were set from the zeroed default. A later call replaces the earlier
    // actions.
    entry->hasFailureActions = true;
    entry->failureActions = {restartCount, restartDelayMs, resetSeconds};
    return 1;
}

// Returns false, with *actions untouched, for an unknown service as well as for one whose actions
// were never set.
bool SimGetFailureActions(const std::string &serviceName, SimFailureActions *actions)
{
    auto found = services.find(Lower(serviceName));
    if (found == services.end() || !found->second->hasFailureActions)
        return false;
    *actions = found->second->failureActions;
    return true;
}
