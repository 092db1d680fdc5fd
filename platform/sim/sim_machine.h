/*
 * What the files of the simulated machine share: the records of processes
 * and threads of other applications, the objects behind their handles, and
 * the resets of each part. Tests use sim.h.
 */
#ifndef LARKSPIRE_SIM_MACHINE_H
#define LARKSPIRE_SIM_MACHINE_H

#include "platform/sim/sim_internal.h"

#include <memory>
#include <stdint.h>
#include <string>
#include <vector>

/* Last-error codes that only the simulated machine names. */
enum {
    SIM_ERROR_NO_MORE_FILES = 18,
    SIM_ERROR_MOD_NOT_FOUND = 126,
    SIM_ERROR_SIGNAL_REFUSED = 156,
    SIM_ERROR_ENVVAR_NOT_FOUND = 203,
    SIM_ERROR_NO_SUCH_PRIVILEGE = 1313,
    SIM_ERROR_INVALID_SID = 1337,
};

/* Access bits beyond those platform.h names, for the checks. */
enum {
    SIM_PROCESS_QUERY_LIMITED_INFORMATION = 0x1000,
    SIM_THREAD_SET_LIMITED_INFORMATION = 0x400,
    SIM_THREAD_QUERY_LIMITED_INFORMATION = 0x800,
    SIM_THREAD_SET_INFORMATION = 0x20,
};

/* A thread of another application. Its CPU time is a function of the
 * virtual clock, brought up to date lazily: cpuNs holds what it consumed up
 * to updated100ns. Its demand is in millionths of one processor, so that a
 * millisecond at that demand is that many nanoseconds. */
struct SimMachineThread {
    uint32_t threadId = 0;
    uint32_t processId = 0;
    int priority = 0;
    uint32_t demandPpm = 0;
    uint32_t suspendCount = 0;
    uint64_t cpuNs = 0;
    uint64_t updated100ns = 0;
    uint64_t suspendedAt100ns = 0;        /* when the count last left 0 */
    uint64_t longestSuspension100ns = 0;  /* of those that ended */
    uint64_t createdMs = 0;
    uint64_t endedMs = 0;
    bool ended = false;
};

struct SimMachineProcess {
    uint32_t processId = 0;
    std::string image;
    std::string imagePath;             /* empty: under C:\Program Files\Apps */
    std::string user;
    std::string domain;
    uint32_t sessionId = 1;
    bool own = false;                  /* the service's process: its threads are real */
    bool ended = false;
    uint64_t createdMs = 0;
    uint64_t endedMs = 0;
    std::vector<std::shared_ptr<SimMachineThread>> threads;  /* ended ones included */
};

/* The objects behind SIM_HANDLE_PROCESS and SIM_HANDLE_THREAD: the record,
 * kept alive by the handle after it ended, and the access granted. */
struct SimProcessAccess {
    std::shared_ptr<SimMachineProcess> process;
    uint32_t access;
};
struct SimThreadAccess {
    std::shared_ptr<SimMachineThread> thread;
    uint32_t access;
};

/* Brings the thread's CPU time up to the virtual now. */
void SimMachineAccrue(SimMachineThread &thread);
uint64_t SimMachineThreadCpuNs(SimMachineThread &thread);
uint64_t SimMachineProcessCpuNs(SimMachineProcess &process);
/* Every simulated thread's CPU time, ended ones included. */
uint64_t SimMachineAllThreadsCpuNs();

std::shared_ptr<SimMachineProcess> SimMachineOwnProcess();
/* The live process or thread with that id, or null. */
std::shared_ptr<SimMachineProcess> SimMachineLiveProcess(uint32_t processId);
std::shared_ptr<SimMachineThread> SimMachineLiveThread(uint32_t threadId);
/* Live processes and threads in creation order (the own process first). */
const std::vector<std::shared_ptr<SimMachineProcess>> &SimMachineLiveProcesses();
const std::vector<std::shared_ptr<SimMachineThread>> &SimMachineLiveThreads();

bool SimMachineProcessRefused(uint32_t processId);
bool SimMachineThreadRefused(uint32_t threadId);
bool SimMachineOpenThreadResolvable();

/* The process a process handle (or the current-process pseudo handle) names,
 * provided the handle carries one of the access bits; null with the last
 * error set otherwise. */
std::shared_ptr<SimMachineProcess> SimMachineProcessOf(OsHandle process, uint32_t accessBits);

/* The relative priorities SetThreadPriority accepts in the normal class. */
bool SimMachineValidPriority(int priority);

/* The thread ids the service's own simulated threads show in snapshots. */
uint32_t SimMachineOwnThreadId(size_t creationIndex);

void SimMachineLocalReset();     /* atoms and environment */
void SimMachineSecurityReset();
void SimMachineStartReset();
void SimMachineMeasurementReset();
void SimMachineProcessQueryReset();
void SimMachineSystemTimesReset();

/* The own process's entries count the service's live simulated threads
 * (its main thread and those it started); their ids in creation order. */
std::vector<SimThreadInfo> SimMachineOwnThreads(std::vector<uint32_t> *ids);
/* A process's CPU time as GetProcessTimes reports it: in the test's quantum,
 * a quarter of it kernel time. */
void SimMachineReportedProcessTimes(SimMachineProcess &process, uint64_t *kernel100ns,
                                    uint64_t *user100ns);

#endif
