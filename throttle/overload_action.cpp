/*
 * The start and stop commands of a throttle: the administrator's action
 * text followed by the facts of the throttle.
 */
#include "config/config.h"
#include "service/service.h"
#include "throttle/commands.h"

#include <cstdio>
#include <cstring>

/* Room for a name of 259 characters with every character escaped, its
 * quotes and its NUL. */
#define ARGUMENT_BYTES (2 * 260 + 3)

/* A name is one argument of the command: one with a blank or a tab goes in
 * double quotes, where the backslashes that end it must be doubled or the
 * closing quote would be read as escaped. Names that pass the name check
 * hold no double quote. Other names are written as they are. */
static void QuoteArgument(const char *name, char *argument)
{
    if (!strpbrk(name, " \t")) {
        snprintf(argument, ARGUMENT_BYTES, "%s", name);
        return;
    }
    size_t length = strlen(name);
    size_t trailing = 0;
    while (trailing < length && name[length - 1 - trailing] == '\\')
        trailing++;
    char *out = argument;
    *out++ = '"';
    memcpy(out, name, length);
    out += length;
    for (size_t i = 0; i < trailing; i++)
        *out++ = '\\';
    *out++ = '"';
    *out = 0;
}

/* Runs the composed line, or reports it when it did not fit: a command cut
 * short could act on something other than this throttle. */
static void RunComposed(char *commandLine, int composedLength)
{
    if (composedLength < 0 || composedLength >= COMMAND_LINE_BYTES) {
        LogCatalogueEventSized(COMMAND_LINE_BYTES, EV_FAILED_TO_RUN, "(null)", commandLine);
        return;
    }
    RunCommand(nullptr, commandLine, nullptr, false, true);
}

/* The names as the command line carries them. */
struct CommandNames {
    char image[ARGUMENT_BYTES];
    char user[ARGUMENT_BYTES];
};

/* False when no command is configured or a name fails the check. */
static bool PrepareCommand(const char *action, const ThrottleRecord *record, CommandNames *names)
{
    if (action[0] == 0 || !PassesNameCheck(record->processEntry.szExeFile) ||
        !PassesNameCheck(record->userName))
        return false;
    QuoteArgument(record->processEntry.szExeFile, names->image);
    QuoteArgument(record->userName, names->user);
    return true;
}

void RunStartCommand(const ThrottleRecord *record)
{
    const char *action = ServiceSettings.ThreadOverloadActionStart;
    CommandNames names;
    if (!PrepareCommand(action, record, &names))
        return;
    char commandLine[COMMAND_LINE_BYTES];
    int length = snprintf(commandLine, sizeof commandLine, "%s %s %i%% PID=%d TID=%d %s", action,
                          names.image, (int)(record->threadLoadHundredths / 100u),
                          (int)record->processEntry.th32ProcessID,
                          (int)record->threadEntry.th32ThreadID, names.user);
    RunComposed(commandLine, length);
}

void RunStopCommand(const ThrottleRecord *record)
{
    const char *action = ServiceSettings.ThreadOverloadActionStop;
    CommandNames names;
    if (!PrepareCommand(action, record, &names))
        return;
    char commandLine[COMMAND_LINE_BYTES];
    int length = snprintf(commandLine, sizeof commandLine,
                          "%s %s %i%% PID=%d TID=%d %s Time=%d:%02d", action, names.image,
                          (int)(record->threadLoadHundredths / 100u),
                          (int)record->processEntry.th32ProcessID,
                          (int)record->threadEntry.th32ThreadID, names.user,
                          (int)(record->elapsedSeconds / 60), (int)(record->elapsedSeconds % 60));
    RunComposed(commandLine, length);
}
