/*
 * What every layer may use and none owns: the units of loads and
 * thresholds, the rule that shares a threshold among throttles, and the
 * array that grows by doubling.
 */
#ifndef LARKSPIRE_BASE_H
#define LARKSPIRE_BASE_H

#include <stddef.h>
#include <stdint.h>

/* Loads, thresholds and budgets are hundredths of a percent of the machine. */
#define HUNDREDTHS_PER_PERCENT 100u
#define WHOLE_MACHINE_HUNDREDTHS 10000u

/* "15", "1.5", "0.75": the shortest text that keeps the value, as a
 * setting would be written. */
void FormatHundredths(uint32_t hundredths, char *text, size_t textBytes);
/* "15.00", "0.75": always two decimals, as events and Status values show
 * loads, targets and budgets. */
void FormatHundredthsFixed(uint64_t hundredths, char *text, size_t textBytes);

/* A threshold shared by sharing throttles (0 counts as 1), never below 1
 * in its own unit. */
uint32_t SharedThreshold(uint32_t threshold, uint32_t sharing);

/* Makes room for one more item in an array of count items of itemBytes:
 * doubles its capacity when it is full (from firstCapacity when it has
 * none), moving the items. False, with the array unchanged, when no room
 * can be had. */
bool MakeRoom(void **items, uint32_t count, uint32_t *capacity, size_t itemBytes,
              uint32_t firstCapacity);

#endif
