/*
 * The -status option: what the service holds now, read from the Status key
 * (each throttle's value) and its Owners subkey (account and session), as
 * one table. It asks the service manager only whether the service is there
 * and runs, and opens every key for reading, so that no administrative
 * right is needed where the keys are readable.
 */
#include "config/config.h"
#include "service/service.h"

#include <cstdio>
#include <cstring>

#define STATUS_ROWS 1024u
#define VALUE_TEXT_BYTES 512u
#define FIELD_BYTES 264u

enum Column { IMAGE, PID, TID, ACCOUNT, SESSION, TARGET, LOAD, CONTROLLER, SINCE, COLUMN_COUNT };
static const char *const columnTitles[COLUMN_COUNT] = {
    "IMAGE", "PID", "TID", "ACCOUNT", "SESSION", "TARGET", "LOAD", "CONTROLLER", "SINCE"};

struct StatusRow {
    char fields[COLUMN_COUNT][FIELD_BYTES];
};

/* The text between the last occurrence of tag and the next blank (or the
 * end when toEnd); "-" when the tag is missing. */
static void CopyField(const char *text, const char *tag, bool toEnd, char *field)
{
    const char *found = nullptr;
    for (const char *at = strstr(text, tag); at; at = strstr(at + 1, tag))
        found = at;
    if (!found) {
        snprintf(field, FIELD_BYTES, "-");
        return;
    }
    const char *start = found + strlen(tag);
    size_t length = toEnd ? strlen(start) : strcspn(start, " ");
    snprintf(field, FIELD_BYTES, "%.*s", (int)length, start);
}

/* A Status value: "IMAGE pid=N target=T load=L suspend=S run=R controller=C
 * since=DATE TIME"; the image may hold blanks, so it is what precedes the
 * last " pid=". */
static void ParseStatusValue(const char *name, const char *text, const char *owner, StatusRow *row)
{
    const char *pid = nullptr;
    for (const char *at = strstr(text, " pid="); at; at = strstr(at + 1, " pid="))
        pid = at;
    snprintf(row->fields[IMAGE], FIELD_BYTES, "%.*s", (int)(pid ? pid - text : strlen(text)), text);
    CopyField(text, " pid=", false, row->fields[PID]);
    snprintf(row->fields[TID], FIELD_BYTES, "%s", name);
    CopyField(text, " target=", false, row->fields[TARGET]);
    CopyField(text, " load=", false, row->fields[LOAD]);
    CopyField(text, " controller=", false, row->fields[CONTROLLER]);
    CopyField(text, " since=", true, row->fields[SINCE]);
    /* The owner's text begins with its first field: a blank in front finds it. */
    char spaced[VALUE_TEXT_BYTES + 1];
    snprintf(spaced, sizeof spaced, " %s", owner);
    CopyField(spaced, " session=", false, row->fields[SESSION]);
    CopyField(spaced, " account=", true, row->fields[ACCOUNT]);
}

/* A REG_SZ value's text, "" when it cannot be read. */
static void ReadValueText(OsKey key, const char *name, char *text)
{
    uint32_t type = OS_REG_NONE, bytes = VALUE_TEXT_BYTES - 1;
    text[0] = 0;
    if (!key || OsRegQueryValueEx(key, name, &type, text, &bytes) != OS_ERROR_SUCCESS ||
        type != OS_REG_SZ) {
        text[0] = 0;
        return;
    }
    text[bytes] = 0;
}

static void PrintRow(const char *const fields[COLUMN_COUNT], const size_t widths[COLUMN_COUNT])
{
    for (int column = 0; column < COLUMN_COUNT; column++) {
        if (column + 1 == COLUMN_COUNT)
            printf("%s\n", fields[column]);
        else
            printf("%-*s  ", (int)widths[column], fields[column]);
    }
}

static void PrintTable(const StatusRow *rows, uint32_t count)
{
    size_t widths[COLUMN_COUNT];
    for (int column = 0; column < COLUMN_COUNT; column++) {
        widths[column] = strlen(columnTitles[column]);
        for (uint32_t i = 0; i < count; i++)
            if (strlen(rows[i].fields[column]) > widths[column])
                widths[column] = strlen(rows[i].fields[column]);
    }
    PrintRow(columnTitles, widths);
    for (uint32_t i = 0; i < count; i++) {
        const char *fields[COLUMN_COUNT];
        for (int column = 0; column < COLUMN_COUNT; column++)
            fields[column] = rows[i].fields[column];
        PrintRow(fields, widths);
    }
}

/* The service's state from the service manager: 1 running, 0 not running
 * or not installed (said on the console), -1 when it cannot be told. */
static int ServiceRuns(void)
{
    OsScHandle manager = OsOpenSCManager(OS_SC_MANAGER_CONNECT);
    if (!manager) {
        printf("OpenSCManager failed - %s\n",
               SystemErrorText(ErrorTextBuffer, sizeof ErrorTextBuffer));
        return -1;
    }
    int runs = -1;
    OsScHandle service = OsOpenService(manager, SERVICE_NAME, OS_SERVICE_QUERY_STATUS);
    if (!service) {
        if (OsGetLastError() == OS_ERROR_SERVICE_DOES_NOT_EXIST) {
            printf("%s is not installed.\n", SERVICE_DISPLAY_NAME);
            runs = 0;
        } else {
            printf("OpenService failed - %s\n",
                   SystemErrorText(ErrorTextBuffer, sizeof ErrorTextBuffer));
        }
    } else {
        OsServiceStatus status = {};
        if (!OsQueryServiceStatus(service, &status)) {
            printf("QueryServiceStatus failed - %s\n",
                   SystemErrorText(ErrorTextBuffer, sizeof ErrorTextBuffer));
        } else if (status.dwCurrentState != OS_SERVICE_RUNNING) {
            printf("%s is not running.\n", SERVICE_DISPLAY_NAME);
            runs = 0;
        } else {
            runs = 1;
        }
        OsCloseServiceHandle(service);
    }
    OsCloseServiceHandle(manager);
    return runs;
}

int PrintThrottleStatus(void)
{
    int runs = ServiceRuns();
    if (runs <= 0)
        return runs == 0 ? 0 : 1;
    OsKey status;
    long result = OsRegOpenKeyEx(STATUS_KEY_PATH, OS_KEY_READ, &status);
    if (result != OS_ERROR_SUCCESS) {
        OsSetLastError((uint32_t)result);
        printf("The Status key cannot be read - %s\n",
               SystemErrorText(ErrorTextBuffer, sizeof ErrorTextBuffer));
        return 1;
    }
    /* Without it, accounts and sessions show as "-". */
    OsKey owners = nullptr;
    if (OsRegOpenKeyEx(STATUS_OWNERS_KEY_PATH, OS_KEY_READ, &owners) != OS_ERROR_SUCCESS)
        owners = nullptr;
    StatusRow *rows = (StatusRow *)OsAllocate(sizeof(StatusRow) * STATUS_ROWS);
    if (!rows) {
        printf("Not enough memory to read the Status key.\n");
        OsRegCloseKey(status);
        if (owners)
            OsRegCloseKey(owners);
        return 1;
    }
    uint32_t count = 0;
    for (uint32_t index = 0; count < STATUS_ROWS; index++) {
        char name[256];
        uint32_t nameLength = sizeof name;
        result = OsRegEnumValueName(status, index, name, &nameLength);
        if (result == OS_ERROR_MORE_DATA)
            continue;
        if (result != OS_ERROR_SUCCESS)
            break;
        char text[VALUE_TEXT_BYTES], owner[VALUE_TEXT_BYTES];
        ReadValueText(status, name, text);
        /* A value that went between the listing and the reading. */
        if (!text[0])
            continue;
        ReadValueText(owners, name, owner);
        ParseStatusValue(name, text, owner, &rows[count++]);
    }
    OsRegCloseKey(status);
    if (owners)
        OsRegCloseKey(owners);
    if (count == 0)
        printf("%s is running and holds no thread.\n", SERVICE_DISPLAY_NAME);
    else
        PrintTable(rows, count);
    OsFree(rows);
    return 0;
}
