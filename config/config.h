/*
 * Configuration and statistics: the registry layout under the service key,
 * the settings record, the exclusion list, application thresholds and the
 * per-application usage totals.
 */
#ifndef LARKSPIRE_CONFIG_H
#define LARKSPIRE_CONFIG_H

#include "platform/platform.h"

#include <stddef.h>
#include <stdint.h>

#define SERVICE_KEY_PATH "SYSTEM\\CurrentControlSet\\Services\\LarkspireCPU"
#define PARAMETERS_KEY_PATH SERVICE_KEY_PATH "\\Parameters"
#define APPLICATIONS_KEY_PATH PARAMETERS_KEY_PATH "\\Applications"
#define EXCEPTIONS_KEY_PATH PARAMETERS_KEY_PATH "\\Exceptions"
#define STATISTICS_KEY_PATH SERVICE_KEY_PATH "\\Statistics"
#define COUNT_KEY_PATH STATISTICS_KEY_PATH "\\Count"
#define TIME_KEY_PATH STATISTICS_KEY_PATH "\\Time"
/* Volatile: one value per live throttle, named by its thread id. */
#define STATUS_KEY_PATH SERVICE_KEY_PATH "\\Status"

#define SETTING_TEXT_BYTES 1024

struct Settings {
    uint32_t ProcessorCount;
    uint32_t CPUThresholdPct;             /* 3 to 100 */
    char ThreadOverloadActionStart[SETTING_TEXT_BYTES];
    char ThreadOverloadActionStop[SETTING_TEXT_BYTES];
    uint32_t MainSampleTime;              /* milliseconds */
    uint32_t MaxProcesses;
    bool FineControl;                     /* the fine controller instead of the classic */
};

/* Written by LoadSettings before the monitor thread exists; read-only after. */
extern Settings ServiceSettings;

void WriteDefaultConfiguration(void);
int LoadSettings(void);

/* The reading rule for text values: true with the text (NUL-terminated, cut
 * at its first NUL or at the returned size) when the value exists, fits the
 * buffer and has at least 2 bytes; false means absent. */
bool ReadTextValue(OsKey key, const char *name, char *text, uint32_t bufferBytes);
/* The reading rule for numbers: true with the number when the value exists,
 * fits the buffer and has at least 2 bytes; the number rule reads at most
 * the bytes returned, so data that fills the buffer without a NUL is parsed
 * within it. */
bool ReadNumberValue(OsKey key, const char *name, char *text, uint32_t bufferBytes,
                     uint32_t *number);
/* The number rule: blanks, one sign, digits, 32-bit wrap, taken unsigned.
 * It stops at a NUL, and the second form after textBytes bytes. */
uint32_t ParseSettingNumber(const char *text);
uint32_t ParseSettingNumberWithin(const char *text, size_t textBytes);

bool LoadExclusions(void);
bool IsExcluded(const char *imageName);
int GetApplicationThreshold(const char *imageName, uint32_t *threshold);

/* The Status key at the service's start: whatever is left goes, an empty
 * volatile key takes its place. At the stop: every value goes, the key
 * stays. Both are silent. */
void ResetStatusKey(void);
void EmptyStatusKey(void);

void CountThrottleEvent(const char *imageName);
void AddThrottleTime(const char *imageName, uint32_t seconds);

#endif
