/* A stand-in for an administrator's command: appends its own command line,
 * as one line, to a file, followed by the throttle count variables it
 * inherited ("PID-..."), each on a line of its own starting with a tab.
 * The file is $RECORDER_FILE when that is set, else the first argument. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    const char *path = getenv("RECORDER_FILE");
    if (path == NULL || *path == '\0') path = argc > 1 ? argv[1] : NULL;
    if (path == NULL) {
        fprintf(stderr, "usage: recorder FILE [ARGS...] (or set RECORDER_FILE)\n");
        return 2;
    }
    /* Several recorders may run at once; retry while another holds the file. */
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 200 && file == INVALID_HANDLE_VALUE; attempt++) {
        file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ, NULL, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
        if (file == INVALID_HANDLE_VALUE) Sleep(10);
    }
    if (file == INVALID_HANDLE_VALUE) return 3;

    DWORD written;
    const char *commandLine = GetCommandLineA();
    WriteFile(file, commandLine, (DWORD)strlen(commandLine), &written, NULL);
    WriteFile(file, "\n", 1, &written, NULL);

    char *environment = GetEnvironmentStringsA();
    for (char *entry = environment; entry != NULL && *entry != '\0'; entry += strlen(entry) + 1) {
        if (strncmp(entry, "PID-", 4) != 0) continue;
        WriteFile(file, "\t", 1, &written, NULL);
        WriteFile(file, entry, (DWORD)strlen(entry), &written, NULL);
        WriteFile(file, "\n", 1, &written, NULL);
    }
    FreeEnvironmentStringsA(environment);
    CloseHandle(file);
    return 0;
}
