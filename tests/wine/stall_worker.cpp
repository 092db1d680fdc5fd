/* A busy worker that times its own stalls: stall_worker.exe PROGRESSFILE [LONGMS]
 *
 * One thread spins, reading the performance counter at every turn of its
 * loop; the longest time between two turns is the longest it was kept from
 * running (a suspension, or the scheduler). It prints "pid=P cpus=N
 * worker=T" once at start and rewrites PROGRESSFILE every 250 ms with
 * "tid=T loops=N longest_gap_us=G stalls_over_ms=S long_stalls=L cpu_ms=M",
 * S counting the stalls longer than a millisecond, L those longer than
 * LONGMS (default 150). */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

static volatile LONG64 Loops;
static volatile LONG64 LongestGapUs;
static volatile LONG64 Stalls;
static volatile LONG64 LongStalls;
static LONG64 LongUs = 150000;

static DWORD WINAPI Work(void *)
{
    LARGE_INTEGER frequency, last, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&last);
    for (;;) {
        QueryPerformanceCounter(&now);
        LONG64 gapUs = (now.QuadPart - last.QuadPart) * 1000000 / frequency.QuadPart;
        if (gapUs > LongestGapUs) LongestGapUs = gapUs;
        if (gapUs > 1000) Stalls++;
        if (gapUs > LongUs) LongStalls++;
        last = now;
        Loops++;
    }
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: stall_worker PROGRESSFILE\n");
        return 2;
    }
    if (argc > 2) LongUs = (LONG64)atoi(argv[2]) * 1000;
    DWORD threadId;
    HANDLE thread = CreateThread(NULL, 0, Work, NULL, 0, &threadId);
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    printf("pid=%lu cpus=%lu worker=%lu\n", GetCurrentProcessId(), system.dwNumberOfProcessors,
           threadId);
    fflush(stdout);
    char temporary[MAX_PATH + 8];
    snprintf(temporary, sizeof temporary, "%s.tmp", argv[1]);
    for (;;) {
        FILETIME created, exited, kernel, user;
        unsigned long long cpuMs = 0;
        if (GetThreadTimes(thread, &created, &exited, &kernel, &user)) {
            ULARGE_INTEGER k, u;
            k.LowPart = kernel.dwLowDateTime, k.HighPart = kernel.dwHighDateTime;
            u.LowPart = user.dwLowDateTime, u.HighPart = user.dwHighDateTime;
            cpuMs = (k.QuadPart + u.QuadPart) / 10000;
        }
        FILE *file = fopen(temporary, "w");
        if (file != NULL) {
            fprintf(file, "tid=%lu loops=%lld longest_gap_us=%lld stalls_over_ms=%lld long_stalls=%lld "
                    "cpu_ms=%llu\n", threadId, (long long)Loops, (long long)LongestGapUs,
                    (long long)Stalls, (long long)LongStalls, cpuMs);
            fclose(file);
            MoveFileExA(temporary, argv[1], MOVEFILE_REPLACE_EXISTING);
        }
        Sleep(250);
    }
}
