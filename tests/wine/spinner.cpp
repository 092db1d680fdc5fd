/* A test load: spinner.exe SPINNING DUTYPCT SECONDS [IDLE] [PROGRESSFILE] [RAN] [LIFE] [PAUSEFILE]
 *
 * First starts RAN threads (default 0) that each keep a processor busy for
 * about 30 ms and then only sleep, so that they have used processor time
 * and come before the others in the thread list; then SPINNING threads that each burn DUTYPCT percent of one processor
 * (busy for that share of every 100 ms, asleep for the rest) and IDLE
 * threads (default 1) that only sleep, then exits after SECONDS (0: never).
 * It prints "pid=P cpus=N spinning=T1,T2,... idle=I1,..." once at start,
 * N being the processor count the system reports. With a
 * PROGRESSFILE, it rewrites that file every 250 ms with one line per spinning
 * thread, "tid=T loops=N cpu_ms=M", so a test can see whether a thread is
 * still making progress (a suspended thread's loops stop growing). With
 * LIFE (seconds, default 0: for ever) every spinning thread ends after its
 * life and a new one takes its place; the first lives are staggered
 * (thread i of n lives LIFE * (i + 1) / n), so that threads come and go
 * one at a time. The progress file then names the threads spinning now.
 * With a PAUSEFILE, the spinning threads only sleep while that file exists
 * and spin again within 100 ms of its removal, so that a test can make a
 * thread's demand fall and come back. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#define MAX_SPINNERS 64
#define MAX_RAN 1000
#define RAN_BUSY_MS 30

struct Spinner {
    DWORD threadId;
    HANDLE thread;
    volatile LONG64 loops;
    DWORD lifeMs;   /* 0: for ever */
    DWORD startMs;
};

static Spinner Spinners[MAX_SPINNERS];
static int SpinnerCount;
static int DutyPct;
static const char *PausePath;

static DWORD WINAPI Spin(void *argument)
{
    Spinner *self = (Spinner *)argument;
    for (;;) {
        if (PausePath != NULL && GetFileAttributesA(PausePath) != INVALID_FILE_ATTRIBUTES) {
            Sleep(100);
            continue;
        }
        DWORD start = GetTickCount();
        if (self->lifeMs != 0 && start - self->startMs >= self->lifeMs) return 0;
        DWORD busyMs = (DWORD)DutyPct;  /* of each 100 ms */
        while (GetTickCount() - start < busyMs) self->loops++;
        if (DutyPct < 100) Sleep(100 - DutyPct);
    }
}

static DWORD WINAPI RunBriefly(void *)
{
    DWORD start = GetTickCount();
    volatile LONG64 loops = 0;
    while (GetTickCount() - start < RAN_BUSY_MS) loops++;
    for (;;) Sleep(1000);
}

static DWORD WINAPI Idle(void *)
{
    for (;;) Sleep(1000);
}

static void WriteProgress(const char *path)
{
    char temporary[MAX_PATH + 8];
    snprintf(temporary, sizeof temporary, "%s.tmp", path);
    FILE *file = fopen(temporary, "w");
    if (file == NULL) return;
    for (int i = 0; i < SpinnerCount; i++) {
        FILETIME created, exited, kernel, user;
        unsigned long long cpuMs = 0;
        if (GetThreadTimes(Spinners[i].thread, &created, &exited, &kernel, &user)) {
            ULARGE_INTEGER k, u;
            k.LowPart = kernel.dwLowDateTime, k.HighPart = kernel.dwHighDateTime;
            u.LowPart = user.dwLowDateTime, u.HighPart = user.dwHighDateTime;
            cpuMs = (k.QuadPart + u.QuadPart) / 10000;
        }
        fprintf(file, "tid=%lu loops=%lld cpu_ms=%llu\n", Spinners[i].threadId,
                (long long)Spinners[i].loops, cpuMs);
    }
    fclose(file);
    MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING);
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: spinner SPINNING DUTYPCT SECONDS [IDLE] [PROGRESSFILE] [RAN] [LIFE] [PAUSEFILE]\n");
        return 2;
    }
    SpinnerCount = atoi(argv[1]);
    DutyPct = atoi(argv[2]);
    int seconds = atoi(argv[3]);
    int idleCount = argc > 4 ? atoi(argv[4]) : 1;
    const char *progressPath = argc > 5 && argv[5][0] ? argv[5] : NULL;
    int ranCount = argc > 6 ? atoi(argv[6]) : 0;
    int lifeSeconds = argc > 7 ? atoi(argv[7]) : 0;
    PausePath = argc > 8 && argv[8][0] ? argv[8] : NULL;
    if (SpinnerCount < 0 || SpinnerCount > MAX_SPINNERS || DutyPct < 0 || DutyPct > 100 ||
        idleCount < 0 || idleCount > MAX_SPINNERS || ranCount < 0 || ranCount > MAX_RAN ||
        lifeSeconds < 0) {
        fprintf(stderr, "spinner: argument out of range\n");
        return 2;
    }

    for (int i = 0; i < ranCount; i++) {
        DWORD threadId;
        CreateThread(NULL, 0, RunBriefly, NULL, 0, &threadId);
    }

    SYSTEM_INFO system;
    GetSystemInfo(&system);
    printf("pid=%lu cpus=%lu spinning=", GetCurrentProcessId(), system.dwNumberOfProcessors);
    for (int i = 0; i < SpinnerCount; i++) {
        Spinners[i].lifeMs = (DWORD)lifeSeconds * 1000u * (DWORD)(i + 1) / (DWORD)SpinnerCount;
        Spinners[i].startMs = GetTickCount();
        Spinners[i].thread = CreateThread(NULL, 0, Spin, &Spinners[i], 0, &Spinners[i].threadId);
        printf("%s%lu", i ? "," : "", Spinners[i].threadId);
    }
    printf(" idle=");
    for (int i = 0; i < idleCount; i++) {
        DWORD threadId;
        CreateThread(NULL, 0, Idle, NULL, 0, &threadId);
        printf("%s%lu", i ? "," : "", threadId);
    }
    printf("\n");
    fflush(stdout);

    DWORD startMs = GetTickCount();
    for (;;) {
        for (int i = 0; lifeSeconds > 0 && i < SpinnerCount; i++) {
            if (WaitForSingleObject(Spinners[i].thread, 0) != WAIT_OBJECT_0) continue;
            CloseHandle(Spinners[i].thread);
            Spinners[i].loops = 0;
            Spinners[i].lifeMs = (DWORD)lifeSeconds * 1000u;
            Spinners[i].startMs = GetTickCount();
            Spinners[i].thread = CreateThread(NULL, 0, Spin, &Spinners[i], 0, &Spinners[i].threadId);
        }
        if (progressPath != NULL) WriteProgress(progressPath);
        if (seconds > 0 && GetTickCount() - startMs >= (DWORD)seconds * 1000) break;
        Sleep(250);
    }
    return 0;
}
