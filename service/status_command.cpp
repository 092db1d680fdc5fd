/*
 * The -status option: what the service holds now, read from the Status key
 * (each throttle's value, account and session included), as one table. It asks the service manager only whether the service is there
 * and runs, and opens every key for reading, so that no administrative
 * right is needed where the keys are readable.
 */
#include "config/config.h"
#include "service/service.h"
#include "service/status_rows.h"

#include <cstdio>
#include <cstring>

#define STATUS_ROWS 1024u
#define VALUE_TEXT_BYTES 512u

/* The table's columns, in its order; the other fields are the csv's. */
static const Column tableColumns[] = {IMAGE,  PID,        TID,   ACCOUNT, SESSION,
                                      TARGET, LOAD, CONTROLLER, SINCE,   YIELDING};
#define TABLE_COLUMNS (sizeof tableColumns / sizeof tableColumns[0])
static const char *const columnTitles[TABLE_COLUMNS] = {
    "IMAGE", "PID", "TID", "ACCOUNT", "SESSION", "TARGET", "LOAD", "CONTROLLER", "SINCE", "YIELDING"};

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

/* A Status value: "[LEAD: ]IMAGE pid=N target=T load=L suspend=S run=R[ floor=F]
 * controller=C since=DATE TIME[ rule=R[ budget=B]][ yielding=Y] session=N
 * account=DOMAIN\name". Read from its end: the account and the image may
 * hold blanks, and the image what looks like a field too. A controller's
 * lead (report-only's "would hold by application rule: ") is not the image. */
void ParseStatusValue(const char *name, const char *value, StatusRow *row)
{
    char text[VALUE_TEXT_BYTES];
    snprintf(text, sizeof text, "%s", value);
    TakeLastField(text, " account=", row->fields[ACCOUNT]);
    TakeLastField(text, " session=", row->fields[SESSION]);
    char *since = strstr(text, " since=");
    snprintf(row->fields[BUDGET], FIELD_BYTES, "-");
    snprintf(row->fields[RULE], FIELD_BYTES, "-");
    snprintf(row->fields[YIELDING], FIELD_BYTES, "-");
    if (since && strstr(since, " yielding="))
        TakeLastField(since, " yielding=", row->fields[YIELDING]);
    if (since && strstr(since, " budget="))
        TakeLastField(since, " budget=", row->fields[BUDGET]);
    if (since && strstr(since, " rule="))
        TakeLastField(since, " rule=", row->fields[RULE]);
    TakeLastField(text, " since=", row->fields[SINCE]);
    TakeLastField(text, " controller=", row->fields[CONTROLLER]);
    char *run = strstr(text, " run=");
    snprintf(row->fields[FLOOR], FIELD_BYTES, "-");
    if (run && strstr(run, " floor="))
        TakeLastField(run, " floor=", row->fields[FLOOR]);
    TakeLastField(text, " run=", row->fields[RUN]);
    TakeLastField(text, " suspend=", row->fields[SUSPEND]);
    TakeLastField(text, " load=", row->fields[LOAD]);
    TakeLastField(text, " target=", row->fields[TARGET]);
    TakeLastField(text, " pid=", row->fields[PID]);
    const char *image = text;
    const char *leadEnd = strncmp(text, "would hold by ", 14) == 0 ? strstr(text, " rule: ") : nullptr;
    if (leadEnd) {
        image = leadEnd + strlen(" rule: ");
        /* "would hold by session rule: " names the rule where no rule= does. */
        if (strcmp(row->fields[RULE], "-") == 0)
            snprintf(row->fields[RULE], FIELD_BYTES, "%.*s", (int)(leadEnd - (text + 14)), text + 14);
    }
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

static void PrintRow(const char *const fields[TABLE_COLUMNS], const size_t widths[TABLE_COLUMNS],
                     size_t shownColumns)
{
    for (size_t column = 0; column < shownColumns; column++) {
        if (column + 1 == shownColumns)
            printf("%s\n", fields[column]);
        else
            printf("%-*s  ", (int)widths[column], fields[column]);
    }
}

static void PrintTable(const StatusRow *rows, uint32_t count)
{
    size_t widths[TABLE_COLUMNS];
    for (size_t column = 0; column < TABLE_COLUMNS; column++) {
        widths[column] = strlen(columnTitles[column]);
        for (uint32_t i = 0; i < count; i++)
            if (strlen(rows[i].fields[tableColumns[column]]) > widths[column])
                widths[column] = strlen(rows[i].fields[tableColumns[column]]);
    }
    /* The time yielding only where a hold tells one (HoldWhenBusyPct). */
    size_t shown = TABLE_COLUMNS - 1;
    for (uint32_t i = 0; i < count; i++)
        if (strcmp(rows[i].fields[YIELDING], "-") != 0)
            shown = TABLE_COLUMNS;
    PrintRow(columnTitles, widths, shown);
    for (uint32_t i = 0; i < count; i++) {
        const char *fields[TABLE_COLUMNS];
        for (size_t column = 0; column < TABLE_COLUMNS; column++)
            fields[column] = rows[i].fields[tableColumns[column]];
        PrintRow(fields, widths, shown);
    }
}

/* What a failed call says about access: no access, or another failure. */
static int FailureStatus(uint32_t error)
{
    return error == OS_ERROR_ACCESS_DENIED ? STATUS_EXIT_NO_ACCESS : STATUS_EXIT_FAILED;
}

static int PrintFailure(const char *call)
{
    uint32_t error = OsGetLastError();
    printf("%s failed - %s\n", call, SystemErrorText(ErrorTextBuffer, sizeof ErrorTextBuffer));
    return FailureStatus(error);
}

/* The service's state from the service manager: STATUS_EXIT_RUNNING, or
 * the exit status that says why there is nothing to show (said on the
 * console). */
static int ServiceRuns(void)
{
    OsScHandle manager = OsOpenSCManager(OS_SC_MANAGER_CONNECT);
    if (!manager)
        return PrintFailure("OpenSCManager");
    int runs = STATUS_EXIT_FAILED;
    OsScHandle service = OsOpenService(manager, SERVICE_NAME, OS_SERVICE_QUERY_STATUS);
    if (!service) {
        if (OsGetLastError() == OS_ERROR_SERVICE_DOES_NOT_EXIST) {
            printf("%s is not installed.\n", SERVICE_DISPLAY_NAME);
            runs = STATUS_EXIT_NOT_INSTALLED;
        } else {
            runs = PrintFailure("OpenService");
        }
    } else {
        OsServiceStatus status = {};
        if (!OsQueryServiceStatus(service, &status)) {
            runs = PrintFailure("QueryServiceStatus");
        } else if (status.dwCurrentState != OS_SERVICE_RUNNING) {
            printf("%s is not running.\n", SERVICE_DISPLAY_NAME);
            runs = STATUS_EXIT_NOT_RUNNING;
        } else {
            runs = STATUS_EXIT_RUNNING;
        }
        OsCloseServiceHandle(service);
    }
    OsCloseServiceHandle(manager);
    return runs;
}

int PrintThrottleStatus(void) { return PrintThrottleStatusAs(STATUS_TABLE); }

int PrintThrottleStatusAs(StatusFormat format)
{
    int runs = ServiceRuns();
    if (runs != STATUS_EXIT_RUNNING)
        return runs;
    OsKey status;
    long result = OsRegOpenKeyEx(STATUS_KEY_PATH, OS_KEY_READ, &status);
    if (result != OS_ERROR_SUCCESS) {
        OsSetLastError((uint32_t)result);
        printf("The Status key cannot be read - %s\n",
               SystemErrorText(ErrorTextBuffer, sizeof ErrorTextBuffer));
        return FailureStatus((uint32_t)result);
    }
    StatusRow *rows = (StatusRow *)OsAllocate(sizeof(StatusRow) * STATUS_ROWS);
    if (!rows) {
        printf("Not enough memory to read the Status key.\n");
        OsRegCloseKey(status);
        return STATUS_EXIT_FAILED;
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
    if (format != STATUS_TABLE)
        PrintStatusCsv(rows, count, format == STATUS_CSV);
    else if (count == 0)
        printf("%s is running and holds no thread.\n", SERVICE_DISPLAY_NAME);
    else
        PrintTable(rows, count);
    OsFree(rows);
    return STATUS_EXIT_RUNNING;
}
