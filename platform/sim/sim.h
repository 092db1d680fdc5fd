/*
 * The simulated Windows: what a test uses to set the machine up, drive it
 * and look at what the service did. The service itself sees only
 * platform/platform.h.
 *
 * Time is virtual. Every thread that calls into the simulation is a
 * simulated thread; one of them runs at a time, and the clock moves only
 * when all of them are blocked in a simulated call (Sleep, a wait, the
 * dispatcher). The thread that calls SimReset becomes the first simulated
 * thread ("main").
 */
#ifndef LARKSPIRE_SIM_H
#define LARKSPIRE_SIM_H

#include "platform/platform.h"

#include <stdint.h>
#include <string>
#include <vector>

/* ---- Machine and clock -------------------------------------------------- */

/* Forget every object, thread, key, event and armed fault; the calling
 * thread becomes the running thread "main" at virtual time 0. */
void SimReset();
/* End every simulated thread but the caller (as when a process ends) and
 * join them. Call at the end of every test. */
void SimShutdown();

uint64_t SimNowMs();                       /* virtual milliseconds since SimReset */
/* The same clock in 100-ns units: past whole milliseconds only after the
 * precise waits (OsWaitPrecise) and the thread calls' cost. */
uint64_t SimNow100ns();
void SimSetTickStart(uint32_t tickAtZero); /* GetTickCount at virtual time 0 */
/* Both tick counts move on by ms at once, without virtual time passing:
 * a stand-in for a life longer than a test can run. */
void SimSkipTickCount(uint64_t ms);
/* Both processor counts (one group of count processors). */
void SimSetProcessorCount(uint32_t count);
/* GetSystemInfo's count and the all-groups count apart: Windows with two
 * groups of 64 is (64, 128), Wine 8 at 128 is (128, 64), a system without
 * the all-groups call (before Windows 7) gives 0 there. */
void SimSetProcessorCounts(uint32_t systemInfoCount, uint32_t allGroupsCount);
void SimSetVersion(uint32_t version);      /* GetVersion's result */
void SimSetModuleFileName(const std::string &path);
/* The local wall clock at virtual time 0 (default 2026-01-01 00:00:00);
 * it runs with the virtual clock. */
void SimSetLocalTimeStart(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                          uint16_t minute, uint16_t second);
/* Calls a thread may make without blocking before it counts as spinning. */
void SimSetStepLimit(uint64_t steps);

/* Runs a program entry on the calling thread as the simulated process's
 * main thread, with argv[0] the module file name and then the arguments.
 * Returns the entry's result, or the status given to OsExitProcess.
 * Afterwards every thread of the service is ended, as when a process exits. */
int SimRunProgram(int (*entry)(int, char **), const std::vector<std::string> &arguments);

/* Starts a simulated thread that belongs to the test, not to the service. */
void SimSpawn(const char *name, void (*body)(void *), void *argument);
int SimLiveThreadCount();                  /* simulated threads not yet ended */

struct SimThreadInfo {
    std::string name;                      /* "main", "service", "thread-N", or a test's */
    uint32_t stackBytes;                   /* as asked of OsBeginThread */
    int priority;
    bool ended;
    bool ownedByService;
    uint64_t createdMs;
};
std::vector<SimThreadInfo> SimThreads();   /* in creation order */
std::string SimDescribeThreads();          /* one line per thread: name and state */

/* ---- Fault injection and handles ---------------------------------------- */

enum SimOp {
    SIM_OP_ALLOCATE,
    SIM_OP_FORMAT_MESSAGE,
    SIM_OP_GET_MODULE_FILE_NAME,
    SIM_OP_GET_TICK_COUNT,
    SIM_OP_SLEEP,
    SIM_OP_CREATE_EVENT,
    SIM_OP_SET_EVENT,
    SIM_OP_WAIT,
    SIM_OP_CLOSE_HANDLE,
    SIM_OP_BEGIN_THREAD,
    SIM_OP_SET_THREAD_PRIORITY,
    SIM_OP_GET_THREAD_PRIORITY,
    SIM_OP_SUSPEND_THREAD,
    SIM_OP_RESUME_THREAD,
    SIM_OP_REG_OPEN_KEY,
    SIM_OP_REG_CREATE_KEY,
    SIM_OP_REG_QUERY_VALUE,
    SIM_OP_REG_SET_VALUE,
    SIM_OP_REG_ENUM_VALUE,
    SIM_OP_REG_CLOSE_KEY,
    SIM_OP_REGISTER_EVENT_SOURCE,
    SIM_OP_REPORT_EVENT,
    SIM_OP_START_DISPATCHER,
    SIM_OP_REGISTER_HANDLER,
    SIM_OP_SET_SERVICE_STATUS,
    SIM_OP_OPEN_SC_MANAGER,
    SIM_OP_CREATE_SERVICE,
    SIM_OP_OPEN_SERVICE,
    SIM_OP_CONTROL_SERVICE,
    SIM_OP_QUERY_SERVICE_STATUS,
    SIM_OP_DELETE_SERVICE,
    SIM_OP_CREATE_SNAPSHOT,
    SIM_OP_PROCESS_FIRST,
    SIM_OP_PROCESS_NEXT,
    SIM_OP_THREAD_FIRST,
    SIM_OP_THREAD_NEXT,
    SIM_OP_OPEN_PROCESS,
    SIM_OP_OPEN_THREAD,
    SIM_OP_GET_PROCESS_TIMES,
    SIM_OP_GET_THREAD_TIMES,
    SIM_OP_LOAD_LIBRARY,
    SIM_OP_GET_PROC_ADDRESS,
    SIM_OP_ADD_ATOM,
    SIM_OP_FIND_ATOM,
    SIM_OP_DELETE_ATOM,
    SIM_OP_GET_ENVIRONMENT,
    SIM_OP_SET_ENVIRONMENT,
    SIM_OP_CREATE_PROCESS,
    SIM_OP_OPEN_PROCESS_TOKEN,
    SIM_OP_LOOKUP_PRIVILEGE,
    SIM_OP_ADJUST_PRIVILEGE,
    SIM_OP_GET_TOKEN_USER,
    SIM_OP_LOOKUP_ACCOUNT_SID,
    SIM_OP_FREE_LIBRARY,
    SIM_OP_READ_PRECISE_CLOCK,
    SIM_OP_REG_CREATE_VOLATILE_KEY,
    SIM_OP_REG_DELETE_VALUE,
    SIM_OP_REG_DELETE_KEY_TREE,
    SIM_OP_GET_LOCAL_TIME,

    SIM_OP_MAP_SHARED_FILE,
    SIM_OP_UNMAP_SHARED_FILE,
    SIM_OP_START_OWN_EXECUTABLE,
    SIM_OP_OPEN_PROCESS_TO_WAIT,
    SIM_OP_PROCESS_HAS_ENDED,
    SIM_OP_SET_RESTART_ON_FAILURE,
    SIM_OP_PROCESS_ID_TO_SESSION_ID,

    SIM_OP_QUERY_SYSTEM_PROCESSES,
    SIM_OP_NEXT_SYSTEM_PROCESS,

    SIM_OP_OPEN_PRIVATE_FILE,
    SIM_OP_MOVE_FILE,
    SIM_OP_TAKE_HANDED_OVER,
    SIM_OP_GET_PROCESS_ID_OF_HANDLE,
    SIM_OP_GET_TICK_COUNT_64,
    SIM_OP_GET_FILE_ID,
    SIM_OP_GET_FILE_ID_AT_PATH,
    SIM_OP_WRITE_FILE,
    SIM_OP_DELETE_FILE,
    SIM_OP_REPLACE_FILE,
    SIM_OP_WAIT_PRECISE,
    SIM_OP_QUERY_PROCESS_IMAGE_PATH,
    SIM_OP_GET_SYSTEM_FOLDER,
    SIM_OP_GET_SYSTEM_TIMES,
    SIM_OP_GET_ALL_GROUPS_PROCESSOR_COUNT,
    SIM_OP_COUNT
};

/* The nth call of op from now (1 = the next one) raises a platform fault:
 * the call does not return, and the innermost guarded region is left. */
void SimArmFault(SimOp op, uint32_t nth);
/* The nth call of op from now fails with the given last-error code and the
 * call's failure result. */
void SimArmFailure(SimOp op, uint32_t nth, uint32_t errorCode);
/* The nth call of op from now first blocks its thread for ms of virtual
 * time, as a slow system call would, then proceeds. */
void SimArmDelay(SimOp op, uint32_t nth, uint32_t ms);
uint64_t SimCallCount(SimOp op);           /* calls made since SimReset */

/* ---- Faults aimed at a thread or a target ------------------------------- */

/* What a simulated thread is to the service. A thread's role is fixed when
 * it is created: by the entry OsBeginThread was given (the tests name the
 * product's entries with SimSetRoleEntry), or by what the simulation itself
 * starts it for. */
enum SimRole {
    SIM_ROLE_ANY,       /* in a scope: every thread */
    SIM_ROLE_MAIN,      /* the thread that called SimReset: the test's body, and
                         * while SimRunProgram runs the program's main thread
                         * (the console, the dispatcher and its handler) */
    SIM_ROLE_SERVICE,   /* the thread the dispatcher runs the service's entry on */
    SIM_ROLE_MONITOR,   /* begun with the monitor's entry */
    SIM_ROLE_THROTTLE,  /* begun with the throttle's entry */
    SIM_ROLE_WARDEN,    /* a started copy of our own executable */
    SIM_ROLE_OTHER,     /* any other thread (the test's helpers, SimAt) */
    SIM_ROLE_COUNT
};

/* Threads begun with entry have the role. For SIM_ROLE_THROTTLE, targetOf
 * reads the target thread id from the thread's argument. Kept across
 * SimReset: it describes the program linked, not the machine. */
void SimSetRoleEntry(SimRole role, OsThreadEntry entry,
                     uint32_t (*targetOf)(void *argument) = nullptr);

/* Which calls an armed fault counts; each field left at its default
 * matches every call. A call's target is the thread, process or key it
 * names or holds a handle to; a call on a thread also counts as a call on
 * its process. Calls without a known target match only an empty target. */
struct SimFaultScope {
    SimRole role = SIM_ROLE_ANY;
    uint32_t throttleOf = 0;  /* with SIM_ROLE_THROTTLE: only the throttle of this thread */
    uint32_t threadId = 0;    /* calls on this thread of another application */
    uint32_t processId = 0;   /* calls on this process (or one of its threads) */
    std::string keyPath;      /* calls on this registry key (any letter case) */
    /* Opens of a thread, process or key that ask for every one of these
     * access bits, and calls through a handle opened with them. */
    uint32_t accessBits = 0;
    /* Allocations of exactly this many bytes: the block a record of one
     * type is made in, whatever else the thread allocates around it. */
    size_t allocationBytes = 0;
};
SimFaultScope SimInRole(SimRole role);
SimFaultScope SimInThrottleOf(uint32_t targetThreadId);
SimFaultScope SimOnThread(uint32_t threadId);
SimFaultScope SimOnProcess(uint32_t processId);
SimFaultScope SimOnKey(const std::string &keyPath);
SimFaultScope SimAllocationOf(size_t bytes);

/* As nth: every call the scope matches from now on, until SimReset (a
 * target that is gone for good, memory that never comes). */
#define SIM_EVERY_CALL 0u

/* As SimArmFault, SimArmFailure, SimArmDelay and SimArmKill, counting from
 * now only the calls of op that the scope matches. A kill counts only calls
 * of a process it can kill: the service's, or with SIM_ROLE_WARDEN a
 * started copy of our executable, which then dies alone. Armed between two
 * runs of the program, a kill scoped to SIM_ROLE_MONITOR lands in the next
 * start (its release of what the ledger lists comes first). */
void SimArmFaultIn(const SimFaultScope &scope, SimOp op, uint32_t nth);
void SimArmFailureIn(const SimFaultScope &scope, SimOp op, uint32_t nth, uint32_t errorCode);
void SimArmDelayIn(const SimFaultScope &scope, SimOp op, uint32_t nth, uint32_t ms);
void SimArmKillIn(const SimFaultScope &scope, SimOp op, uint32_t nth);
/* Armed faults, failures, delays and kills not yet used up (those armed
 * with SIM_EVERY_CALL included): 0 once each one has hit its call. */
int SimArmedCount();

/* Blocks from OsAllocate not yet freed. When SimRunProgram ends, the
 * process's blocks are given back, as the system does at process exit. */
int SimLiveAllocationCount();

/* Handles, keys, service handles, event sources, snapshots, tokens and
 * libraries that are open now. */
int SimOpenHandleCount();

/* ---- Registry (HKEY_LOCAL_MACHINE) -------------------------------------- */

void SimRegCreateKey(const std::string &path);  /* with every missing parent */
void SimRegDeleteKey(const std::string &path);  /* with its subkeys */
bool SimRegKeyExists(const std::string &path);
void SimRegSetValue(const std::string &path, const std::string &name, uint32_t type,
                    const std::string &bytes);  /* creates the key as needed */
void SimRegSetText(const std::string &path, const std::string &name, const std::string &text);
void SimRegSetDword(const std::string &path, const std::string &name, uint32_t value);
bool SimRegGetValue(const std::string &path, const std::string &name, uint32_t *type,
                    std::string *bytes);
std::vector<std::string> SimRegValueNames(const std::string &path);  /* enumeration order */
/* Opening or creating the key with an access that has any of these bits
 * fails with ERROR_ACCESS_DENIED. */
void SimRegRefuseAccess(const std::string &path, uint32_t accessBits);
/* Creating a key at this path (when it does not exist) fails with ERROR_ACCESS_DENIED. */
void SimRegRefuseCreate(const std::string &path);
/* Whether the key was made by OsRegCreateVolatileKey. */
bool SimRegKeyIsVolatile(const std::string &path);
/* Drops every volatile key with its subkeys, as a reboot does. */
void SimRegDropVolatileKeys();

/* ---- Event log ------------------------------------------------------------ */

struct SimEventRecord {
    std::string source;
    uint16_t type;
    uint16_t category;
    uint32_t id;
    bool hasUserSid;
    std::vector<std::string> strings;
    uint32_t dataSize;
    uint64_t timeMs;
};
std::vector<SimEventRecord> SimEvents();
void SimClearEvents();
void SimSetEventLogReachable(bool reachable);

/* ---- Service control manager ---------------------------------------------- */

/* Whether the simulated process was started by the service control manager. */
void SimSetStartedAsService(bool asService);
/* Delivers a control to the handler on the dispatcher thread, in order;
 * may be called from any simulated thread. */
void SimSendControl(uint32_t control);
/* Has a helper thread send the control at the given virtual time. */
void SimScheduleControl(uint64_t atMs, uint32_t control);

struct SimStatusReport {
    uint32_t state;
    uint32_t controlsAccepted;
    uint32_t exitCode;
    uint32_t serviceSpecificExitCode;
    uint32_t checkPoint;
    uint32_t waitHint;
    uint32_t serviceType;
    uint64_t timeMs;
};
std::vector<SimStatusReport> SimStatusReports();
/* The virtual time at which the dispatcher returned, or UINT64_MAX. */
uint64_t SimDispatcherReturnMs();

struct SimServiceRecord {
    std::string name;
    std::string displayName;
    uint32_t serviceType;
    uint32_t startType;
    uint32_t errorControl;
    std::string binaryPath;
    std::string dependencies;  /* with its NULs, up to the double NUL */
    uint32_t state;
};
bool SimGetService(const std::string &name, SimServiceRecord *record);
/* Adds a service record in the given state, as if another process ran it.
 * A stop control on it answers STOP_PENDING and the service reaches
 * STOPPED stopMs later (0: at once; UINT64_MAX: never). */
void SimAddService(const std::string &name, uint32_t state, uint64_t stopMs);
/* OpenSCManager fails with ERROR_ACCESS_DENIED. */
void SimRefuseManager(bool refuse);

/* ---- Machine's processes and threads (records, not real threads) ---------- */

/* The service's own process: its id and image; its simulated threads are the
 * real threads of the test. */
uint32_t SimOwnProcessId();

/* A process of another application. Threads are added separately. */
void SimAddProcess(uint32_t processId, const std::string &image, const std::string &user,
                   const std::string &domain);
void SimEndProcess(uint32_t processId);        /* ends it and all its threads */
/* The session a process runs in (default 1, as every process under Wine). */
void SimSetProcessSession(uint32_t processId, uint32_t sessionId);
/* The full path QueryFullProcessImageName gives; by default
 * "C:\Program Files\Apps\" and the image name. The system's folders are
 * C:\Windows, C:\Windows\system32 and C:\Windows\SysWOW64. */
void SimSetProcessImagePath(uint32_t processId, const std::string &path);
/* A thread with a CPU demand in thousandths of one processor (1000 = one
 * processor busy). CPU time accrues at that rate while it is not suspended. */
void SimAddThread(uint32_t processId, uint32_t threadId, uint32_t demandPermille,
                  int priority = 0);
void SimSetThreadDemand(uint32_t threadId, uint32_t demandPermille);
void SimEndThread(uint32_t threadId);
uint32_t SimThreadSuspendCount(uint32_t threadId);
uint64_t SimThreadCpuMs(uint32_t threadId);
uint64_t SimThreadCpuNs(uint32_t threadId);
/* The longest the thread has stayed suspended at a time, in 100-ns units;
 * a suspension that goes on counts up to now. */
uint64_t SimThreadLongestSuspension100ns(uint32_t threadId);
uint64_t SimProcessCpuMs(uint32_t processId);  /* ended threads included */
/* Runs fn at virtual time atMs on a helper thread (demand changes, process
 * starts and ends during a test). */
void SimAt(uint64_t atMs, void (*fn)(void *), void *argument);

void SimRefuseOpenProcess(uint32_t processId, bool refuse);
void SimRefuseOpenThread(uint32_t threadId, bool refuse);
void SimSetOpenThreadResolvable(bool resolvable);
int SimOwnThreadPriority(const char *threadName);  /* a simulated thread's own priority */

/* Privilege adjustment: the last error AdjustTokenPrivileges leaves (0: enabled). */
void SimSetAdjustPrivilegeError(uint32_t error);
bool SimDebugPrivilegeEnabled();

/* ---- Atoms, environment, started processes -------------------------------- */

std::vector<std::string> SimAtomNames();       /* the local atom table, sorted */
std::vector<std::string> SimEnvironment();     /* "NAME=value" lines, sorted */

struct SimStartedProcess {
    std::string applicationName;               /* "" for none */
    bool hasApplicationName;
    std::string commandLine;
    bool inheritHandles;
    uint32_t creationFlags;
    bool hasCurrentDirectory;
    uint32_t startupFlags;
    uint16_t showWindow;
    std::vector<std::string> environment;     /* as SimEnvironment at that moment */
    uint64_t timeMs;
};
std::vector<SimStartedProcess> SimStartedProcesses();
/* Process creation fails with this error (0: succeeds). */
void SimSetCreateProcessError(uint32_t error);
/* A started process runs this long before it ends (for waits). */
void SimSetStartedProcessRunMs(uint64_t ms);

/* ---- Hardening ----------------------------------------------------------- */

/* FormatMessage's text for code from now on is exactly this (no line break
 * is added), in place of the system's own; until SimReset. */
void SimSetSystemMessage(uint32_t code, const std::string &text);

/* ---- Crash-safe release: process deaths, our own executable, shared files -- */

/* What SimRunProgram returns for a program that was killed. */
#define SIM_KILLED_STATUS (-9)

/* The nth call of op from now made by the service's process (the program's
 * thread or a thread it started) kills that process in the call: the call
 * does not happen and no further code of the process runs, not even the
 * rest of the calling function. Calls of started copies of our executable
 * and of the test do not count. */
void SimArmKill(SimOp op, uint32_t nth);
/* Kills the service's process now, from a test's thread (SimAt). */
void SimKillService();
/* Whether the last SimRunProgram ended by a kill. */
bool SimServiceWasKilled();

/* What a started copy of our own executable runs: entry(argc, argv) on a
 * simulated thread of its own, argv[0] the module file name and then the
 * words of the arguments. Without an entry (the default) a started copy
 * runs nothing and ends only when the leave event it was handed is set. */
void SimSetOwnExecutableEntry(int (*entry)(int, char **));
struct SimOwnExecutableStart {
    std::string arguments;
    uint32_t processId;
    uint64_t timeMs;
    bool ended;
    uint64_t endedMs;   /* when it ended, if it has */
};
std::vector<SimOwnExecutableStart> SimOwnExecutableStarts();  /* in start order */
/* Every running copy of our executable dies now. */
void SimKillOwnExecutables();

/* A shared file's bytes (empty when no process mapped that path). Files
 * outlive every process; SimReset forgets them. */
std::string SimSharedFileBytes(const std::string &path);
/* Puts something at path as another program would: a plain file with these
 * bytes, or a directory or a link (kind an OsFileKind), with its link count
 * and owner. Replaces what was there. */
void SimPutFile(const std::string &path, const std::string &bytes,
                uint32_t kind = OS_FILE_PLAIN, uint32_t linkCount = 1,
                bool ownedByAdministrators = true);
/* A program outside the service's view (a Linux mv or rm under Wine, a
 * tool that renames the folder) renames or deletes what is at a path,
 * whoever holds it open: handles and mappings keep the file itself. */
void SimRenameFileOutside(const std::string &from, const std::string &to);
void SimDeleteFileOutside(const std::string &path);
/* Another program holds the file open without sharing: opening and moving
 * it fail with a sharing violation (32) until it lets go. */
void SimLockFile(const std::string &path, bool locked);
/* The bytes of the file at path, to write as another program would; null
 * when nothing is there. Valid until the file grows or goes. */
uint8_t *SimSharedFileView(const std::string &path);
/* Every path that holds something, in order. */
std::vector<std::string> SimFilePaths();
/* Whether the file at path was made by OsOpenPrivateFile, with its DACL. */
bool SimFileHasPrivateDacl(const std::string &path);
/* A copy of our executable that the test starts itself, as anybody could,
 * with these arguments and no handle handed over. */
void SimStartOwnExecutableByHand(const std::string &arguments);

/* The recovery actions OsSetServiceRestartOnFailure gave a service. */
struct SimFailureActions {
    uint32_t restartCount;
    uint32_t restartDelayMs;
    uint32_t resetSeconds;
};
bool SimGetFailureActions(const std::string &serviceName, SimFailureActions *actions);

/* ---- Fine demand and measurement noise ------------------------------------- */

/* A thread's demand in millionths of one processor. */
void SimSetThreadDemandPpm(uint32_t threadId, uint32_t demandPpm);
/* Readings as coarse as a real system gives them; 0, the default after a
 * reset, keeps each one exact. CPU times of threads and processes count in
 * steps of quantum100ns (Windows 156250, Wine 100000); GetTickCount moves
 * in steps of quantumMs (Windows 15 or 16); the precise clock counts in
 * steps of quantum100ns, on top of the virtual clock's millisecond. */
void SimSetCpuTimeQuantum(uint32_t quantum100ns);
void SimSetTickQuantum(uint32_t quantumMs);
void SimSetPreciseClockQuantum(uint32_t quantum100ns);
/* SuspendThread and ResumeThread on another application's thread take
 * cost100ns of the caller's time, as the calls do on a real system: a
 * resumed thread runs from the call's start, a suspended one until its end,
 * so that no run between them is shorter than twice the cost. 0, the
 * default after a reset: they take no time. */
void SimSetThreadCallCost(uint32_t cost100ns);

/* ---- The system's process list in one query ---------------------------------- */

/* The session a process runs in: 1 for the processes a test adds, 0 for
 * the service's own, until set. */
void SimSetProcessSession(uint32_t processId, uint32_t sessionId);
/* The full path QueryFullProcessImageName gives; by default
 * "C:\Program Files\Apps\" and the image name. The system's folders are
 * C:\Windows, C:\Windows\system32 and C:\Windows\SysWOW64. */
void SimSetProcessImagePath(uint32_t processId, const std::string &path);
/* The size OsQuerySystemProcesses asks for: at least what the list takes,
 * and at least neededBytes, which grows by growthBytes at every call (a
 * list that grows between the caller's calls). 0, 0 after a reset. */
void SimSetProcessQueryNeededBytes(uint32_t neededBytes, uint32_t growthBytes);
/* Without the query (an ntdll that lacks it) every call fails with
 * OS_ERROR_PROC_NOT_FOUND; available after a reset. */
void SimSetProcessQueryAvailable(bool available);
/* false: OsGetSystemTimes fails with OS_ERROR_PROC_NOT_FOUND, as where
 * the call cannot be had (default true). */
void SimSetSystemTimesAvailable(bool available);
/* The image name as the ANSI snapshot and the query show it: the test's
 * UTF-8 name in the simulated system code page, 1252, with best fit (a few
 * letters outside it, such as U+03A9 to 'O') and '?' for the rest. */
std::string SimAnsiImageName(const std::string &utf8Image);

#endif
