/*
 * The rows of -status (status_command.cpp): every field of a Status value,
 * taken apart, and the forms they are printed in.
 */
#ifndef LARKSPIRE_STATUS_ROWS_H
#define LARKSPIRE_STATUS_ROWS_H

#include <stdint.h>

#define FIELD_BYTES 264u

/* Every field of a Status value ("-" where it has none). */
enum Column {
    IMAGE, PID, TID, TARGET, LOAD, SUSPEND, RUN,
    FLOOR,      /* a fine hold at its floor: the floor */
    CONTROLLER, SINCE, RULE, BUDGET,
    YIELDING,   /* HoldWhenBusyPct's time yielding, where a hold tells one */
    SESSION, ACCOUNT,
    FIELD_COUNT
};

struct StatusRow {
    char fields[FIELD_COUNT][FIELD_BYTES];
};

/* One Status value (named by its thread id) taken apart. */
void ParseStatusValue(const char *name, const char *value, StatusRow *row);

enum StatusFormat {
    STATUS_TABLE,
    STATUS_CSV,            /* the header line, then a line per row */
    STATUS_CSV_ROWS_ONLY,  /* the rows alone, appended to an earlier reading's */
};

/* What -status prints in that form: 0 when it could read the state, 1
 * otherwise, as PrintThrottleStatus. */
int PrintThrottleStatusAs(StatusFormat format);

/* The rows as RFC 4180 csv (status_csv.cpp): a first column with the local
 * time of the reading, then every field in the Status value's order; a
 * field that holds a comma, a quote or a line break is quoted, its quotes
 * doubled. The header line first when asked. */
void PrintStatusCsv(const StatusRow *rows, uint32_t count, bool header);

#endif
