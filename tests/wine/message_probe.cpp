/* Event Viewer's view of the service's entries: reads the event source's
 * registration as the event log does (EventMessageFile, TypesSupported),
 * loads the message file it names as a data file, and renders every
 * catalogue id with FormatMessage, the way a viewer does. An id below
 * FIELD_EVENTS_FROM, given its text as its one string, must render as
 * exactly that string; a later one, given the fields <1>, <2>, ..., as its
 * text with each conversion replaced by its field.
 * With "render ID STRING..." it renders that one entry instead and prints
 * it, for a test to compare with what the service wrote.
 * Exits 0 when every check holds, 2 when the source is not registered. */
#include "service/service.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <ctype.h>
#include <string.h>

static int Failures;

static void Check(bool condition, const char *what, unsigned id = 0)
{
    if (id)
        printf("%s: %s %u\n", condition ? "ok" : "FAILED", what, id);
    else
        printf("%s: %s\n", condition ? "ok" : "FAILED", what);
    if (!condition) Failures++;
}

/* The rendering of one id with its insertion strings, or "" with the error. */
static bool Render(HMODULE table, DWORD id, const char *const *arguments, char *text, DWORD size)
{
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                  table, id, 0, text, size, (va_list *)arguments);
    if (length == 0) {
        snprintf(text, size, "(no message, error %lu)", GetLastError());
        return false;
    }
    return true;
}

int main(int argc, char **argv)
{
    HKEY source;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, EVENT_SOURCE_KEY_PATH, 0, KEY_QUERY_VALUE, &source) !=
        ERROR_SUCCESS) {
        printf("no event source registered\n");
        return 2;
    }
    char messageFile[MAX_PATH];
    DWORD size = sizeof messageFile, type = 0;
    LONG result = RegQueryValueExA(source, "EventMessageFile", NULL, &type, (BYTE *)messageFile, &size);
    Check(result == ERROR_SUCCESS && type == REG_EXPAND_SZ, "EventMessageFile is an expandable string");
    DWORD types = 0;
    size = sizeof types;
    result = RegQueryValueExA(source, "TypesSupported", NULL, &type, (BYTE *)&types, &size);
    Check(result == ERROR_SUCCESS && type == REG_DWORD && types == 7,
          "TypesSupported is 7 (error, warning, information)");
    RegCloseKey(source);

    char expanded[MAX_PATH];
    if (!ExpandEnvironmentStringsA(messageFile, expanded, sizeof expanded)) expanded[0] = 0;
    printf("message file: %s\n", expanded);
    HMODULE table = LoadLibraryExA(expanded, NULL, LOAD_LIBRARY_AS_DATAFILE);
    Check(table != NULL, "the message file loads as a data file");
    if (!table) return 1;

    if (argc >= 4 && strcmp(argv[1], "render") == 0) {
        char rendered[1200];
        bool ok = Render(table, (DWORD)strtoul(argv[2], NULL, 10), argv + 3, rendered, sizeof rendered);
        printf("rendered: %s\n", rendered);
        FreeLibrary(table);
        return ok ? 0 : 1;
    }

    for (const EventDefinition &entry : EventCatalogue) {
        char text[1200];
        if (entry.id < FIELD_EVENTS_FROM) {
            const char *arguments[1] = {entry.text};
            bool exact = Render(table, entry.id, arguments, text, sizeof text) &&
                         strcmp(text, entry.text) == 0;
            Check(exact, "renders its string unchanged:", entry.id);
            if (!exact) printf("   wanted [%s]\n   got    [%s]\n", entry.text, text);
            continue;
        }
        char fields[EVENT_FIELDS_MAX][8], wanted[1200];
        const char *arguments[EVENT_FIELDS_MAX];
        size_t length = 0;
        unsigned count = 0;
        for (const char *at = entry.text; *at && length < sizeof wanted - 8; at++) {
            if (*at != '%') { wanted[length++] = *at; continue; }
            if (*++at == '%') { wanted[length++] = '%'; continue; }
            while (*at && !isalpha((unsigned char)*at)) at++;
            snprintf(fields[count], sizeof fields[count], "<%u>", count + 1);
            arguments[count] = fields[count];
            length += (size_t)snprintf(wanted + length, sizeof wanted - length, "%s", fields[count]);
            count++;
        }
        wanted[length] = 0;
        bool exact = Render(table, entry.id, arguments, text, sizeof text) && strcmp(text, wanted) == 0;
        Check(exact, "renders each field in its place:", entry.id);
        if (!exact) printf("   wanted [%s]\n   got    [%s]\n", wanted, text);
    }
    /* A written entry's text, with what printf left of a percent sign. */
    char text[256];
    const char *written[1] = {"Application <my app!.exe> CPU Threshold  Out of range - set to 100 %"};
    Check(Render(table, 1204, written, text, sizeof text) && strcmp(text, written[0]) == 0,
          "a formatted text with blanks, ! and % renders unchanged");
    /* The ids are the plain numbers: no severity or facility bits. */
    Check(!Render(table, 0xC0000000u | 1204, written, text, sizeof text),
          "1204 with the error severity bits has no message");
    FreeLibrary(table);
    printf("%d failures\n", Failures);
    return Failures ? 1 : 0;
}
