/* The calls behind crash-safe release: a private file and its shared
 * mapping, our own executable started in another role with the handles it
 * inherits, waits on a process, recovery actions. */
#include "platform/platform.h"

#include "platform/win32/win32_internal.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <stdio.h>

uint32_t OsGetCurrentProcessId(void) { return GetCurrentProcessId(); }

/* SYSTEM and Administrators full, nobody else anything, nothing inherited;
 * owned by Administrators, which SYSTEM and an elevated caller belong to. */
static const char PRIVATE_FILE_SDDL[] = "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

/* Whether sid is this process's own account (SYSTEM, for the service). */
static int IsOwnAccount(PSID sid)
{
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return 0;
    union {
        TOKEN_USER user;
        BYTE bytes[256];
    } info;
    DWORD length;
    int same = GetTokenInformation(token, TokenUser, &info, sizeof info, &length) &&
               EqualSid(sid, info.user.User.Sid);
    CloseHandle(token);
    return same;
}

static int OwnedByAdministrators(HANDLE file)
{
    PSID owner = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL,
                        NULL, &descriptor) != ERROR_SUCCESS)
        return 0;
    int ours = owner && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                         IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                         IsOwnAccount(owner));
    LocalFree(descriptor);
    return ours;
}

static int ReadFacts(HANDLE file, OsFileFacts *facts)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info))
        return 0;
    facts->kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? OS_FILE_REPARSE_POINT
                  : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? OS_FILE_DIRECTORY
                                                                       : OS_FILE_PLAIN;
    facts->linkCount = info.nNumberOfLinks;
    facts->bytes = ((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow;
    facts->ownedByAdministrators = OwnedByAdministrators(file);
    return 1;
}

OsHandle OsOpenPrivateFile(const char *path, int mayCreate, OsFileFacts *facts)
{
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(PRIVATE_FILE_SDDL, SDDL_REVISION_1,
                                                              &descriptor, NULL))
        return NULL;
    SECURITY_ATTRIBUTES security = {sizeof security, descriptor, FALSE};
    const DWORD notFollowed = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
    /* An existing file first, then a new one that must not exist: never
     * OPEN_ALWAYS, which Wine follows through a dangling link to create
     * the link's target. A creation that loses a race opens the winner's. */
    int created = 0;
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_FILE_NOT_FOUND;
    for (int attempt = 0; attempt < 2 && file == INVALID_HANDLE_VALUE; attempt++) {
        file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | notFollowed, NULL);
        error = GetLastError();
        if (file != INVALID_HANDLE_VALUE || !mayCreate || error != ERROR_FILE_NOT_FOUND)
            break;
        file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | notFollowed, NULL);
        error = GetLastError();
        created = file != INVALID_HANDLE_VALUE;
        if (!created && error != ERROR_FILE_EXISTS)
            break;
    }
    LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) {
        /* What cannot be opened for writing may still be looked at, so that
         * a directory or a link is told apart from a file we may not use. */
        file = CreateFileA(path, FILE_READ_ATTRIBUTES | READ_CONTROL,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, notFollowed, NULL);
        OsFileFacts seen;
        if (file == INVALID_HANDLE_VALUE || !ReadFacts(file, &seen) || seen.kind == OS_FILE_PLAIN) {
            if (file != INVALID_HANDLE_VALUE)
                CloseHandle(file);
            SetLastError(error);
            return NULL;
        }
        *facts = seen;
        facts->created = 0;
        return (OsHandle)file;
    }
    OsFileFacts seen;
    if (!ReadFacts(file, &seen)) {
        error = GetLastError();
        CloseHandle(file);
        SetLastError(error);
        return NULL;
    }
    *facts = seen;
    facts->created = created;
    return (OsHandle)file;
}

void *OsMapOpenFile(OsHandle file, uint32_t bytes, OsHandle *mapping)
{
    /* A mapping larger than the file grows the file, zero-filled. */
    HANDLE section = CreateFileMappingA((HANDLE)file, NULL, PAGE_READWRITE, 0, bytes, NULL);
    if (section == NULL)
        return NULL;
    void *view = MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, bytes);
    if (view == NULL) {
        DWORD error = GetLastError();
        CloseHandle(section);
        SetLastError(error);
        return NULL;
    }
    *mapping = (OsHandle)section;
    return view;
}

int OsUnmapSharedFile(void *view, OsHandle mapping)
{
    int unmapped = UnmapViewOfFile(view) != 0;
    int closed = CloseHandle(mapping) != 0;
    return unmapped && closed;
}

int OsMoveFile(const char *from, const char *to) { return MoveFileExA(from, to, 0) != 0; }

static int ReadFileId(HANDLE file, OsFileId *id)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info))
        return 0;
    id->volume = info.dwVolumeSerialNumber;
    id->index = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    return 1;
}

int OsGetFileId(OsHandle file, OsFileId *id) { return ReadFileId((HANDLE)file, id); }

int OsGetFileIdAtPath(const char *path, OsFileId *id)
{
    HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    OsFileId read;
    int done = ReadFileId(file, &read);
    DWORD error = GetLastError();
    CloseHandle(file);
    if (!done) {
        SetLastError(error);
        return 0;
    }
    *id = read;
    return 1;
}

int OsWriteWholeFile(OsHandle file, const void *bytes, uint32_t count)
{
    const char *next = (const char *)bytes;
    while (count > 0) {
        DWORD written = 0;
        if (!WriteFile((HANDLE)file, next, count, &written, NULL))
            return 0;
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return 0;
        }
        next += written;
        count -= written;
    }
    return 1;
}

int OsDeleteFile(const char *path) { return DeleteFileA(path) != 0; }

int OsReplaceFile(const char *from, const char *to)
{
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

/* Duplicates into this process an inheritable handle to source, with
 * access (0: the source's own). */
static HANDLE InheritableCopy(HANDLE source, DWORD access)
{
    HANDLE copy = NULL;
    if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, access, TRUE,
                         access ? 0 : DUPLICATE_SAME_ACCESS))
        return NULL;
    return copy;
}

static int StartWithHandleList(char *modulePath, char *commandLine, HANDLE *inherit,
                               PROCESS_INFORMATION *created)
{
    SIZE_T listBytes = 0;
    InitializeProcThreadAttributeList(NULL, 1, 0, &listBytes);
    LPPROC_THREAD_ATTRIBUTE_LIST list =
        (LPPROC_THREAD_ATTRIBUTE_LIST)HeapAlloc(GetProcessHeap(), 0, listBytes);
    if (!list) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    int started = 0;
    if (InitializeProcThreadAttributeList(list, 1, 0, &listBytes)) {
        if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                      3 * sizeof(HANDLE), NULL, NULL)) {
            STARTUPINFOEXA startup = {};
            startup.StartupInfo.cb = sizeof startup;
            /* The handles travel in the standard handle slots, where
             * OsTakeHandedOver finds them. */
            startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
            startup.StartupInfo.hStdInput = inherit[0];
            startup.StartupInfo.hStdOutput = inherit[1];
            startup.StartupInfo.hStdError = inherit[2];
            startup.lpAttributeList = list;
            started = CreateProcessA(modulePath, commandLine, NULL, NULL, TRUE,
                                     CREATE_NO_WINDOW | DETACHED_PROCESS |
                                         EXTENDED_STARTUPINFO_PRESENT,
                                     NULL, NULL, &startup.StartupInfo, created) != 0;
        }
        DWORD error = GetLastError();
        DeleteProcThreadAttributeList(list);
        SetLastError(error);
    }
    DWORD error = GetLastError();
    HeapFree(GetProcessHeap(), 0, list);
    SetLastError(error);
    return started;
}

int OsStartOwnExecutable(const char *arguments, OsHandle leaveEvent, OsHandle ledgerFile,
                         OsHandle *process, uint32_t *processId)
{
    char modulePath[MAX_PATH];
    DWORD length = GetModuleFileNameA(NULL, modulePath, sizeof modulePath);
    if (length == 0 || length >= sizeof modulePath) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    char commandLine[MAX_PATH + 256];
    int written = snprintf(commandLine, sizeof commandLine, "\"%s\" %s", modulePath, arguments);
    if (written < 0 || (size_t)written >= sizeof commandLine) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    /* The inheritable copies exist only while no other process start of
     * ours can run: the overload commands inherit every inheritable handle. */
    Win32LockProcessStarts();
    HANDLE inherit[3] = {
        InheritableCopy(GetCurrentProcess(), SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION),
        InheritableCopy((HANDLE)leaveEvent, SYNCHRONIZE), InheritableCopy((HANDLE)ledgerFile, 0)};
    PROCESS_INFORMATION created;
    int started = inherit[0] && inherit[1] && inherit[2] &&
                  StartWithHandleList(modulePath, commandLine, inherit, &created);
    DWORD error = GetLastError();
    for (HANDLE copy : inherit)
        if (copy)
            CloseHandle(copy);
    Win32UnlockProcessStarts();
    if (!started) {
        SetLastError(error);
        return 0;
    }
    CloseHandle(created.hThread);
    *process = (OsHandle)created.hProcess;
    *processId = created.dwProcessId;
    return 1;
}

int OsTakeHandedOver(OsHandle *starter, OsHandle *leaveEvent, OsHandle *ledgerFile)
{
    static bool taken;
    /* The startup record, not GetStdHandle: Wine 8 gives a process started
     * without a console no standard handles, but keeps the record's. */
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    GetStartupInfoA(&startup);
    HANDLE in = startup.hStdInput, out = startup.hStdOutput, error = startup.hStdError;
    if (taken || !(startup.dwFlags & STARTF_USESTDHANDLES) || in == NULL ||
        in == INVALID_HANDLE_VALUE || out == NULL || out == INVALID_HANDLE_VALUE ||
        error == NULL || error == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    /* Only a process handle can be a starter: a console or a file given
     * as standard input is not one. */
    if (GetProcessId(in) == 0)
        return 0;
    taken = true;
    *starter = (OsHandle)in;
    *leaveEvent = (OsHandle)out;
    *ledgerFile = (OsHandle)error;
    return 1;
}

uint32_t OsGetProcessIdOfHandle(OsHandle process) { return GetProcessId((HANDLE)process); }

uint64_t OsGetTickCount64(void) { return GetTickCount64(); }

OsHandle OsOpenProcessToWait(uint32_t processId)
{
    return (OsHandle)OpenProcess(SYNCHRONIZE, FALSE, processId);
}

int OsProcessHasEnded(OsHandle process)
{
    switch (WaitForSingleObject(process, 0)) {
    case WAIT_OBJECT_0:
        return 1;
    case WAIT_TIMEOUT:
        return 0;
    default:
        return -1;
    }
}

int OsSetServiceRestartOnFailure(OsScHandle service, uint32_t restartCount,
                                 uint32_t restartDelayMs, uint32_t resetSeconds)
{
    SC_ACTION actions[8];
    if (restartCount == 0 || restartCount > sizeof actions / sizeof actions[0]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (uint32_t i = 0; i < restartCount; i++) {
        actions[i].Type = SC_ACTION_RESTART;
        actions[i].Delay = restartDelayMs;
    }
    SERVICE_FAILURE_ACTIONSA failure = {};
    failure.dwResetPeriod = resetSeconds;
    failure.lpRebootMsg = NULL;
    failure.lpCommand = NULL;
    failure.cActions = restartCount;
    failure.lpsaActions = actions;
    return ChangeServiceConfig2A((SC_HANDLE)service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) != 0;
}
