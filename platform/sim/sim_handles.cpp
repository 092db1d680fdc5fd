/*
 * Handle accounting and fault injection: the two things every simulated
 * call passes through on its way in.
 */
#include "platform/sim/sim_internal.h"

#include <map>

void SimCountStep();

struct HandleEntry {
    SimHandleKind kind;
    std::shared_ptr<void> object;
};

static std::map<uintptr_t, HandleEntry> openHandles;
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

/* ---- Armed faults and failures ------------------------------------------------ */

enum ArmedAction { ARMED_FAULT, ARMED_FAILURE, ARMED_DELAY, ARMED_KILL };

struct ArmedCall {
    SimOp op;
    uint32_t callsLeft;
    ArmedAction action;
    uint32_t value;             /* the error code, or the delay in ms */
};

static std::vector<ArmedCall> armed;
static uint64_t callCounts[SIM_OP_COUNT];

void SimArmFault(SimOp op, uint32_t nth) { armed.push_back({op, nth, ARMED_FAULT, 0}); }

void SimArmFailure(SimOp op, uint32_t nth, uint32_t errorCode)
{
    armed.push_back({op, nth, ARMED_FAILURE, errorCode});
}

void SimArmDelay(SimOp op, uint32_t nth, uint32_t ms)
{
    armed.push_back({op, nth, ARMED_DELAY, ms});
}

void SimArmKill(SimOp op, uint32_t nth) { armed.push_back({op, nth, ARMED_KILL, 0}); }

uint64_t SimCallCount(SimOp op) { return callCounts[op]; }

void SimInjectionReset()
{
    armed.clear();
    for (uint64_t &count : callCounts)
        count = 0;
}

bool SimEnter(SimOp op)
{
    SimCountStep();
    callCounts[op]++;
    bool fail = false, fault = false, kill = false;
    uint32_t error = 0, delayMs = 0;
    bool inService = SimCallerInService();
    for (size_t i = 0; i < armed.size();) {
        /* A kill counts only the calls of the process it kills. */
        if (armed[i].op == op && (armed[i].action != ARMED_KILL || inService) &&
            --armed[i].callsLeft == 0) {
            if (armed[i].action == ARMED_KILL)
                kill = true;
            else if (armed[i].action == ARMED_FAULT)
                fault = true;
            else if (armed[i].action == ARMED_FAILURE) {
                fail = true;
                error = armed[i].value;
            } else {
                delayMs += armed[i].value;
            }
            armed.erase(armed.begin() + (long)i);
            continue;
        }
        i++;
    }
    if (kill)
        SimKillService();
    if (delayMs)
        SimBlock(nullptr, 0, delayMs, "a delayed call");
    if (fault)
        throw SimFault();
    if (fail)
        OsSetLastError(error);
    return fail;
}
