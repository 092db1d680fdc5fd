/* -status csv: the Status values as RFC 4180 csv, for scripts. */
#include "service/service.h"
#include "service/status_rows.h"

#include <cstdio>
#include <cstring>

static const char *const csvTitles[FIELD_COUNT] = {
    "image", "pid", "tid", "target", "load", "suspend", "run", "floor", "controller",
    "since", "rule", "budget", "yielding", "session", "account"};

static void PrintCsvField(const char *field)
{
    if (!strpbrk(field, ",\"\r\n")) {
        fputs(field, stdout);
        return;
    }
    putchar('"');
    for (const char *at = field; *at; at++) {
        if (*at == '"')
            putchar('"');
        putchar(*at);
    }
    putchar('"');
}

/* The console's text mode turns each line end into CR LF, as RFC 4180 has it. */
void PrintStatusCsv(const StatusRow *rows, uint32_t count, bool header)
{
    if (header) {
        fputs("time", stdout);
        for (int column = 0; column < FIELD_COUNT; column++)
            printf(",%s", csvTitles[column]);
        putchar('\n');
    }
    OsLocalTime now;
    OsGetLocalTime(&now);
    char time[48];
    snprintf(time, sizeof time, "%04u-%02u-%02u %02u:%02u:%02u", (unsigned)now.wYear, (unsigned)now.wMonth, (unsigned)now.wDay,
             (unsigned)now.wHour, (unsigned)now.wMinute, (unsigned)now.wSecond);
    for (uint32_t i = 0; i < count; i++) {
        fputs(time, stdout);
        for (int column = 0; column < FIELD_COUNT; column++) {
            putchar(',');
            PrintCsvField(rows[i].fields[column]);
        }
        putchar('\n');
    }
    fflush(stdout);
}
