/*
 * What the files of the simulation share with each other; tests use sim.h.
 *
 * Every simulated call runs on the one simulated thread that holds the turn,
 * so the simulation's state needs no lock of its own: SimEnter is the only
 * place that touches the scheduler's lock on the way in, and the blocking
 * calls (SimBlock and its users) hand the turn on.
 */
#ifndef LARKSPIRE_SIM_INTERNAL_H
#define LARKSPIRE_SIM_INTERNAL_H

#include "platform/sim/sim.h"

#include <memory>
#include <stdint.h>
#include <string>

/* Thrown by a call that an armed fault hits; caught by OsRunGuarded. */
struct SimFault {};
/* Thrown to end the calling simulated thread (OsEndThread, process end). */
struct SimThreadEnd {};
/* Thrown by OsExitProcess; caught by SimRunProgram. */
struct SimProcessExit {
    int status;
};

/* What a call works on, for faults aimed at a target: the thread of
 * another application, its process, or a registry key's folded path; zero
 * and empty where the call names none. */
struct SimCallTarget {
    uint32_t threadId = 0;
    uint32_t processId = 0;
    std::string keyPath;
    uint32_t access = 0;       /* asked by an open, or held by the handle */
    size_t bytes = 0;          /* asked of an allocation */
};

/* Starts every simulated call: counts it, and applies what a test armed.
 * Throws SimFault for an armed fault; returns true when the call must fail,
 * with the last error already set. SimEnterOn is the same for a call on a
 * target. */
bool SimEnter(SimOp op);
bool SimEnterOn(SimOp op, const SimCallTarget &target);
/* The targets of calls through a handle, worked out without touching the
 * last error; empty for a handle that is not open. */
SimCallTarget SimTargetOfThreadHandle(void *thread);
SimCallTarget SimTargetOfProcessHandle(void *process);
SimCallTarget SimTargetOfThreadId(uint32_t threadId, uint32_t access);
SimCallTarget SimTargetOfKey(void *key);
SimCallTarget SimTargetOfKeyPath(const char *path, uint32_t access);
/* A key path as scopes and refusals compare it: parts joined by one
 * backslash, letters folded to upper case. */
std::string SimRegFoldedPath(const char *path);

/* Fails the test at once: prints the message and every thread's state. */
[[noreturn]] void SimPanic(const std::string &message);

/* ---- Handles ---------------------------------------------------------------- */

enum SimHandleKind {
    SIM_HANDLE_EVENT,
    SIM_HANDLE_OWN_THREAD,     /* a thread of the service process (a real thread) */
    SIM_HANDLE_THREAD,         /* a thread of another application (a record) */
    SIM_HANDLE_PROCESS,
    SIM_HANDLE_STARTED_PROCESS,
    SIM_HANDLE_SNAPSHOT,
    SIM_HANDLE_TOKEN,
    SIM_HANDLE_KEY,
    SIM_HANDLE_SC_MANAGER,
    SIM_HANDLE_SERVICE,
    SIM_HANDLE_EVENT_SOURCE,
    SIM_HANDLE_MODULE,
    SIM_HANDLE_MAPPING,
    SIM_HANDLE_FILE,
    SIM_HANDLE_KIND_COUNT
};

/* A new handle's value, which becomes whichever of the seam's handle types
 * the call hands out: the table keeps every kind alike, so this is where a
 * value turns into an OsHandle, an OsKey and so on. */
struct SimHandleValue {
    void *value;
    template <typename Object> operator Object *() const { return static_cast<Object *>(value); }
};
/* Registers an object under a new handle value and counts it as open. */
SimHandleValue SimHandleNew(SimHandleKind kind, std::shared_ptr<void> object);
/* The object behind an open handle of that kind, or null. */
std::shared_ptr<void> SimHandleObject(void *handle, SimHandleKind kind);
/* The kind of an open handle, or SIM_HANDLE_KIND_COUNT when it is not open. */
SimHandleKind SimHandleKindOf(void *handle);
/* Closes a handle of that kind; false when it is not open as that kind. */
bool SimHandleClose(void *handle, SimHandleKind kind);
void SimHandlesReset();

/* The pseudo handles OsGetCurrentThread and OsGetCurrentProcess return. */
#define SIM_CURRENT_THREAD ((OsHandle)(intptr_t)-2)
#define SIM_CURRENT_PROCESS ((OsHandle)(intptr_t)-1)

/* ---- Scheduler ---------------------------------------------------------------- */

/* Something a thread can wait for: an event, or a started process. */
struct SimWaitable {
    bool signalled = false;
};
void SimSignal(SimWaitable *waitable);     /* wakes every thread waiting on it */

/* Blocks the calling simulated thread until one of the waitables is
 * signalled or the time-out passes (OS_INFINITE: no time-out). Returns the
 * index of a signalled waitable, or -1 on time-out. With count 0 it is a
 * plain sleep. Throws SimThreadEnd when the thread's process ends. */
int SimBlock(SimWaitable *const *waitables, uint32_t count, uint32_t timeoutMs,
             const char *what);
/* A plain sleep of a fraction of a millisecond, on the clock's 100-ns units. */
void SimBlockFor100ns(uint64_t duration100ns, const char *what);

struct SimThread;
/* Creates a simulated thread that runs body(argument) once it gets its
 * turn; created suspended, it waits for SimStartThread. */
SimThread *SimCreateThread(const char *name, void (*body)(void *), void *argument,
                           bool suspended, bool ownedByService);
/* Lowers a thread's suspend count; starts it at zero. Returns the previous count. */
uint32_t SimResumeOwnThread(SimThread *thread);
SimThread *SimCurrentThread();
int &SimThreadPriority(SimThread *thread);
SimThread *SimFindThread(const char *name);  /* a live thread by name, or null */
/* A thread's role and, for a throttle, its target thread id. */
void SimSetThreadRole(SimThread *thread, SimRole role, uint32_t roleTarget);
SimRole SimThreadRole(SimThread *thread, uint32_t *roleTarget);
/* The role a thread begun with entry and argument has (SIM_ROLE_OTHER when
 * no test named the entry). */
SimRole SimRoleOfEntry(OsThreadEntry entry, void *argument, uint32_t *roleTarget);

/* Per-subsystem resets, called by SimReset in this order. */
void SimRegistryReset();
void SimEventLogReset();
void SimScmReset();
void SimSystemReset();
void SimMachineReset();
void SimLocalTimeReset();

/* The readings as coarse as the test asked (sim_measurement.cpp): CPU time
 * in 100-ns units, the virtual milliseconds GetTickCount adds to its start,
 * and the precise clock in 100-ns units. */
uint64_t SimMachineReportedCpu100ns(uint64_t cpu100ns);
uint64_t SimMachineReportedTickMs(uint64_t nowMs);
uint64_t SimMachineReportedClock100ns(uint64_t clock100ns);
uint32_t SimMachineThreadCallCost100ns();

/* The dispatcher's wait for controls; owned by the service control files. */
void SimScmOnProgramEnd();

/* ---- Process deaths (sim_crash_release.cpp, on the scheduler's threads) ---- */

/* Whether the calling thread belongs to the service's process: the thread
 * running SimRunProgram's entry, or one the service started. */
bool SimCallerInService();
/* Has every thread of the service's process end at its next turn; throws
 * SimThreadEnd when the caller is one of them. */
void SimKillServiceThreads();
/* The program's thread, set while SimRunProgram runs an entry. */
void SimSetProgramThread(SimThread *thread);
/* Takes back a thread's end request (the program's thread after a kill:
 * it goes on as the test). */
void SimClearEndRequest(SimThread *thread);
/* Has a thread of another program end at its next turn. */
void SimEndThreadNow(SimThread *thread);
/* The module file name, read without a call. */
const std::string &SimModuleFileNameValue();
/* Around every SimRunProgram: a fresh process to wait on, then its end. */
void SimCrashReleaseProgramStarts();
void SimCrashReleaseProgramEnds();
void SimCrashReleaseReset();
/* An event was set: a started copy of our executable that runs nothing and
 * was handed it as its leave event ends now. */
void SimCrashReleaseEventSet(void *event);

#endif
