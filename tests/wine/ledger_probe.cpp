/* What the ledger's Wine tests need from inside the session:
 *
 *   ledger_probe creation TID
 *       prints "creation=C", the thread's creation time (100 ns units), as
 *       the ledger records it.
 *   ledger_probe hold PATH SECONDS
 *       opens the file with no sharing at all, as another program might,
 *       prints "held" and keeps it open for SECONDS.
 *
 * Exit status 0, 1 when the thread or file cannot be opened, 2 for bad arguments. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int Creation(const char *threadIdText)
{
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, strtoul(threadIdText, NULL, 10));
    FILETIME creation, exit, kernel, user;
    if (!thread || !GetThreadTimes(thread, &creation, &exit, &kernel, &user)) {
        fprintf(stderr, "thread %s: error %lu\n", threadIdText, GetLastError());
        return 1;
    }
    CloseHandle(thread);
    printf("creation=%llu\n",
           ((unsigned long long)creation.dwHighDateTime << 32) | creation.dwLowDateTime);
    return 0;
}

static int Hold(const char *path, const char *secondsText)
{
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "%s: error %lu\n", path, GetLastError());
        return 1;
    }
    printf("held\n");
    fflush(stdout);
    Sleep((DWORD)strtoul(secondsText, NULL, 10) * 1000);
    CloseHandle(file);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "creation") == 0)
        return Creation(argv[2]);
    if (argc == 4 && strcmp(argv[1], "hold") == 0)
        return Hold(argv[2], argv[3]);
    fprintf(stderr, "usage: ledger_probe creation TID | hold PATH SECONDS\n");
    return 2;
}
