/*
 * Starting the administrator's commands, and the check that keeps a name
 * from carrying shell syntax into one.
 */
#include "service/service.h"
#include "throttle/commands.h"

bool PassesNameCheck(const char *name)
{
    for (const unsigned char *c = (const unsigned char *)name; *c; c++) {
        switch (*c) {
        case '&':
        case '|':
        case '<':
        case '>':
        case '^':
        case '"':
        case '%': /* cmd /c would expand an environment variable here */
            return false;
        default:
            if (*c < 0x20 || *c == 0x7F)
                return false;
        }
    }
    return true;
}

bool RunCommand(const char *applicationName, char *commandLine, const char *currentDirectory,
                bool wait, bool hidden)
{
    OsStartupInfo startup;
    startup.dwFlags = OS_STARTF_USESHOWWINDOW;
    startup.wShowWindow = hidden ? OS_SW_HIDE : OS_SW_SHOW;
    OsProcessInformation started;
    if (!OsCreateProcess(applicationName, commandLine, 1, 0, currentDirectory, &startup,
                         &started)) {
        /* "(null)" stands for the missing application name: the runtime's
         * printf is not to be trusted with a null pointer. */
        LogCatalogueEventSized(COMMAND_LINE_BYTES, EV_FAILED_TO_RUN,
                               applicationName ? applicationName : "(null)", commandLine);
        return false;
    }
    bool waited = false;
    if (wait) {
        OsWaitForMultipleObjects(1, &started.hProcess, 0, OS_INFINITE);
        waited = true;
    }
    OsCloseHandle(started.hThread);
    OsCloseHandle(started.hProcess);
    return waited;
}
