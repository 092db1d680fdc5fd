/* Looks at other processes' threads from inside the session, for the
 * throttling tests and the benchmark:
 *
 *   thread_probe count [-v]
 *       prints "processes=P threads=T", what a Tool Help snapshot lists;
 *       with -v also a line "process=NAME threads=N" for each process.
 *   thread_probe suspend-counts TID[,TID...] SAMPLES INTERVALMS
 *       samples each thread's suspend count SAMPLES times, INTERVALMS apart,
 *       and prints per thread "tid=T samples=N suspended=S max=M", S being
 *       the samples in which someone else held the thread suspended.
 *   thread_probe cpu-trace TID[,TID...] INTERVALMS SAMPLES
 *       prints "ms=T cpu_ms=C[,C...]" every INTERVALMS, SAMPLES times: the
 *       time since the first line and each thread's kernel plus user time,
 *       read together, so that a reader can compute the threads' loads over
 *       any span; stops early when a thread's times cannot be read any more.
 *   thread_probe cpu-sum TID[,TID...] INTERVALMS SAMPLES
 *       the same with one "cpu_ms=C", the threads' times summed.
 *   thread_probe stop SERVICE TID[,TID...] WINDOWMS
 *       sends the stop control to SERVICE and samples the threads' suspend
 *       counts as fast as it can for WINDOWMS; prints "released_ms=R
 *       stopped_ms=S samples=N last_suspended_ms=L" in milliseconds after
 *       the control was sent: R is the first sample from which on every
 *       thread ran (0 when none was held after the control), S when the
 *       service first reported STOPPED (-1: not within the window).
 *
 *   thread_probe suspend TID | resume TID
 *       one SuspendThread or ResumeThread on the thread, as another program
 *       would; prints "previous=N", the count before the call.
 *   thread_probe free-after TID[,TID...] WINDOWMS
 *       samples the threads' suspend counts every millisecond until none of
 *       them is held; prints "free_epoch_ms=E" (Unix time in milliseconds of
 *       the first such sample, comparable with `date +%s%3N`), or
 *       "free_epoch_ms=-1 held=TID,..." when some are still held after WINDOWMS.
 *   thread_probe failure-actions SERVICE
 *       prints what QueryServiceConfig2W(SERVICE_CONFIG_FAILURE_ACTIONS)
 *       returns: "reset_s=R actions=N", then "action=TYPE delay_ms=D" for
 *       each (TYPE 0 none, 1 restart, 2 reboot, 3 command).
 *   thread_probe figures IMAGE
 *       one line per process of that image name: "pid=P parent=Q
 *       child=0|1 threads=T handles=H working_set_kb=W", child=1 when its
 *       parent has the same image (the warden is the service's child).
 *       Handles are counted in the system's handle table, since
 *       GetProcessHandleCount on another process answers 0 under Wine.
 *   thread_probe held IMAGE[,IMAGE...]
 *       prints "held=N" and then "image=NAME pid=P tid=T count=C" for
 *       every thread of those images' processes that someone holds
 *       suspended (N 0: nothing is).
 *
 * A suspend count is read as SuspendThread's result (the count before our
 * own suspension) followed at once by ResumeThread, which leaves the thread
 * as it was. Exit status 0, 1 when a thread cannot be opened or the service
 * cannot be controlled, 2 for bad arguments. */
#include <windows.h>

#include <psapi.h>
#include <string>

#include <tlhelp32.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_THREADS 64
#define SUSPEND_FAILED ((DWORD)-1)

static HANDLE Threads[MAX_THREADS];
static DWORD ThreadIds[MAX_THREADS];
static int ThreadCount;

static bool OpenThreads(const char *list, DWORD access = THREAD_SUSPEND_RESUME)
{
    char copy[1024];
    snprintf(copy, sizeof copy, "%s", list);
    for (char *item = strtok(copy, ","); item != NULL; item = strtok(NULL, ",")) {
        if (ThreadCount == MAX_THREADS) return false;
        DWORD id = strtoul(item, NULL, 10);
        HANDLE thread = OpenThread(access, FALSE, id);
        if (thread == NULL) {
            fprintf(stderr, "thread_probe: cannot open thread %lu (%lu)\n", id, GetLastError());
            return false;
        }
        ThreadIds[ThreadCount] = id;
        Threads[ThreadCount++] = thread;
    }
    return ThreadCount > 0;
}

/* The count others hold, or SUSPEND_FAILED. */
static DWORD HeldCount(HANDLE thread)
{
    DWORD previous = SuspendThread(thread);
    if (previous != SUSPEND_FAILED) ResumeThread(thread);
    return previous;
}

static int Count(bool verbose)
{
    int processes = 0, threads = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 1;
    PROCESSENTRY32 process;
    process.dwSize = sizeof process;
    /* Every name, however many processes run (the scan benchmarks start a thousand). */
    std::string names;
    for (BOOL more = Process32First(snapshot, &process); more; more = Process32Next(snapshot, &process)) {
        processes++;
        if (verbose) {
            char line[320];
            snprintf(line, sizeof line, "process=%s threads=%lu\n", process.szExeFile,
                     process.cntThreads);
            names += line;
        }
    }
    THREADENTRY32 thread;
    thread.dwSize = sizeof thread;
    for (BOOL more = Thread32First(snapshot, &thread); more; more = Thread32Next(snapshot, &thread))
        threads++;
    CloseHandle(snapshot);
    printf("processes=%d threads=%d\n%s", processes, threads, names.c_str());
    return 0;
}

static int SuspendCounts(int samples, int intervalMs)
{
    int suspended[MAX_THREADS] = {0};
    DWORD highest[MAX_THREADS] = {0};
    for (int sample = 0; sample < samples; sample++) {
        if (sample > 0) Sleep(intervalMs);
        for (int i = 0; i < ThreadCount; i++) {
            DWORD held = HeldCount(Threads[i]);
            if (held == SUSPEND_FAILED) {
                fprintf(stderr, "thread_probe: thread %lu cannot be suspended\n", ThreadIds[i]);
                return 1;
            }
            if (held > 0) suspended[i]++;
            if (held > highest[i]) highest[i] = held;
        }
    }
    for (int i = 0; i < ThreadCount; i++)
        printf("tid=%lu samples=%d suspended=%d max=%lu\n", ThreadIds[i], samples, suspended[i],
               highest[i]);
    return 0;
}

static double ElapsedMs(const LARGE_INTEGER &start)
{
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return (double)(now.QuadPart - start.QuadPart) * 1000.0 / frequency.QuadPart;
}

static int CpuTrace(const char *threadList, int intervalMs, int samples, bool summed)
{
    HANDLE threads[MAX_THREADS];
    int count = 0;
    char copy[1024];
    snprintf(copy, sizeof copy, "%s", threadList);
    for (char *item = strtok(copy, ","); item != NULL; item = strtok(NULL, ",")) {
        if (count == MAX_THREADS) return 1;
        DWORD id = strtoul(item, NULL, 10);
        threads[count] = OpenThread(THREAD_QUERY_INFORMATION, FALSE, id);
        if (threads[count++] == NULL) {
            fprintf(stderr, "thread_probe: cannot open thread %lu (%lu)\n", id, GetLastError());
            return 1;
        }
    }
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    for (int sample = 0; sample < samples; sample++) {
        /* Paced by the clock, not by the sleeps, so that late wake-ups do not add up. */
        double dueMs = (double)sample * intervalMs, nowMs;
        while ((nowMs = ElapsedMs(start)) < dueMs) Sleep((DWORD)(dueMs - nowMs) + 1);
        /* Every thread's times at one instant, and that instant between them. */
        unsigned long long cpuMs[MAX_THREADS];
        double beforeMs = ElapsedMs(start);
        for (int i = 0; i < count; i++) {
            FILETIME created, exited, kernel, user;
            if (!GetThreadTimes(threads[i], &created, &exited, &kernel, &user)) return 0;
            ULARGE_INTEGER k, u;
            k.LowPart = kernel.dwLowDateTime, k.HighPart = kernel.dwHighDateTime;
            u.LowPart = user.dwLowDateTime, u.HighPart = user.dwHighDateTime;
            cpuMs[i] = (k.QuadPart + u.QuadPart) / 10000;
        }
        printf("ms=%.1f cpu_ms=", (beforeMs + ElapsedMs(start)) / 2);
        unsigned long long sumMs = 0;
        for (int i = 0; i < count; i++) {
            if (!summed) printf("%s%llu", i ? "," : "", cpuMs[i]);
            sumMs += cpuMs[i];
        }
        if (summed) printf("%llu", sumMs);
        printf("\n");
        fflush(stdout);
    }
    return 0;
}

struct StopRequest {
    SC_HANDLE service;
    LARGE_INTEGER start;
    DWORD windowMs;
    BOOL sent;
    DWORD error;
    volatile double stoppedMs;
};

/* On a thread of its own: the control returns only when the service's
 * handler has. Wine ends it with ERROR_BROKEN_PIPE when the service process
 * exits right after its last report. */
static DWORD WINAPI SendStop(void *argument)
{
    StopRequest *request = (StopRequest *)argument;
    SERVICE_STATUS status;
    request->sent = ControlService(request->service, SERVICE_CONTROL_STOP, &status);
    request->error = request->sent ? 0 : GetLastError();
    return 0;
}

/* Also on a thread of its own: while a control is in progress a status
 * query can block until it completes. */
static DWORD WINAPI WatchStatus(void *argument)
{
    StopRequest *request = (StopRequest *)argument;
    while (ElapsedMs(request->start) < request->windowMs) {
        SERVICE_STATUS status;
        BOOL queried = QueryServiceStatus(request->service, &status);
        if (queried && status.dwCurrentState == SERVICE_STOPPED) {
            request->stoppedMs = ElapsedMs(request->start);
            return 0;
        }
        Sleep(10);
    }
    return 0;
}

static int Stop(const char *serviceName, DWORD windowMs)
{
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    if (manager == NULL) return 1;
    StopRequest request;
    memset(&request, 0, sizeof request);
    request.service = OpenServiceA(manager, serviceName, SERVICE_STOP | SERVICE_QUERY_STATUS);
    request.windowMs = windowMs;
    request.stoppedMs = -1;
    if (request.service == NULL) {
        fprintf(stderr, "thread_probe: cannot open service %s (%lu)\n", serviceName, GetLastError());
        return 1;
    }

    QueryPerformanceCounter(&request.start);
    HANDLE sender = CreateThread(NULL, 0, SendStop, &request, 0, NULL);
    HANDLE watcher = CreateThread(NULL, 0, WatchStatus, &request, 0, NULL);
    if (sender == NULL || watcher == NULL) return 1;

    long samples = 0;
    double lastSuspendedMs = -1, releasedMs = 0, elapsedMs;
    while ((elapsedMs = ElapsedMs(request.start)) < windowMs) {
        bool anyHeld = false;
        for (int i = 0; i < ThreadCount; i++) {
            DWORD held = HeldCount(Threads[i]);
            if (held != SUSPEND_FAILED && held > 0) anyHeld = true;
        }
        samples++;
        if (anyHeld) {
            lastSuspendedMs = elapsedMs;
            releasedMs = -1;
        } else if (releasedMs < 0) {
            releasedMs = elapsedMs;
        }
        Sleep(1);
    }
    WaitForSingleObject(watcher, 10000);
    WaitForSingleObject(sender, 10000);
    bool controlled = request.sent || request.error == ERROR_BROKEN_PIPE;
    if (!controlled) fprintf(stderr, "thread_probe: stop control failed (%lu)\n", request.error);
    printf("released_ms=%.1f stopped_ms=%.1f samples=%ld last_suspended_ms=%.1f\n", releasedMs,
           request.stoppedMs, samples, lastSuspendedMs);
    return controlled ? 0 : 1;
}

static int SuspendOrResume(const char *threadId, bool suspend)
{
    DWORD id = strtoul(threadId, NULL, 10);
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, id);
    if (thread == NULL) {
        fprintf(stderr, "thread_probe: cannot open thread %lu (%lu)\n", id, GetLastError());
        return 1;
    }
    DWORD previous = suspend ? SuspendThread(thread) : ResumeThread(thread);
    CloseHandle(thread);
    if (previous == SUSPEND_FAILED) return 1;
    printf("previous=%lu\n", previous);
    return 0;
}

static long long EpochMs(void)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER value;
    value.LowPart = now.dwLowDateTime, value.HighPart = now.dwHighDateTime;
    return (long long)((value.QuadPart - 116444736000000000ULL) / 10000);
}

static int FreeAfter(DWORD windowMs)
{
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    char held[1024];
    do {
        held[0] = 0;
        size_t used = 0;
        for (int i = 0; i < ThreadCount; i++) {
            DWORD count = HeldCount(Threads[i]);
            if (count != 0 && used < sizeof held)
                used += snprintf(held + used, sizeof held - used, "%s%lu", used ? "," : "", ThreadIds[i]);
        }
        if (used == 0) {
            printf("free_epoch_ms=%lld\n", EpochMs());
            return 0;
        }
        Sleep(1);
    } while (ElapsedMs(start) < windowMs);
    printf("free_epoch_ms=-1 held=%s\n", held);
    return 0;
}

static int FailureActions(const char *serviceName)
{
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    if (manager == NULL) return 1;
    SC_HANDLE service = OpenServiceA(manager, serviceName, SERVICE_QUERY_CONFIG);
    if (service == NULL) {
        fprintf(stderr, "thread_probe: cannot open service %s (%lu)\n", serviceName, GetLastError());
        return 1;
    }
    static BYTE buffer[8192];
    DWORD needed = 0;
    /* The wide form: Wine 8 answers this level only there. */
    if (!QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer, sizeof buffer, &needed)) {
        fprintf(stderr, "thread_probe: QueryServiceConfig2W failed (%lu)\n", GetLastError());
        return 1;
    }
    SERVICE_FAILURE_ACTIONSW *actions = (SERVICE_FAILURE_ACTIONSW *)buffer;
    printf("reset_s=%lu actions=%lu\n", actions->dwResetPeriod, actions->cActions);
    for (DWORD i = 0; i < actions->cActions; i++)
        printf("action=%d delay_ms=%lu\n", (int)actions->lpsaActions[i].Type,
               actions->lpsaActions[i].Delay);
    return 0;
}

/* The system handle table's entries as Windows lays them out
 * (SystemHandleInformation, class 16). */
struct HandleEntry {
    ULONG processId;
    BYTE objectType;
    BYTE flags;
    USHORT handle;
    void *object;
    ACCESS_MASK access;
};
struct HandleTable {
    ULONG count;
    HandleEntry entries[1];
};
typedef LONG(WINAPI *QuerySystemInformation)(ULONG, void *, ULONG, ULONG *);
#define SYSTEM_HANDLE_INFORMATION 16
#define STATUS_INFO_LENGTH_MISMATCH ((LONG)0xC0000004)

/* The handle table, grown until it fits; NULL when it cannot be read. */
static HandleTable *ReadHandleTable(void)
{
    QuerySystemInformation query = (QuerySystemInformation)(void *)GetProcAddress(
        GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation");
    if (query == NULL) return NULL;
    for (ULONG bytes = 1 << 20; bytes <= (1u << 28); bytes *= 2) {
        HandleTable *table = (HandleTable *)malloc(bytes);
        if (table == NULL) return NULL;
        ULONG needed = 0;
        LONG status = query(SYSTEM_HANDLE_INFORMATION, table, bytes, &needed);
        if (status == 0) return table;
        free(table);
        if (status != STATUS_INFO_LENGTH_MISMATCH) return NULL;
    }
    return NULL;
}

static int Figures(const char *image)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 1;
    HandleTable *table = ReadHandleTable();
    if (table == NULL) fprintf(stderr, "thread_probe: the handle table cannot be read\n");
    static PROCESSENTRY32 processes[4096];
    int count = 0;
    processes[0].dwSize = sizeof processes[0];
    for (BOOL more = Process32First(snapshot, &processes[0]); more && count < 4095;) {
        if (_stricmp(processes[count].szExeFile, image) == 0) count++;
        processes[count].dwSize = sizeof processes[count];
        more = Process32Next(snapshot, &processes[count]);
    }
    CloseHandle(snapshot);
    for (int i = 0; i < count; i++) {
        bool child = false;
        for (int j = 0; j < count; j++)
            if (processes[j].th32ProcessID == processes[i].th32ParentProcessID) child = true;
        long handles = -1;
        if (table != NULL) {
            handles = 0;
            for (ULONG k = 0; k < table->count; k++)
                if (table->entries[k].processId == processes[i].th32ProcessID) handles++;
        }
        long long workingSetKb = -1;
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                                     processes[i].th32ProcessID);
        PROCESS_MEMORY_COUNTERS memory;
        memory.cb = sizeof memory;
        if (process != NULL && GetProcessMemoryInfo(process, &memory, sizeof memory))
            workingSetKb = (long long)(memory.WorkingSetSize / 1024);
        if (process != NULL) CloseHandle(process);
        printf("pid=%lu parent=%lu child=%d threads=%lu handles=%ld working_set_kb=%lld\n",
               processes[i].th32ProcessID, processes[i].th32ParentProcessID, child ? 1 : 0,
               processes[i].cntThreads, handles, workingSetKb);
    }
    free(table);
    return 0;
}

static bool ImageListed(const char *list, const char *image)
{
    char copy[1024];
    snprintf(copy, sizeof copy, "%s", list);
    for (char *item = strtok(copy, ","); item != NULL; item = strtok(NULL, ","))
        if (_stricmp(item, image) == 0) return true;
    return false;
}

static int Held(const char *images)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 1;
    static DWORD pids[4096];
    static char names[4096][MAX_PATH];
    int count = 0;
    PROCESSENTRY32 process;
    process.dwSize = sizeof process;
    for (BOOL more = Process32First(snapshot, &process); more && count < 4096;
         more = Process32Next(snapshot, &process)) {
        if (!ImageListed(images, process.szExeFile)) continue;
        pids[count] = process.th32ProcessID;
        snprintf(names[count++], MAX_PATH, "%s", process.szExeFile);
    }
    static char lines[65536];
    size_t used = 0;
    int held = 0;
    THREADENTRY32 thread;
    thread.dwSize = sizeof thread;
    for (BOOL more = Thread32First(snapshot, &thread); more; more = Thread32Next(snapshot, &thread)) {
        int owner = -1;
        for (int i = 0; i < count; i++)
            if (pids[i] == thread.th32OwnerProcessID) owner = i;
        if (owner < 0) continue;
        HANDLE handle = OpenThread(THREAD_SUSPEND_RESUME, FALSE, thread.th32ThreadID);
        if (handle == NULL) continue; /* ended since the snapshot */
        DWORD suspended = HeldCount(handle);
        CloseHandle(handle);
        if (suspended == SUSPEND_FAILED || suspended == 0) continue;
        held++;
        if (used < sizeof lines)
            used += snprintf(lines + used, sizeof lines - used, "image=%s pid=%lu tid=%lu count=%lu\n",
                             names[owner], pids[owner], thread.th32ThreadID, suspended);
    }
    CloseHandle(snapshot);
    printf("held=%d\n%s", held, lines);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && (strcmp(argv[1], "suspend") == 0 || strcmp(argv[1], "resume") == 0))
        return SuspendOrResume(argv[2], strcmp(argv[1], "suspend") == 0);
    if (argc == 4 && strcmp(argv[1], "free-after") == 0) {
        if (!OpenThreads(argv[2])) return 1;
        return FreeAfter((DWORD)atoi(argv[3]));
    }
    if (argc == 3 && strcmp(argv[1], "failure-actions") == 0)
        return FailureActions(argv[2]);
    if (argc == 3 && strcmp(argv[1], "figures") == 0) return Figures(argv[2]);
    if (argc == 3 && strcmp(argv[1], "held") == 0) return Held(argv[2]);
    if (argc >= 2 && strcmp(argv[1], "count") == 0)
        return Count(argc > 2 && strcmp(argv[2], "-v") == 0);
    if (argc == 5 && strcmp(argv[1], "suspend-counts") == 0) {
        if (!OpenThreads(argv[2])) return 1;
        return SuspendCounts(atoi(argv[3]), atoi(argv[4]));
    }
    if (argc == 5 && strcmp(argv[1], "cpu-trace") == 0)
        return CpuTrace(argv[2], atoi(argv[3]), atoi(argv[4]), false);
    if (argc == 5 && strcmp(argv[1], "cpu-sum") == 0)
        return CpuTrace(argv[2], atoi(argv[3]), atoi(argv[4]), true);
    if (argc == 5 && strcmp(argv[1], "stop") == 0) {
        if (!OpenThreads(argv[3])) return 1;
        return Stop(argv[2], (DWORD)atoi(argv[4]));
    }
    fprintf(stderr, "usage: thread_probe count [-v] | suspend-counts TIDS SAMPLES INTERVALMS |"
                    " cpu-trace TIDS INTERVALMS SAMPLES | cpu-sum TIDS INTERVALMS SAMPLES | stop SERVICE TIDS WINDOWMS |"
                    " suspend TID | resume TID | free-after TIDS WINDOWMS |"
                    " failure-actions SERVICE | figures IMAGE | held IMAGES\n");
    return 2;
}
