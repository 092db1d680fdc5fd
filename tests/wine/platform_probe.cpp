/* The Win32 backend under Wine, through the seam the service uses: another
 * process's CPU time (Wine's GetProcessTimes needs the backend's fallback),
 * its threads in a snapshot, suspend and resume, priorities, the token's
 * account, the registry's size rules and the system's error texts. It
 * starts spinner.exe (next to it) with one spinning and one idle thread
 * for five seconds.
 * Exits 0 when every check holds. */
#include "platform/platform.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

// Check prints each verdict and counts the misses in Failures, which main turns into the exit
// status. The checks that need no other process run first. main then starts spinner.exe, finds its
// busy thread by comparing CPU times across a one-second sleep, and uses that thread's handle for
// the priority, suspend and resume checks. A failed check normally lets the run go on; main
// returns 1 early only where the later steps would have no process, function or thread to work
// with. The later steps have to finish within the spinner's five-second life.
static int Failures;

// A negative figure means that there is none to print, so a thread count of -1 from a failed
// snapshot shows up as a bare FAILED line.
static void Check(bool condition, const char *what, long long figure = -1)
{
    if (figure >= 0)
        printf("%s: %s (%lld)\n", condition ? "ok" : "FAILED", what, figure);
    else
        printf("%s: %s\n", condition ? "ok" : "FAILED", what);
    if (!condition) Failures++;
}

// The times are in units of 100 ns, so 10,000,000 units come out as 1000 ms. A failed read gives
// 0, which looks the same as a process that has used no time.
static uint64_t ProcessCpuMs(OsHandle process)
{
    uint64_t creation, exit, kernel, user;
    if (!OsGetProcessTimes(process, &creation, &exit, &kernel, &user)) return 0;
    return (kernel + user) / 10000;
}

static uint64_t ThreadCpuMs(OsHandle thread)
{
    uint64_t creation, exit, kernel, user;
    if (!OsGetThreadTimes(thread, &creation, &exit, &kernel, &user)) return 0;
    return (kernel + user) / 10000;
}

/* Spinner's threads in snapshot order; the first of them is its main thread. */
static int ThreadsOf(uint32_t processId, uint32_t *ids, int capacity)
{
    // A thread snapshot covers the whole system whatever process id is passed, hence the owner
    // test in the loop.
    OsHandle snapshot = OsCreateToolhelp32Snapshot(OS_TH32CS_SNAPTHREAD, 0);
    if (snapshot == OS_INVALID_HANDLE) return -1;
    int count = 0;
    OsThreadEntry32 entry;
    // Ids beyond the capacity are dropped. main passes room for 8 while expecting 3, so that
    // surplus threads still show in the count.
    for (int more = OsThread32First(snapshot, &entry); more; more = OsThread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == processId && count < capacity) ids[count++] = entry.th32ThreadID;
    OsCloseHandle(snapshot);
    return count;
}

// Writes *found only on a match, so the caller may read it only after a true result.
static bool FindProcess(uint32_t processId, OsProcessEntry *found)
{
    OsHandle snapshot = OsCreateToolhelp32Snapshot(OS_TH32CS_SNAPPROCESS, 0);
    if (snapshot == OS_INVALID_HANDLE) return false;
    bool seen = false;
    OsProcessEntry entry;
    for (int more = OsProcess32First(snapshot, &entry); more && !seen;
         more = OsProcess32Next(snapshot, &entry))
        if (entry.th32ProcessID == processId) *found = entry, seen = true;
    OsCloseHandle(snapshot);
    return seen;
}

static void CheckRegistryRules(void)
{
    const char *path = "SOFTWARE\\LarkspirePlatformProbe";
    OsKey key;
    Check(OsRegCreateKeyEx(path, OS_KEY_ALL_ACCESS, &key) == 0, "a registry key is created");
    // The size of 5 leaves out the terminating NUL, so exactly five bytes are stored. That makes
    // the size of 4 below one byte short, and it is why the data is compared with memcmp.
    OsRegSetValueEx(key, "Five", OS_REG_SZ, "12345", 5);
    char buffer[8];
    // The fill makes a partial copy visible: had the failing query written anything at the start,
    // buffer[0] would be '1'.
    memset(buffer, 'x', sizeof buffer);
    uint32_t size = 4;
    Check(OsRegQueryValueEx(key, "Five", NULL, buffer, &size) == OS_ERROR_MORE_DATA &&
              buffer[0] == 'x',
          "data larger than the buffer gives ERROR_MORE_DATA and leaves the buffer alone");
    uint32_t type = 0;
    // The size is both input and output, so it is set again after the failed query.
    size = sizeof buffer;
    Check(OsRegQueryValueEx(key, "Five", &type, buffer, &size) == 0 && type == OS_REG_SZ &&
              memcmp(buffer, "12345", 5) == 0,
          "the data comes back with its type");
    uint32_t number = 20;
    OsRegSetValueEx(key, "Number", OS_REG_DWORD, &number, sizeof number);
    char name[64];
    uint32_t nameLength = sizeof name;
    Check(OsRegEnumValueName(key, 0, name, &nameLength) == 0 && strcmp(name, "Five") == 0 &&
              nameLength == 4,
          "value names enumerate with their length");
    nameLength = sizeof name;
    // The key holds two values, at indexes 0 and 1, so index 2 is the first one past the end.
    Check(OsRegEnumValueName(key, 2, name, &nameLength) == OS_ERROR_NO_MORE_ITEMS,
          "enumeration ends with ERROR_NO_MORE_ITEMS");
    OsRegCloseKey(key);
    OsKey missing;
    Check(OsRegOpenKeyEx("SOFTWARE\\LarkspirePlatformProbe\\Missing", OS_KEY_READ, &missing) ==
              OS_ERROR_FILE_NOT_FOUND,
          "a missing key gives ERROR_FILE_NOT_FOUND");
}

static void CheckErrorTexts(void)
{
    char *text = NULL;
    uint32_t length = OsFormatMessage(OS_ERROR_SERVICE_EXISTS, &text);
    Check(length > 2 && text != NULL && text[length - 2] == '\r' && text[length - 1] == '\n',
          "a system text ends in CRLF", length);
    // The precision cuts off the trailing CRLF; a text of two characters or fewer prints as empty.
    if (text != NULL) printf("   1073: %.*s\n", (int)(length > 2 ? length - 2 : 0), text);
    OsLocalFree(text);
    char *none = NULL;
    Check(OsFormatMessage(0x2FFFFFFF, &none) == 0 && none == NULL,
          "an unknown code has no text and leaves the pointer alone");
}

static void CheckOwnToken(void)
{
    OsHandle token;
    Check(OsOpenProcessToken(OsGetCurrentProcess(), OS_TOKEN_QUERY | OS_TOKEN_ADJUST_PRIVILEGES,
                             &token),
          "the process's own token opens");
    OsLuid luid;
    Check(OsLookupPrivilegeValue("SeDebugPrivilege", &luid), "SeDebugPrivilege is looked up");
    // Adjusting privileges can succeed as a call without granting the privilege, and tells so only
    // through the last error. Setting a nonzero value first proves that the 0 read afterwards came
    // from the call.
    OsSetLastError(1234);
    OsAdjustTokenPrivilege(token, &luid, OS_SE_PRIVILEGE_ENABLED);
    Check(OsGetLastError() == 0, "the debug privilege is enabled");
    OsCloseHandle(token);
}

static void CheckAccount(OsHandle process)
{
    OsHandle token;
    if (!OsOpenProcessToken(process, OS_TOKEN_QUERY, &token)) {
        Check(false, "another process's token opens");
        return;
    }
    unsigned char tokenUser[256];
    uint32_t returned = 0;
    bool read = OsGetTokenUser(token, tokenUser, sizeof tokenUser, &returned);
    Check(read && returned > 0 && returned <= 64, "the token user is read and fits 64 bytes", returned);
    char name[64], domain[64];
    uint32_t nameCount = sizeof name, domainCount = sizeof domain;
    bool found = OsLookupAccountSid(OsTokenUserSid(tokenUser), name, &nameCount, domain,
                                    &domainCount);
    Check(found && name[0] != '\0', "the account is looked up");
    if (found) printf("   account: %s\\%s (counts out %u, %u)\n", domain, name, nameCount, domainCount);
    // One character has room only for the terminator, so any account name is too long for it.
    uint32_t smallCount = 1, domainCount2 = sizeof domain;
    Check(!OsLookupAccountSid(OsTokenUserSid(tokenUser), name, &smallCount, domain, &domainCount2) &&
              OsGetLastError() == OS_ERROR_INSUFFICIENT_BUFFER && smallCount > 1,
          "a name buffer too small gives ERROR_INSUFFICIENT_BUFFER and the size needed");
    OsCloseHandle(token);
}

int main(void)
{
    setvbuf(stdout, NULL, _IONBF, 0);
    CheckRegistryRules();
    CheckErrorTexts();
    CheckOwnToken();
    Check((OsGetVersion() & 0xFF) >= 5, "the reported major version is 5 or more", OsGetVersion() & 0xFF);
    uint32_t processors = OsGetProcessorCount();
    Check(processors >= 1, "the processor count", processors);
    /* Wine 8 has the all-groups call, and its count stops at 64. */
    uint32_t allGroups = OsGetAllGroupsProcessorCount();
    Check(allGroups == (processors < 64 ? processors : 64u), "the all-groups processor count",
          allGroups);

    char spinnerPath[600];
    uint32_t length = OsGetModuleFileName(spinnerPath, sizeof spinnerPath);
    char *slash = strrchr(spinnerPath, '\\');
    if (length == 0 || slash == NULL) return 1;
    strcpy(slash + 1, "spinner.exe");
    char commandLine[700];
    snprintf(commandLine, sizeof commandLine, "\"%s\" 1 100 5 1", spinnerPath);
    OsStartupInfo startup = {OS_STARTF_USESHOWWINDOW, OS_SW_HIDE};
    OsProcessInformation child;
    if (!OsCreateProcess(NULL, commandLine, 0, 0, NULL, &startup, &child)) {
        Check(false, "spinner.exe starts");
        return 1;
    }
    OsSleep(500);
    char imagePath[600] = "", systemFolder[600] = "", windowsFolder[600] = "";
    Check(OsQueryProcessImagePath(child.dwProcessId, imagePath, sizeof imagePath) &&
              strcmp(imagePath, spinnerPath) == 0,
          "QueryFullProcessImageName gives the spinner's full path");
    printf("   image path: %s\n", imagePath);
    Check(!OsQueryProcessImagePath(child.dwProcessId, imagePath, 4),
          "a path that does not fit is refused");
    Check(OsGetSystemFolder(OS_FOLDER_SYSTEM, systemFolder, sizeof systemFolder) &&
              OsGetSystemFolder(OS_FOLDER_WINDOWS, windowsFolder, sizeof windowsFolder) &&
              strncasecmp(systemFolder, windowsFolder, strlen(windowsFolder)) == 0 &&
              strcasecmp(systemFolder + strlen(windowsFolder), "\\system32") == 0,
          "System32 lies in the Windows folder, without a trailing backslash");
    printf("   folders: %s, %s\n", windowsFolder, systemFolder);

    OsProcessEntry entry;
    Check(FindProcess(child.dwProcessId, &entry) && strcmp(entry.szExeFile, "spinner.exe") == 0 &&
              entry.cntThreads == 3,
          "the process snapshot lists spinner.exe with its three threads");
    uint32_t threadIds[8];
    int threadCount = ThreadsOf(child.dwProcessId, threadIds, 8);
    Check(threadCount == 3 && threadIds[0] == child.dwThreadId,
          "the thread snapshot lists its threads, the main thread first", threadCount);

    /* OpenThread is resolved at run time, as the monitor does it. */
    OsModule kernel32 = OsLoadLibrary("kernel32.dll");
    OsOpenThreadFunction openThread = (OsOpenThreadFunction)OsGetProcAddress(kernel32, "OpenThread");
    Check(openThread != NULL, "OpenThread resolves in kernel32.dll");
    if (openThread == NULL || threadCount != 3) return 1;

    /* The spinning thread is the one whose CPU time grows. */
    OsHandle threads[3];
    for (int i = 0; i < 3; i++)
        threads[i] = openThread(OS_THREAD_QUERY_INFORMATION | OS_THREAD_SUSPEND_RESUME, 0, threadIds[i]);
    OsHandle process = OsOpenProcess(OS_PROCESS_QUERY_INFORMATION, 0, child.dwProcessId);
    Check(process != NULL, "the spinner opens for querying");

    uint64_t threadBefore[3];
    for (int i = 0; i < 3; i++) threadBefore[i] = ThreadCpuMs(threads[i]);
    uint64_t processBefore = ProcessCpuMs(process);
    uint64_t ownBefore = ProcessCpuMs(OsGetCurrentProcess());
    uint64_t idleBefore = 0, kernelBefore = 0, userBefore = 0;
    bool systemTimesRead = OsGetSystemTimes(&idleBefore, &kernelBefore, &userBefore) == 1;
    uint32_t tickBefore = OsGetTickCount();
    OsSleep(1000);
    uint64_t idleAfter = 0, kernelAfter = 0, userAfter = 0;
    systemTimesRead = OsGetSystemTimes(&idleAfter, &kernelAfter, &userAfter) == 1 && systemTimesRead;
    uint64_t processAfter = ProcessCpuMs(process);
    uint64_t ownAfter = ProcessCpuMs(OsGetCurrentProcess());
    uint32_t elapsedMs = OsGetTickCount() - tickBefore;
    int spinning = -1;
    for (int i = 0; i < 3; i++)
        if (ThreadCpuMs(threads[i]) - threadBefore[i] > elapsedMs / 2) spinning = i;
    Check(spinning > 0, "a thread other than the main thread spins");

    long long processDeltaMs = (long long)(processAfter - processBefore);
    Check(processDeltaMs > (long long)elapsedMs * 8 / 10 && processDeltaMs < (long long)elapsedMs * 12 / 10,
          "a process spinning one core gains about its elapsed time in CPU time (ms)", processDeltaMs);
    Check(ownAfter - ownBefore < 200, "this idle process gains almost none (ms)",
          (long long)(ownAfter - ownBefore));
    /* The machine's times: every processor's second, kernel counting idle;
     * the spinner alone makes a processor's worth of it busy, whatever else
     * runs on the host's processors then. */
    uint64_t wholeMs = (kernelAfter + userAfter - kernelBefore - userBefore) / 10000;
    uint64_t busyMs = wholeMs - (idleAfter - idleBefore) / 10000;
    Check(systemTimesRead && kernelAfter >= idleAfter, "the machine's times read, kernel time counting idle");
    Check(wholeMs > (uint64_t)elapsedMs * OsGetProcessorCount() * 8 / 10 &&
              wholeMs < (uint64_t)elapsedMs * OsGetProcessorCount() * 12 / 10,
          "the machine's times grow by every processor's elapsed time (ms)", (long long)wholeMs);
    Check(busyMs > (uint64_t)elapsedMs * 8 / 10, "the spinner's processor is busy in them (ms)",
          (long long)busyMs);

    if (spinning >= 0) {
        OsHandle target = threads[spinning];
        Check(OsGetThreadPriority(target) == OS_THREAD_PRIORITY_NORMAL,
              "the spinning thread's priority is normal");
        Check(OsSuspendThread(target) == 0, "the first suspension returns 0");
        Check(OsSuspendThread(target) == 1, "the second suspension returns 1");
        OsSleep(100);
        uint64_t suspendedBefore = ThreadCpuMs(target);
        OsSleep(500);
        uint64_t suspendedGain = ThreadCpuMs(target) - suspendedBefore;
        Check(suspendedGain < 20, "a suspended thread gains no CPU time (ms)", (long long)suspendedGain);
        Check(OsResumeThread(target) == 2 && OsResumeThread(target) == 1,
              "resuming returns the previous counts 2 and 1");
        uint64_t resumedBefore = ThreadCpuMs(target);
        OsSleep(500);
        Check(ThreadCpuMs(target) - resumedBefore > 300, "the resumed thread spins again (ms)",
              (long long)(ThreadCpuMs(target) - resumedBefore));
    }
    Check(OsSuspendThread(OS_INVALID_HANDLE) == 0xFFFFFFFFu && OsGetLastError() == OS_ERROR_INVALID_HANDLE,
          "suspending an invalid handle fails with ERROR_INVALID_HANDLE");

    CheckAccount(process);

    for (int i = 0; i < 3; i++) OsCloseHandle(threads[i]);
    OsCloseHandle(process);
    OsFreeLibrary(kernel32);

    /* The spinner ends by itself five seconds after its start. */
    OsHandle childProcess = child.hProcess;
    Check(OsWaitForMultipleObjects(1, &childProcess, 0, 0) == OS_WAIT_TIMEOUT,
          "a wait on the running spinner times out");
    Check(OsWaitForMultipleObjects(1, &childProcess, 0, 10000) == OS_WAIT_OBJECT_0,
          "a wait on the spinner ends when it exits");
    OsCloseHandle(child.hThread);
    OsCloseHandle(childProcess);

    printf("%s\n", Failures == 0 ? "platform_probe: all checks passed" : "platform_probe: FAILED");
    return Failures == 0 ? 0 : 1;
}
