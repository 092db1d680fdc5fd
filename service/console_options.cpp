/*
 * The console options beside -install and -remove: -status with its form
 * and interval, -help and -version. The two usage lines of -? stay what
 * they are (entry.cpp); -help is the whole usage.
 */
#include "service/service.h"
#include "service/status_rows.h"

#include <cstdio>
#include <cstring>

#ifndef LARKSPIRE_VERSION
#define LARKSPIRE_VERSION "0.0.0"
#endif

static bool IsWord(const char *text, const char *word)
{
    for (; *text && *word; text++, word++) {
        char c = *text >= 'A' && *text <= 'Z' ? (char)(*text - 'A' + 'a') : *text;
        if (c != *word)
            return false;
    }
    return !*text && !*word;
}

/* A whole number of seconds from 1 to a day; 0 for anything else. */
static uint32_t IntervalSeconds(const char *text)
{
    uint32_t seconds = 0;
    for (const char *at = text; *at; at++) {
        if (*at < '0' || *at > '9' || seconds > 86400u)
            return 0;
        seconds = seconds * 10u + (uint32_t)(*at - '0');
    }
    return seconds <= 86400u ? seconds : 0;
}

int RunStatusCommand(int argc, char **argv)
{
    bool csv = false;
    uint32_t intervalSeconds = 0;
    int at = 0;
    if (at < argc && IsWord(argv[at], "csv")) {
        csv = true;
        at++;
    }
    if (at < argc) {
        intervalSeconds = IntervalSeconds(argv[at]);
        at++;
        if (intervalSeconds == 0 || at < argc) {
            printf("usage: %s -status [csv] [SECONDS]\n", SERVICE_DISPLAY_NAME);
            return 1;
        }
    }
    if (intervalSeconds == 0)
        return PrintThrottleStatusAs(csv ? STATUS_CSV : STATUS_TABLE);
    /* Until Ctrl+C ends the process (or, in the simulation, a stop). */
    int status = PrintThrottleStatusAs(csv ? STATUS_CSV : STATUS_TABLE);
    while (!WaitForStopRequest(intervalSeconds * 1000u)) {
        if (!csv)
            printf("\n");
        status = PrintThrottleStatusAs(csv ? STATUS_CSV_ROWS_ONLY : STATUS_TABLE);
        fflush(stdout);
    }
    return status;
}

void PrintHelp(void)
{
    static const char *const lines[] = {
        SERVICE_DISPLAY_NAME " " LARKSPIRE_VERSION
        ": holds runaway threads of applications to their share of the processors.",
        "",
        "Usage: LarkspireCPU.exe OPTION",
        "  -install             register the service (LocalSystem, automatic start) and",
        "                       write the default settings; run again to restore them",
        "  -remove              stop the service and delete it with every setting and",
        "                       statistic",
        "  -status [SECONDS]    what the service holds now, as a table; with SECONDS,",
        "                       again every SECONDS seconds until Ctrl+C",
        "  -status csv [SECONDS]",
        "                       the same as csv (RFC 4180, one header line, every field",
        "                       of each Status value); with SECONDS, new rows appended",
        "  -help                this text",
        "  -version             the version",
        "  -?                   the two usage lines",
        "",
        "Options begin with - or /, in any letter case. Without an option the program",
        "runs as the service, started by the service manager (net start LarkspireCPU).",
        "Settings: HKLM\\SYSTEM\\CurrentControlSet\\Services\\LarkspireCPU\\Parameters.",
    };
    for (const char *line : lines)
        printf("%s\n", line);
}

void PrintVersion(void) { printf("%s %s\n", SERVICE_DISPLAY_NAME, LARKSPIRE_VERSION); }
