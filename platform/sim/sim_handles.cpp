/*
 * Handle accounting and fault injection: the two things every simulated
 * call passes through on its way in. A fault's scope is matched here too,
 * against the calling thread's role and the call's target.
 */
#include "platform/sim/sim_internal.h"

#include <map>

// Keeps the table of open handles, the entry points that tests give to thread roles, and the list
// of armed calls. A simulated call enters through SimEnter or SimEnterOn, which counts it, works
// out who is calling, and checks it against the armed list before the call does its own work. What
// matches can end the thread or the service, delay the call, throw, or make it fail. Both resets
// must run between tests, since all of this is static state.
void SimCountStep();

struct HandleEntry {
    SimHandleKind kind;
    std::shared_ptr<void> object;
};

static std::map<uintptr_t, HandleEntry> openHandles;
// Moves up by 4 for each new handle and goes back only on reset, so 0x1000 is followed by 0x1004
// even if the first was closed. A stale handle therefore can't name a newer object.
static uintptr_t nextHandleValue;

SimHandleValue SimHandleNew(SimHandleKind kind, std::shared_ptr<void> object)
{
    uintptr_t value = nextHandleValue;
    nextHandleValue += 4;
    openHandles[value] = {kind, std::move(object)};
    return {(void *)value};
}

std::shared_ptr<void> SimHandleObject(void *handle, SimHandleKind kind)
{
    auto found = openHandles.find((uintptr_t)handle);
    if (found == openHandles.end() || found->second.kind != kind)
        return nullptr;
    // The caller shares ownership, so the object outlives a close that happens while it is still
    // in use.
    return found->second.object;
}

SimHandleKind SimHandleKindOf(void *handle)
{
    auto found = openHandles.find((uintptr_t)handle);
    return found == openHandles.end() ? SIM_HANDLE_KIND_COUNT : found->second.kind;
}

bool SimHandleClose(void *handle, SimHandleKind kind)
{
    auto found = openHandles.find((uintptr_t)handle);
    // A handle of the wrong kind counts as not open and stays in the table, so one kind's close
    // call can't close another kind's handle.
    if (found == openHandles.end() || found->second.kind != kind)
        return false;
    openHandles.erase(found);
    return true;
}

int SimOpenHandleCount() { return (int)openHandles.size(); }

void SimHandlesReset()
{
    openHandles.clear();
    nextHandleValue = 0x1000;
}

/* ---- Roles of threads ------------------------------------------------------------ */

struct RoleEntry {
    OsThreadEntry entry;
    uint32_t (*targetOf)(void *argument);
};
/* Plain data, so that it is ready before any test's static set-up. */
static RoleEntry roleEntries[SIM_ROLE_COUNT];

void SimSetRoleEntry(SimRole role, OsThreadEntry entry, uint32_t (*targetOf)(void *argument))
{
    roleEntries[role] = {entry, targetOf};
}

SimRole SimRoleOfEntry(OsThreadEntry entry, void *argument, uint32_t *roleTarget)
{
    *roleTarget = 0;
    // Roles without an entry hold null, which is why a null entry must not be compared. If two
    // roles name the same entry, the lower role wins.
    for (int role = 0; role < SIM_ROLE_COUNT; role++)
        if (entry && roleEntries[role].entry == entry) {
            if (roleEntries[role].targetOf)
                *roleTarget = roleEntries[role].targetOf(argument);
            return (SimRole)role;
        }
    return SIM_ROLE_OTHER;
}

/* ---- Armed faults and failures ------------------------------------------------ */

enum ArmedAction { ARMED_FAULT, ARMED_FAILURE, ARMED_DELAY, ARMED_KILL };

struct ArmedCall {
    SimOp op;
    // Counts down on matching calls only: armed with 3, it lets two matching calls pass and acts
    // on the third.
    uint32_t callsLeft;
    ArmedAction action;
    uint32_t value;             /* the error code, or the delay in ms */
    SimFaultScope scope;        /* its key path already folded */
    bool everyCall;             /* armed with SIM_EVERY_CALL: never used up */
};

static std::vector<ArmedCall> armed;
static uint64_t callCounts[SIM_OP_COUNT];

static void Arm(const SimFaultScope &scope, SimOp op, uint32_t nth, ArmedAction action,
                uint32_t value)
{
    ArmedCall call = {op, nth, action, value, scope, nth == SIM_EVERY_CALL};
    // Folded once here, because ScopeMatches compares paths with plain equality.
    if (!call.scope.keyPath.empty())
        call.scope.keyPath = SimRegFoldedPath(call.scope.keyPath.c_str());
    armed.push_back(call);
}

void SimArmFault(SimOp op, uint32_t nth) { Arm({}, op, nth, ARMED_FAULT, 0); }
void SimArmFailure(SimOp op, uint32_t nth, uint32_t errorCode)
{
    Arm({}, op, nth, ARMED_FAILURE, errorCode);
}
void SimArmDelay(SimOp op, uint32_t nth, uint32_t ms) { Arm({}, op, nth, ARMED_DELAY, ms); }
void SimArmKill(SimOp op, uint32_t nth) { Arm({}, op, nth, ARMED_KILL, 0); }

void SimArmFaultIn(const SimFaultScope &scope, SimOp op, uint32_t nth)
{
    Arm(scope, op, nth, ARMED_FAULT, 0);
}
void SimArmFailureIn(const SimFaultScope &scope, SimOp op, uint32_t nth, uint32_t errorCode)
{
    Arm(scope, op, nth, ARMED_FAILURE, errorCode);
}
void SimArmDelayIn(const SimFaultScope &scope, SimOp op, uint32_t nth, uint32_t ms)
{
    Arm(scope, op, nth, ARMED_DELAY, ms);
}
void SimArmKillIn(const SimFaultScope &scope, SimOp op, uint32_t nth)
{
    Arm(scope, op, nth, ARMED_KILL, 0);
}

SimFaultScope SimInRole(SimRole role)
{
    SimFaultScope scope;
    scope.role = role;
    return scope;
}

SimFaultScope SimInThrottleOf(uint32_t targetThreadId)
{
    SimFaultScope scope;
    scope.role = SIM_ROLE_THROTTLE;
    scope.throttleOf = targetThreadId;
    return scope;
}

SimFaultScope SimOnThread(uint32_t threadId)
{
    SimFaultScope scope;
    scope.threadId = threadId;
    return scope;
}

SimFaultScope SimOnProcess(uint32_t processId)
{
    SimFaultScope scope;
    scope.processId = processId;
    return scope;
}

SimFaultScope SimOnKey(const std::string &keyPath)
{
    SimFaultScope scope;
    scope.keyPath = keyPath;
    return scope;
}

SimFaultScope SimAllocationOf(size_t bytes)
{
    SimFaultScope scope;
    scope.allocationBytes = bytes;
    return scope;
}

uint64_t SimCallCount(SimOp op) { return callCounts[op]; }
// A call armed for its nth match leaves the list when it acts, so it no longer counts; one armed
// for every call counts until the reset.
int SimArmedCount() { return (int)armed.size(); }

void SimInjectionReset()
{
    armed.clear();
    for (uint64_t &count : callCounts)
        count = 0;
}

/* Who is calling, as scopes see it. */
struct Caller {
    SimRole role;
    uint32_t roleTarget;
    bool inService;
};

static bool ScopeMatches(const SimFaultScope &scope, const Caller &caller,
                         const SimCallTarget &target)
{
    if (scope.role != SIM_ROLE_ANY && scope.role != caller.role)
        return false;
    if (scope.throttleOf && scope.throttleOf != caller.roleTarget)
        return false;
    if (scope.threadId && scope.threadId != target.threadId)
        return false;
    if (scope.processId && scope.processId != target.processId)
        return false;
    if ((target.access & scope.accessBits) != scope.accessBits)
        return false;
    if (scope.allocationBytes && scope.allocationBytes != target.bytes)
        return false;
    return scope.keyPath.empty() || scope.keyPath == target.keyPath;
}

/* A kill counts only the calls of a process it can kill: the service's,
 * or a copy of our executable when it is aimed at one. */
static bool KillCounts(const SimFaultScope &scope, const Caller &caller)
{
    if (scope.role == SIM_ROLE_WARDEN)
        return caller.role == SIM_ROLE_WARDEN;
    return caller.inService;
}

// With an empty target, a scope that names a thread, process, key or access bits can't match a
// call that enters here.
bool SimEnter(SimOp op) { return SimEnterOn(op, SimCallTarget()); }

bool SimEnterOn(SimOp op, const SimCallTarget &target)
{
    SimCountStep();
    // Counted before anything is applied, so calls that then fail, throw or die are included.
    callCounts[op]++;
    bool fail = false, fault = false, kill = false;
    uint32_t error = 0, delayMs = 0;
    Caller caller;
    caller.role = SimThreadRole(SimCurrentThread(), &caller.roleTarget);
    caller.inService = SimCallerInService();
    for (size_t i = 0; i < armed.size();) {
        ArmedCall &call = armed[i];
        // The order of these tests matters: the countdown comes last, so calls of another
        // operation, scope or process don't use it up.
        if (call.op == op && ScopeMatches(call.scope, caller, target) &&
            (call.action != ARMED_KILL || KillCounts(call.scope, caller)) &&
            (call.everyCall || --call.callsLeft == 0)) {
            if (call.action == ARMED_KILL)
                kill = true;
            else if (call.action == ARMED_FAULT)
                fault = true;
            else if (call.action == ARMED_FAILURE) {
                fail = true;
                // Several armed calls can hit at once: the last failure's code wins, while delays
                // add up, so 50 ms and 20 ms block for 70.
                error = call.value;
            } else {
                delayMs += call.value;
            }
            if (!call.everyCall) {
                armed.erase(armed.begin() + (long)i);
                // The next element has moved into this index, so advancing would skip it.
                continue;
            }
        }
        i++;
    }
    if (kill) {
        /* A copy of our executable has one thread: it dies in the call. */
        if (!caller.inService)
            throw SimThreadEnd();
        SimKillService();
    }
    // Sleeping lets other threads run, and they may arm or use up calls; this call's outcome is
    // already held in locals. The delay comes before a fault or failure, so a call hit by both is
    // slow and then fails.
    if (delayMs)
        SimBlock(nullptr, 0, delayMs, "a delayed call");
    if (fault)
        throw SimFault();
    // Set after the sleep, right before returning, so the caller reads this code.
    if (fail)
        OsSetLastError(error);
    return fail;
}
