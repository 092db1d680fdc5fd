/*
 * The operating-system boundary.
 *
 * Every call the service makes into Windows goes through this header and
 * nothing else; the subsystems never include <windows.h>. Two implementations
 * exist, picked when linking: platform/win32 passes each call straight to the
 * Win32 API, platform/sim answers it from a simulated machine.
 *
 * Each call keeps the contract of the Win32 call it is named after (the
 * ANSI form where there are two): the same arguments, the same failure value,
 * the same last-error code. Where a call is narrowed (a fixed root key, one
 * wait handle kind, a record with only the fields the service reads) the
 * comment says so. Outputs are written only on success unless noted.
 */
#ifndef LARKSPIRE_PLATFORM_H
#define LARKSPIRE_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

/* Each kind of handle is a pointer to its own incomplete type, so that the
 * compiler refuses a handle given to another kind's call (a registry key to
 * OsCloseHandle). Only the backends convert them to and from what the
 * system uses.
 * OsHandle stays one kind for every kernel object (event, thread, process,
 * snapshot, token, file mapping): OsCloseHandle closes them all, and one
 * wait takes events, threads and processes alike. */
typedef struct OsKernelObject *OsHandle;
typedef struct OsRegistryKey *OsKey;            /* open registry key under HKEY_LOCAL_MACHINE */
typedef struct OsServiceObject *OsScHandle;     /* service control manager or service handle */
typedef struct OsEventLogSource *OsEventSource; /* event log source */
typedef struct OsLoadedModule *OsModule;        /* loaded library */
typedef struct OsServiceStatusObject *OsStatusHandle; /* service status handle from handler registration */

#define OS_INVALID_HANDLE ((OsHandle)(intptr_t)-1)
#define OS_INFINITE 0xFFFFFFFFu

/* Last-error codes the service and its tests name. */
enum {
    OS_ERROR_SUCCESS = 0,
    OS_ERROR_FILE_NOT_FOUND = 2,
    OS_ERROR_PATH_NOT_FOUND = 3,
    OS_ERROR_ACCESS_DENIED = 5,
    OS_ERROR_INVALID_HANDLE = 6,
    OS_ERROR_NOT_ENOUGH_MEMORY = 8,
    OS_ERROR_SHARING_VIOLATION = 32,
    OS_ERROR_INVALID_PARAMETER = 87,
    OS_ERROR_INSUFFICIENT_BUFFER = 122,
    OS_ERROR_PROC_NOT_FOUND = 127,
    OS_ERROR_ALREADY_EXISTS = 183,
    OS_ERROR_MORE_DATA = 234,
    OS_ERROR_NO_MORE_ITEMS = 259,
    OS_ERROR_SERVICE_REQUEST_TIMEOUT = 1053,
    OS_ERROR_SERVICE_DOES_NOT_EXIST = 1060,
    OS_ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061,
    OS_ERROR_SERVICE_NOT_ACTIVE = 1062,
    OS_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063,
    OS_ERROR_SERVICE_MARKED_FOR_DELETE = 1072,
    OS_ERROR_SERVICE_EXISTS = 1073,
    OS_ERROR_NOT_ALL_ASSIGNED = 1300,
    OS_ERROR_NONE_MAPPED = 1332,
};

/* ---- Memory ---------------------------------------------------------- */

/* malloc/free through the seam, so that a test can make an allocation fail. */
void *OsAllocate(size_t bytes);
void OsFree(void *block);

/* ---- Errors ---------------------------------------------------------- */

uint32_t OsGetLastError(void);
void OsSetLastError(uint32_t code);

/* FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FROM_SYSTEM | ARGUMENT_ARRAY,
 * no source, code, language 0, &text, 0, no arguments). Returns the length of
 * the allocated text, 0 when the system has none (then *text is untouched).
 * The text ends in "\r\n" like every system message. Release with OsLocalFree. */
uint32_t OsFormatMessage(uint32_t code, char **text);
void OsLocalFree(void *text);

/* ---- System ---------------------------------------------------------- */

uint32_t OsGetVersion(void);               /* low byte: major version */
/* GetSystemInfo's dwNumberOfProcessors: on Windows the processors of the
 * caller's group only (at most 64); Wine 8 counts them all. */
uint32_t OsGetProcessorCount(void);
/* GetActiveProcessorCount(ALL_PROCESSOR_GROUPS): the processors of every
 * group on Windows (Wine 8 stops at 64). 0 where the call is absent
 * (before Windows 7) or fails, with the last error set when it failed. */
uint32_t OsGetAllGroupsProcessorCount(void);
/* GetModuleFileNameA(no module, buffer, size): the length copied; a path that
 * does not fit is cut to size - 1 characters and the result is size. 0 on failure. */
uint32_t OsGetModuleFileName(char *buffer, uint32_t size);
/* The standard library's exit(status): exit handlers run, stdout is flushed. */
[[noreturn]] void OsExitProcess(int status);

/* ---- Time, events, waits --------------------------------------------- */

uint32_t OsGetTickCount(void);
/* QueryPerformanceCounter scaled by QueryPerformanceFrequency to 100-ns
 * units: a monotonic clock far finer than the tick count. */
uint64_t OsReadPreciseClock(void);
void OsSleep(uint32_t milliseconds);       /* 0 yields; OS_INFINITE never returns */
/* GetSystemTimes: the idle, kernel and user time of every processor the
 * system counts, summed since it started, in 100 ns (kernel includes
 * idle). 1 with all three written; 0 with the last error set and all three
 * untouched. Under Wine the figures are the host's first N processors,
 * whoever runs there. */
int OsGetSystemTimes(uint64_t *idle100ns, uint64_t *kernel100ns, uint64_t *user100ns);
/* Returns once the precise clock has moved on by at least duration100ns:
 * for waits under a millisecond, which Sleep cannot time. The caller keeps
 * its processor meanwhile (it spins on the clock), so it is meant for a
 * few hundred microseconds at most. */
void OsWaitPrecise(uint32_t duration100ns);

/* CreateEventA(no security, manual reset, not signalled, no name). */
OsHandle OsCreateEvent(void);
int OsSetEvent(OsHandle event);

enum { OS_WAIT_OBJECT_0 = 0, OS_WAIT_TIMEOUT = 258, OS_WAIT_FAILED = 0xFFFFFFFFu };
/* WaitForMultipleObjects; the handles are events or processes. */
uint32_t OsWaitForMultipleObjects(uint32_t count, const OsHandle *handles, int waitAll,
                                  uint32_t timeoutMs);
int OsCloseHandle(OsHandle handle);

/* ---- Threads --------------------------------------------------------- */

typedef uint32_t (*OsThreadEntry)(void *argument);

/* The runtime's _beginthreadex: default security, the stack size, entry,
 * argument, created suspended or not. A handle, or null on failure. */
OsHandle OsBeginThread(uint32_t stackBytes, OsThreadEntry entry, void *argument,
                       int createSuspended);
/* The runtime's _endthreadex: ends the calling thread. */
[[noreturn]] void OsEndThread(uint32_t exitCode);

OsHandle OsGetCurrentThread(void);         /* pseudo handle, never closed */
OsHandle OsGetCurrentProcess(void);        /* pseudo handle, never closed */

enum {
    OS_THREAD_PRIORITY_NORMAL = 0,
    OS_THREAD_PRIORITY_HIGHEST = 2,
    OS_THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF,
};
int OsSetThreadPriority(OsHandle thread, int priority);
int OsGetThreadPriority(OsHandle thread);  /* OS_THREAD_PRIORITY_ERROR_RETURN on failure */

/* Both return the previous suspend count, or 0xFFFFFFFF on failure. */
uint32_t OsSuspendThread(OsHandle thread);
uint32_t OsResumeThread(OsHandle thread);

/* ---- Guarded regions ------------------------------------------------- */

/* Runs region(context). Returns 1 when it ran to its end, 0 when the platform
 * raised a fault inside it (an access violation, an invalid handle and the
 * like), in which case the rest of the region is skipped. The region must
 * hold no lock and own no object with a destructor: on Windows the way back
 * is a jump that runs no destructor. Regions nest. */
typedef void (*OsRegion)(void *context);
int OsRunGuarded(OsRegion region, void *context);

/* ---- Registry (always under HKEY_LOCAL_MACHINE) ----------------------- */

enum {
    OS_REG_NONE = 0,
    OS_REG_SZ = 1,
    OS_REG_EXPAND_SZ = 2,
    OS_REG_BINARY = 3,
    OS_REG_DWORD = 4,
};
enum {
    OS_KEY_QUERY_VALUE = 0x0001,
    OS_KEY_SET_VALUE = 0x0002,
    OS_KEY_CREATE_SUB_KEY = 0x0004,
    OS_KEY_READ = 0x20019,
    OS_KEY_ALL_ACCESS = 0xF003F,
};

/* Results are Win32 error codes (0 on success), as the Reg* calls return. */
long OsRegOpenKeyEx(const char *path, uint32_t access, OsKey *key);
/* RegCreateKeyExA(HKLM, path, 0, no class, options 0, access, default security). */
long OsRegCreateKeyEx(const char *path, uint32_t access, OsKey *key);
/* RegQueryValueExA. *size is the buffer's size in and the data's size out;
 * data that does not fit gives OS_ERROR_MORE_DATA with the buffer untouched.
 * type may be null. */
long OsRegQueryValueEx(OsKey key, const char *name, uint32_t *type, void *data,
                       uint32_t *size);
long OsRegSetValueEx(OsKey key, const char *name, uint32_t type, const void *data,
                     uint32_t size);
/* RegEnumValueA asking for the name only. *nameLength is the buffer's size in
 * characters in, the name's length without its NUL out. */
long OsRegEnumValueName(OsKey key, uint32_t index, char *name, uint32_t *nameLength);
long OsRegCloseKey(OsKey key);

/* ---- Event log -------------------------------------------------------- */

enum { OS_EVENT_ERROR = 1, OS_EVENT_WARNING = 2, OS_EVENT_INFORMATION = 4 };

OsEventSource OsRegisterEventSource(const char *sourceName);  /* local computer */
/* ReportEventA(source, type, category, id, no user sid, count, 0 data bytes,
 * strings, no data). */
int OsReportEvent(OsEventSource source, uint16_t type, uint16_t category, uint32_t eventId,
                  uint16_t stringCount, const char **strings);
int OsDeregisterEventSource(OsEventSource source);

/* ---- Service control manager ----------------------------------------- */

enum {
    OS_SERVICE_WIN32_OWN_PROCESS = 0x10,
    OS_SERVICE_AUTO_START = 2,
    OS_SERVICE_ERROR_NORMAL = 1,
    OS_SERVICE_ALL_ACCESS = 0xF01FF,
    OS_SC_MANAGER_ALL_ACCESS = 0xF003F,
    OS_SC_MANAGER_CONNECT = 0x1,
    OS_SERVICE_QUERY_STATUS = 0x4,
    OS_SERVICE_CONTROL_STOP = 1,
    OS_SERVICE_CONTROL_INTERROGATE = 4,
    OS_SERVICE_ACCEPT_STOP = 1,
    OS_SERVICE_STOPPED = 1,
    OS_SERVICE_START_PENDING = 2,
    OS_SERVICE_STOP_PENDING = 3,
    OS_SERVICE_RUNNING = 4,
};

/* SERVICE_STATUS, field for field. */
typedef struct OsServiceStatus {
    uint32_t dwServiceType;
    uint32_t dwCurrentState;
    uint32_t dwControlsAccepted;
    uint32_t dwWin32ExitCode;
    uint32_t dwServiceSpecificExitCode;
    uint32_t dwCheckPoint;
    uint32_t dwWaitHint;
} OsServiceStatus;

typedef void (*OsServiceMain)(uint32_t argc, char **argv);
typedef void (*OsServiceHandler)(uint32_t control);

/* StartServiceCtrlDispatcherA with a table of this one service and the
 * terminating entry. Blocks until the service has stopped; fails at once
 * (1063) when the process was not started by the service control manager. */
int OsStartServiceCtrlDispatcher(const char *serviceName, OsServiceMain entry);
OsStatusHandle OsRegisterServiceCtrlHandler(const char *serviceName, OsServiceHandler handler);
int OsSetServiceStatus(OsStatusHandle handle, const OsServiceStatus *status);

OsScHandle OsOpenSCManager(uint32_t access);  /* local computer, active database */
/* CreateServiceA with no load order group, no tag, the given dependency
 * list (double-NUL terminated), no account (LocalSystem) and no password. */
OsScHandle OsCreateService(OsScHandle manager, const char *serviceName, const char *displayName,
                           uint32_t access, uint32_t serviceType, uint32_t startType,
                           uint32_t errorControl, const char *binaryPath,
                           const char *dependencies);
OsScHandle OsOpenService(OsScHandle manager, const char *serviceName, uint32_t access);
int OsControlService(OsScHandle service, uint32_t control, OsServiceStatus *status);
int OsQueryServiceStatus(OsScHandle service, OsServiceStatus *status);
int OsDeleteService(OsScHandle service);
int OsCloseServiceHandle(OsScHandle handle);

/* ---- Processes and threads of the system ------------------------------ */

enum {
    OS_TH32CS_SNAPPROCESS = 0x2,
    OS_TH32CS_SNAPTHREAD = 0x4,
    OS_PROCESS_QUERY_INFORMATION = 0x400,
    OS_THREAD_SUSPEND_RESUME = 0x2,
    OS_THREAD_QUERY_INFORMATION = 0x40,
};

/* The fields of PROCESSENTRY32 and THREADENTRY32 that the service reads. */
typedef struct OsProcessEntry {
    uint32_t th32ProcessID;
    uint32_t cntThreads;
    uint32_t th32ParentProcessID;
    char szExeFile[260];
} OsProcessEntry;

typedef struct OsThreadEntry32 {
    uint32_t th32ThreadID;
    uint32_t th32OwnerProcessID;
    int32_t tpBasePri;
} OsThreadEntry32;

/* CreateToolhelp32Snapshot; OS_INVALID_HANDLE on failure. */
OsHandle OsCreateToolhelp32Snapshot(uint32_t flags, uint32_t processId);
int OsProcess32First(OsHandle snapshot, OsProcessEntry *entry);
int OsProcess32Next(OsHandle snapshot, OsProcessEntry *entry);
int OsThread32First(OsHandle snapshot, OsThreadEntry32 *entry);
int OsThread32Next(OsHandle snapshot, OsThreadEntry32 *entry);

OsHandle OsOpenProcess(uint32_t access, int inherit, uint32_t processId);

/* GetProcessTimes / GetThreadTimes; times in 100-ns units. */
int OsGetProcessTimes(OsHandle process, uint64_t *creation, uint64_t *exit, uint64_t *kernel,
                      uint64_t *user);
int OsGetThreadTimes(OsHandle thread, uint64_t *creation, uint64_t *exit, uint64_t *kernel,
                     uint64_t *user);

/* The signature of kernel32's OpenThread, which the service resolves at run time. */
typedef OsHandle (*OsOpenThreadFunction)(uint32_t access, int inherit, uint32_t threadId);

OsModule OsLoadLibrary(const char *name);
void *OsGetProcAddress(OsModule module, const char *name);
int OsFreeLibrary(OsModule module);

/* ---- Atoms and environment of this process ---------------------------- */

uint16_t OsAddAtom(const char *name);      /* 0 on failure */
uint16_t OsFindAtom(const char *name);     /* 0 when absent */
uint16_t OsDeleteAtom(uint16_t atom);      /* 0 on success, the atom on failure */

/* GetEnvironmentVariableA: the length without NUL when it fits, the size
 * needed with NUL when it does not, 0 when the variable is absent. */
uint32_t OsGetEnvironmentVariable(const char *name, char *buffer, uint32_t size);
int OsSetEnvironmentVariable(const char *name, const char *value); /* null removes */

/* ---- Starting processes ----------------------------------------------- */

enum { OS_STARTF_USESHOWWINDOW = 1, OS_SW_HIDE = 0, OS_SW_SHOW = 5 };

typedef struct OsStartupInfo {
    uint32_t dwFlags;
    uint16_t wShowWindow;
} OsStartupInfo;

typedef struct OsProcessInformation {
    OsHandle hProcess;
    OsHandle hThread;
    uint32_t dwProcessId;
    uint32_t dwThreadId;
} OsProcessInformation;

/* CreateProcessA with no security attributes and no environment block of
 * its own (the child inherits ours). The startup information is zero but
 * for its size and the two fields given. */
int OsCreateProcess(const char *applicationName, char *commandLine, int inheritHandles,
                    uint32_t creationFlags, const char *currentDirectory,
                    const OsStartupInfo *startup, OsProcessInformation *info);

/* ---- Security ---------------------------------------------------------- */

enum {
    OS_TOKEN_ADJUST_PRIVILEGES = 0x20,
    OS_TOKEN_QUERY = 0x8,
    OS_SE_PRIVILEGE_ENABLED = 2,
};

typedef struct OsLuid {
    uint32_t LowPart;
    int32_t HighPart;
} OsLuid;

int OsOpenProcessToken(OsHandle process, uint32_t access, OsHandle *token);
int OsLookupPrivilegeValue(const char *privilegeName, OsLuid *luid);  /* local system */
/* AdjustTokenPrivileges with one privilege, not disabling all, no previous
 * state. Callers judge the outcome by the last error. */
int OsAdjustTokenPrivilege(OsHandle token, const OsLuid *luid, uint32_t attributes);
/* GetTokenInformation(TokenUser): fills buffer with the TOKEN_USER record. */
int OsGetTokenUser(OsHandle token, void *buffer, uint32_t size, uint32_t *returnedLength);
/* The SID inside a TOKEN_USER record that OsGetTokenUser filled. */
void *OsTokenUserSid(void *tokenUser);
/* LookupAccountSidA on the local computer; counts are in characters in and out. */
int OsLookupAccountSid(void *sid, char *name, uint32_t *nameCount, char *domain,
                       uint32_t *domainCount);

/* ---- Administrators' view: event source and throttle status ----------- */

/* RegCreateKeyExA(HKLM, path, 0, no class, REG_OPTION_VOLATILE, access,
 * default security): a key kept in memory only, gone at the next boot.
 * Missing keys of the path are made volatile too; a key that exists is
 * opened as it is, volatile or not. */
long OsRegCreateVolatileKey(const char *path, uint32_t access, OsKey *key);
/* RegDeleteValueA; OS_ERROR_FILE_NOT_FOUND when the key has no such value. */
long OsRegDeleteValue(OsKey key, const char *name);
/* Deletes the key at path with every subkey and value, the subkeys first
 * (RegDeleteKeyA bottom up, as on every Windows version the service runs
 * on). OS_ERROR_FILE_NOT_FOUND when there is no such key; after another
 * failure part of the tree may be gone. */
long OsRegDeleteKeyTree(const char *path);

/* ProcessIdToSessionId: the Terminal Services session the process runs in
 * (0 is the services' session, 1 and up the users' on a terminal server).
 * 0 with the last error set when the process is gone or may not be asked. */
int OsProcessIdToSessionId(uint32_t processId, uint32_t *sessionId);

/* QueryFullProcessImageNameA of the process, opened for it with
 * PROCESS_QUERY_LIMITED_INFORMATION and closed again: the image's full
 * Win32 path ("C:\Windows\System32\dwm.exe") into path, pathBytes with its
 * NUL. False when the process cannot be opened or asked, or the path does
 * not fit; path is then untouched. */
bool OsQueryProcessImagePath(uint32_t processId, char *path, uint32_t pathBytes);

enum OsSystemFolder { OS_FOLDER_WINDOWS, OS_FOLDER_SYSTEM, OS_FOLDER_SYSTEM_WOW64 };
/* GetSystemWindowsDirectoryA, GetSystemDirectoryA or
 * GetSystemWow64DirectoryA, without a trailing backslash. False when the
 * system has no such folder (SysWOW64 on 32-bit Windows) or it does not
 * fit; path is then untouched. */
bool OsGetSystemFolder(OsSystemFolder folder, char *path, uint32_t pathBytes);

/* SYSTEMTIME, field for field. */
typedef struct OsLocalTime {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
} OsLocalTime;
/* GetLocalTime: the wall clock in the computer's time zone. */
void OsGetLocalTime(OsLocalTime *time);

/* ---- Crash-safe release ---------------------------------------------------- */

uint32_t OsGetCurrentProcessId(void);

/* What OsOpenPrivateFile found at a path. */
enum OsFileKind {
    OS_FILE_PLAIN = 0,
    OS_FILE_DIRECTORY = 1,
    OS_FILE_REPARSE_POINT = 2,  /* a symbolic link, junction or other reparse point */
};
typedef struct OsFileFacts {
    uint32_t kind;              /* an OsFileKind */
    uint32_t linkCount;         /* hard links to the file */
    uint64_t bytes;
    int ownedByAdministrators;  /* 1: owned by SYSTEM, the Administrators group or this
                                 * process's own account */
    int created;                /* 1: this call made the file */
} OsFileFacts;
/* CreateFileA(path, read and write, sharing read and write, OPEN_EXISTING,
 * FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS), not
 * inheritable; with mayCreate, when nothing is there, CREATE_NEW (never
 * OPEN_ALWAYS: Wine creates a dangling link's target through it, while
 * CREATE_NEW fails there). A file it creates gets a DACL of SYSTEM and Administrators
 * with full access and nobody else any access, and no inherited entries. A
 * link or reparse point at the path is opened itself, never followed, and a
 * directory is opened as such: facts say what was found (kind, links, size,
 * owner, GetFileInformationByHandle and GetSecurityInfo). Returns the file
 * handle (close with OsCloseHandle) or null with the last error set. */
OsHandle OsOpenPrivateFile(const char *path, int mayCreate, OsFileFacts *facts);
/* Maps bytes of an open plain file read-write into memory that every process
 * mapping the same file shares, growing the file to bytes when shorter
 * (zero-filled). The mapping is not inheritable; the file handle may be
 * closed afterwards. Returns the view and the mapping handle in *mapping, or
 * null with the last error set. What was written to the view outlives this
 * process. */
void *OsMapOpenFile(OsHandle file, uint32_t bytes, OsHandle *mapping);
int OsUnmapSharedFile(void *view, OsHandle mapping);
/* What names a file whatever its path: the volume's serial number and the
 * file's index on it (GetFileInformationByHandle). */
typedef struct OsFileId {
    uint32_t volume;
    uint64_t index;
} OsFileId;
/* The id of an open file; 0 with the last error set. */
int OsGetFileId(OsHandle file, OsFileId *id);
/* The id of what path names now (not followed when a link), opened with no
 * access and every sharing for the moment of the query, so that it never
 * stands in the way of another program; 0 with the last error set
 * (OS_ERROR_FILE_NOT_FOUND when nothing is there). */
int OsGetFileIdAtPath(const char *path, OsFileId *id);
/* MoveFileExA(from, to, 0): renames a file, directory or link itself (never
 * a link's target); fails when to exists. */
int OsMoveFile(const char *from, const char *to);
/* WriteFile until every byte of bytes is written at the file's position:
 * 1 when all were, 0 with the last error set. */
int OsWriteWholeFile(OsHandle file, const void *bytes, uint32_t count);
/* DeleteFileA: deletes a file, or a link itself (never its target); 0 with
 * the last error set (OS_ERROR_FILE_NOT_FOUND when nothing is there). */
int OsDeleteFile(const char *path);
/* MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING): renames from over what
 * is at to, a link there replaced itself; 0 with the last error set (such
 * as OS_ERROR_SHARING_VIOLATION while a reader holds to open without
 * delete sharing, or OS_ERROR_ACCESS_DENIED for a directory at to). */
int OsReplaceFile(const char *from, const char *to);

/* Starts this process's own executable again, its quoted module path then
 * a blank and arguments as the command line, with no window and no console.
 * It inherits exactly three handles and nothing else (a handle list): one
 * to this process (synchronize and query access), a duplicate of
 * leaveEvent and one of ledgerFile (an open file, with its access), which
 * OsTakeHandedOver gives it. No other process this one starts can inherit
 * them. Returns 1 with a process handle (for waits and OsProcessHasEnded;
 * close it with OsCloseHandle) and the process id, 0 with the last error
 * set. */
int OsStartOwnExecutable(const char *arguments, OsHandle leaveEvent, OsHandle ledgerFile,
                         OsHandle *process, uint32_t *processId);
/* In a process that OsStartOwnExecutable started: the handle to its
 * starter, the leave event and the file it was handed, and 1; 0 (outputs
 * untouched) in a process started any other way. Call it once. */
int OsTakeHandedOver(OsHandle *starter, OsHandle *leaveEvent, OsHandle *ledgerFile);
/* GetProcessId: the process id of a process handle, 0 with the last error
 * set when the handle is not one. */
uint32_t OsGetProcessIdOfHandle(OsHandle process);

/* OpenProcess(SYNCHRONIZE, not inherited, processId): a handle that only
 * waits on the process; null with the last error set. */
OsHandle OsOpenProcessToWait(uint32_t processId);
/* 1 when the process has ended, 0 while it runs, -1 when the handle cannot
 * be waited on (last error set). Never blocks. */
int OsProcessHasEnded(OsHandle process);

/* GetTickCount64: milliseconds since the system started, never wrapping. */
uint64_t OsGetTickCount64(void);

/* ---- Service recovery ----------------------------------------------------- */

/* ChangeServiceConfig2A(SERVICE_CONFIG_FAILURE_ACTIONS) with restartCount
 * (1 to 8) restart actions of restartDelayMs each: the service manager
 * restarts the service after an unexpected end, the last action standing
 * for every later failure; the failure count goes back to 0 after
 * resetSeconds without one. Reboot message and command stay unchanged.
 * The handle needs change-configuration and start access. */
int OsSetServiceRestartOnFailure(OsScHandle service, uint32_t restartCount,
                                 uint32_t restartDelayMs, uint32_t resetSeconds);

/* ---- The system's process list in one query ------------------------------- */

/* One process of the list OsQuerySystemProcesses returns. */
typedef struct OsSystemProcess {
    uint32_t processId;
    uint32_t parentProcessId;
    uint32_t threadCount;
    uint32_t sessionId;
    uint64_t kernel100ns;       /* every thread's, ended ones included */
    uint64_t user100ns;
    uint64_t creation100ns;
    /* The image name exactly as Process32First's szExeFile gives it: the
     * UTF-16 name converted to the system's ANSI code page with best fit
     * (a character outside it becomes its nearest one, else '?'), cut to
     * 259 bytes; "[System Process]" for the idle process. */
    char imageName[260];
} OsSystemProcess;

/* NtQuerySystemInformation(SystemProcessInformation, buffer, bufferBytes,
 * &returned), its entry looked up in ntdll at run time. 1: buffer holds the
 * whole list, walked with OsNextSystemProcess, and *neededBytes is the
 * bytes it takes. 0 with
 * OS_ERROR_INSUFFICIENT_BUFFER (STATUS_INFO_LENGTH_MISMATCH): the list did
 * not fit, *neededBytes is the size the system asked for (it may have grown
 * again by the next call) and the buffer's bytes mean nothing. 0 with
 * another last error (OS_ERROR_PROC_NOT_FOUND without the entry): the query
 * failed and *neededBytes is untouched. The caller owns the buffer
 * (OsAllocate'd or its own, aligned for 8-byte fields); a null buffer of
 * 0 bytes asks for the size alone. The entries inside need not be aligned. */
int OsQuerySystemProcesses(void *buffer, uint32_t bufferBytes, uint32_t *neededBytes);
/* Reads the process at *cursor (0 for the first) of a list that
 * OsQuerySystemProcesses put into buffer: 1 with *process written and
 * *cursor moved on, 0 at the end of the list or when the entry at *cursor
 * is malformed (OS_ERROR_NO_MORE_ITEMS or OS_ERROR_INVALID_PARAMETER), with
 * both left untouched. */
int OsNextSystemProcess(const void *buffer, uint32_t bufferBytes, uint32_t *cursor,
                        OsSystemProcess *process);

#endif
