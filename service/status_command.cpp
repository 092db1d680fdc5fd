/*
 * The -status option: what the service holds now, read from the Status key
 * (each throttle's value, account and session included), as one table. It asks the service manager only whether the service is there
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

enum Column {
    IMAGE, PID, TID, ACCOUNT, SESSION, TARGET, LOAD, CONTROLLER, SINCE, YIELDING, COLUMN_COUNT
};
static const char *const columnTitles[COLUMN_COUNT] = {
    "IMAGE", "PID", "TID", "ACCOUNT", "SESSION", "TARGET", "LOAD", "CONTROLLER", "SINCE", "YIELDING"};

struct StatusRow {
    char fields[COLUMN_COUNT][FIELD_BYTES];
};

/* Takes the field after the last occurrence of tag off the end of text
 * (which is cut there); "-" when the tag is missing. */
static void TakeLastField(char *text, const char *tag, char *field)
{
    char *found = nullptr;
    for (char *at = strstr(text, tag); at; at = strstr(at + 1, tag))
        found = at;
    if (!found) {
        snprintf(field, FIELD_BYTES, "-");
        return;
    }
    snprintf(field, FIELD_BYTES, "%s", found + strlen(tag));
    *found = 0;
}

/* A Status value: "[LEAD: ]IMAGE pid=N target=T load=L suspend=S run=R
 * controller=C since=DATE TIME[ rule=R[ budget=B]] session=N
 * account=DOMAIN\name". Read from its end: the account and the image may
 * hold blanks, and the image what looks like a field too. A controller's
 * lead (report-only's "would hold by application rule: ") is not the image. */
static void ParseStatusValue(const char *name, const char *value, StatusRow *row)
{
    char text[VALUE_TEXT_BYTES];
    snprintf(text, sizeof text, "%s", value);
    char unshown[FIELD_BYTES];
    TakeLastField(text, " account=", row->fields[ACCOUNT]);
    TakeLastField(text, " session=", row->fields[SESSION]);
    char *since = strstr(text, " since=");
    if (since && strstr(since, " yielding="))
        TakeLastField(since, " yielding=", row->fields[YIELDING]);
    else
        snprintf(row->fields[YIELDING], FIELD_BYTES, "-");
    if (since && strstr(since, " budget="))
        TakeLastField(since, " budget=", unshown);
    if (since && strstr(since, " rule="))
        TakeLastField(since, " rule=", unshown);
    TakeLastField(text, " since=", row->fields[SINCE]);
    TakeLastField(text, " controller=", row->fields[CONTROLLER]);
    TakeLastField(text, " run=", unshown);
    TakeLastField(text, " suspend=", unshown);
    TakeLastField(text, " load=", row->fields[LOAD]);
    TakeLastField(text, " target=", row->fields[TARGET]);
    TakeLastField(text, " pid=", row->fields[PID]);
    const char *image = text;
    const char *leadEnd = strncmp(text, "would hold by ", 14) == 0 ? strstr(text, " rule: ") : nullptr;
    if (leadEnd)
        image = leadEnd + strlen(" rule: ");
    snprintf(row->fields[IMAGE], FIELD_BYTES, "%.*s", (int)FIELD_BYTES - 1, image);
    snprintf(row->fields[TID], FIELD_BYTES, "%s", name);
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

static void PrintRow(const char *const fields[COLUMN_COUNT], const size_t widths[COLUMN_COUNT],
                     int shownColumns)
{
    for (int column = 0; column < shownColumns; column++) {
        if (column + 1 == shownColumns)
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
    /* The time yielding only where a hold tells one (HoldWhenBusyPct). */
    int shown = YIELDING;
    for (uint32_t i = 0; i < count; i++)
        if (strcmp(rows[i].fields[YIELDING], "-") != 0)
            shown = COLUMN_COUNT;
    PrintRow(columnTitles, widths, shown);
    for (uint32_t i = 0; i < count; i++) {
        const char *fields[COLUMN_COUNT];
        for (int column = 0; column < COLUMN_COUNT; column++)
            fields[column] = rows[i].fields[column];
        PrintRow(fields, widths, shown);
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
    StatusRow *rows = (StatusRow *)OsAllocate(sizeof(StatusRow) * STATUS_ROWS);
    if (!rows) {
        printf("Not enough memory to read the Status key.\n");
        OsRegCloseKey(status);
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
        char text[VALUE_TEXT_BYTES];
        ReadValueText(status, name, text);
        /* A value that went between the listing and the reading. */
        if (!text[0])
            continue;
        ParseStatusValue(name, text, &rows[count++]);
    }
    OsRegCloseKey(status);
    if (count == 0)
        printf("%s is running and holds no thread.\n", SERVICE_DISPLAY_NAME);
    else
        PrintTable(rows, count);
    OsFree(rows);
    return 0;
}
