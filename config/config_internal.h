/*
 * What the configuration's files share with each other; the rest of the
 * service uses config.h.
 */
#ifndef LARKSPIRE_CONFIG_INTERNAL_H
#define LARKSPIRE_CONFIG_INTERNAL_H

#include "config/config.h"

#define APPLICATION_TEXT_BYTES 64

enum {
    DEFAULT_THRESHOLD_PCT = 15,
    MINIMUM_THRESHOLD_PCT = 3,
    MAXIMUM_THRESHOLD_PCT = 100,
};

/* The image's Applications entry into text (APPLICATION_TEXT_BYTES),
 * bounded by *textBytes as ReadNumberText reads it: 1 when present, 0 when
 * absent, -1 when the key cannot be opened. */
int ReadApplicationEntry(const char *imageName, char *text, uint32_t *textBytes);

/* The same answer from a pass's copy of the key (application_entries.cpp). */
int FindApplicationEntry(const ApplicationEntries *entries, const char *imageName, char *text,
                         uint32_t *textBytes);
/* An image's fine threshold from what its entry read (entry as
 * ReadApplicationEntry returns it), with event 1204 when out of range. */
int FineThresholdFromEntry(const char *imageName, int entry, const char *text,
                           uint32_t textBytes, uint32_t *thresholdHundredths);
/* The events of a fine threshold out of range (range_events.cpp). */
void ReportFineBaseRange(const char *text, size_t textBytes, uint32_t lowestHundredths);
void ReportFineApplicationRange(const char *imageName, const char *text, size_t textBytes,
                                uint32_t baseHundredths);
/* Under the classic controller: warning 1803 once for each of fine
 * control's settings that is set (fine_only_settings.cpp). */
void ReportFineOnlySettings(OsKey parameters);
/* One read-modify-write of a statistic's REG_DWORD under keyPath: the
 * count (monitor thread only) and the time (under the time lock). */
void AddToCountTotal(const char *keyPath, const char *valueName, uint32_t amount);
void AddToTimeTotal(const char *keyPath, const char *valueName, uint32_t seconds);

#endif
