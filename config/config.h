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
#define ACCOUNTS_KEY_PATH PARAMETERS_KEY_PATH "\\Accounts"
#define STATISTICS_KEY_PATH SERVICE_KEY_PATH "\\Statistics"
#define COUNT_KEY_PATH STATISTICS_KEY_PATH "\\Count"
#define TIME_KEY_PATH STATISTICS_KEY_PATH "\\Time"
/* Per account, made by the first throttle counted there: value names may
 * hold the backslash of DOMAIN\name, key names may not. */
#define ACCOUNTS_STATISTICS_KEY_PATH STATISTICS_KEY_PATH "\\Accounts"
#define ACCOUNT_COUNT_KEY_PATH ACCOUNTS_STATISTICS_KEY_PATH "\\Count"
#define ACCOUNT_TIME_KEY_PATH ACCOUNTS_STATISTICS_KEY_PATH "\\Time"
/* Volatile: one value per live throttle, named by its thread id. */
#define STATUS_KEY_PATH SERVICE_KEY_PATH "\\Status"

#define SETTING_TEXT_BYTES 1024

struct Controller;

struct Settings {
    uint32_t ProcessorCount;
    /* The base threshold in hundredths of a percent of the machine, read by
     * the chosen controller's rule: whole percent from 3 to 100 (classic),
     * or with up to two decimals (fine). */
    uint32_t CPUThresholdHundredths;
    char ThreadOverloadActionStart[SETTING_TEXT_BYTES];
    char ThreadOverloadActionStop[SETTING_TEXT_BYTES];
    uint32_t MainSampleTime;              /* milliseconds */
    uint32_t MaxProcesses;
    /* The controller in use, from Parameters\FineControl and, under fine
     * control, Parameters\ReportOnly: the one place those values are read. */
    const Controller *ChosenController;
    /* Parameters\SessionThresholdPct under fine control, in hundredths of
     * the machine; 0: no session budget but the Accounts entries'. */
    uint32_t SessionThresholdHundredths;
    /* Parameters\TrustedExclusions (REG_DWORD or text 1), under every
     * controller: a bare name in Exceptions excludes only an image that
     * lies directly in the Windows folder, System32 or SysWOW64. */
    bool TrustedExclusions;
    /* Fine control or report-only: the rules that read paths and patterns
     * in Exceptions and Applications. */
    bool FineRules;
    /* Parameters\HoldWhenBusyPct under fine control, in hundredths of the
     * machine; 0: holds never give way to an idle machine. */
    uint32_t HoldWhenBusyHundredths;
    /* Parameters\MetricsFolder: where every pass writes the metrics file;
     * empty for none. */
    char MetricsFolder[SETTING_TEXT_BYTES];
    /* Parameters\MaxPauseMs under fine control: the longest a held thread
     * stays suspended at a time (10 to 1000; DEFAULT_MAX_PAUSE_MS else). */
    uint32_t MaxPauseMs;
};

#define DEFAULT_MAX_PAUSE_MS 100u

/* Written by LoadSettings before the monitor thread exists; read-only after. */
extern Settings ServiceSettings;

void WriteDefaultConfiguration(void);
int LoadSettings(void);

/* The reading rule for text values: true with the text (NUL-terminated, cut
 * at its first NUL or at the returned size) when the value exists, fits the
 * buffer and has at least 2 bytes; false means absent. */
bool ReadTextValue(OsKey key, const char *name, char *text, uint32_t bufferBytes);
/* The reading rule for numbers: true when the value exists, fits the buffer
 * and has at least 2 bytes, with the data's size in *textBytes. The text is
 * bounded by that size, not by a NUL: data that fills the buffer has none,
 * and is parsed within it like any other. */
bool ReadNumberText(OsKey key, const char *name, char *text, uint32_t bufferBytes,
                    uint32_t *textBytes);
/* The number rule: blanks, one sign, digits, 32-bit wrap, taken unsigned.
 * It stops at a NUL, and the second form after textBytes bytes. */
uint32_t ParseSettingNumber(const char *text);
uint32_t ParseSettingNumberWithin(const char *text, size_t textBytes);

/* FineControl and ReportOnly by the switch rule, with their warnings and
 * the report-only event of the controller chosen (controller_switches.cpp). */
enum ControllerChoice {
    CHOOSE_CLASSIC,
    CHOOSE_FINE,
    CHOOSE_REPORT_ONLY,          /* fine control's scan, nothing held */
    CHOOSE_CLASSIC_REPORT_ONLY,  /* the classic scan, nothing held */
};
ControllerChoice ReadControllerSwitches(OsKey key);
/* Parameters\ThrottleEvents by the switch rule: absent or unread is off
 * (warning 1804 for a value that is not a switch word). */
bool ReadThrottleEvents(OsKey key);
/* TrustedExclusions by the switch rule (trusted_exclusions.cpp): off when
 * absent or not a switch word, with warning 1831 then. */
bool ReadTrustedExclusions(OsKey key);
/* Event 1800 with the settings in force (the Exceptions and Applications
 * entries counted in the registry): the fine controller's start event. */
void ReportEffectiveSettings(void);
/* What a setting read, as text fit for an event: printable characters up
 * to the first NUL, within textBytes, shortened to fit. */
void DescribeSettingText(const char *text, size_t textBytes, char *description, size_t size);

bool LoadExclusions(void);
/* Whether the image name matches a bare name of the list. */
bool IsExcluded(const char *imageName);
/* Whether the process is excluded (trusted_exclusions.cpp): a bare name
 * matches its image name; under fine control and report-only a full path
 * or a pattern of paths matches its image's path, and a pattern of names
 * its name. With TrustedExclusions, a bare name or a pattern of names
 * excludes only where the image lies directly in the Windows folder,
 * System32 or SysWOW64, or where its path can't be read. The path is read
 * only when an entry needs it, once per process. */
bool IsProcessExcluded(const OsProcessEntry *entry);
/* A scan's walk begins: a process no walk met in the last two is
 * forgotten with its path. */
void BeginExclusionWalk(void);
/* The bare names of Exceptions that TrustedExclusions narrows, "a, b",
 * into text; 0 when there are none or the setting is off. */
size_t FormatNarrowedExclusions(char *text, size_t textBytes);
/* The process's image path, read once while it lives (trusted_exclusions.cpp);
 * null when it can't be read. */
const char *ProcessImagePath(const OsProcessEntry *entry);

/* Entries beyond a bare name (entry_patterns.cpp): a name with a
 * backslash is a full path, matched against the image's path; * and ?
 * are wildcards (fine control and report-only); all in any ASCII letter
 * case. */
bool HasWildcards(const char *text);
bool NamesAPath(const char *name);
/* A path or a pattern (a backslash or a *; then ? is a wildcard too). */
bool IsSpecificEntry(const char *name);
bool WildcardMatches(const char *pattern, const char *text);
bool SpecificEntryMatches(const char *name, const OsProcessEntry *entry);
/* Larger for the more specific: a full path, then a pattern (the longer
 * the more), then a bare name. */
uint32_t EntrySpecificity(const char *name);
/* Forgets the full-path entries and every kept path, as in a new process. */
void ResetTrustedExclusions(void);
/* An Exceptions entry that is a path or a pattern, for LoadExclusions. */
void AddExclusionPath(const char *path);
/* Under fine control, besides the Exceptions: an image a session cannot
 * live without (dwm.exe, csrss.exe, ...: session_essentials.cpp) when it
 * lies directly in the Windows folder, System32 or SysWOW64, or when its
 * path cannot be read. */
bool SessionNeedsImage(uint32_t processId, const char *imageName);
/* The classic rules in whole percent: the base threshold from its text (3
 * to 100, otherwise the default with its event), in hundredths; and an
 * application's threshold (1 to 100, otherwise the base with event 1204). */
uint32_t ReadClassicBaseThreshold(const char *text, size_t textBytes);
int GetApplicationThreshold(const char *imageName, uint32_t *thresholdPct);

/* The Status key at the service's start: whatever is left goes, an empty
 * volatile key takes its place. At the stop: every value goes, the key
 * stays. Both are silent. */
void ResetStatusKey(void);
void EmptyStatusKey(void);

/* ---- Fine control's thresholds, in hundredths of a percent ----------------- */

/* The number rule with up to two decimals: "15" is 1500 (the number rule's
 * reading times 100, wrap included), "1.5" is 150, " 0.75%" is 75; digits
 * after the second decimal are ignored. */
uint64_t ParseSettingHundredths(const char *text);
uint64_t ParseSettingHundredthsWithin(const char *text, size_t textBytes);
/* The base threshold from its text by the fine range: at least 3.00 or half
 * a processor (50/N points), whichever is lower, and at most 100.00;
 * otherwise the default, with the classic event. */
uint32_t ReadFineBaseThreshold(const char *text, size_t textBytes);
/* GetApplicationThreshold at fine resolution: an entry from 0.01 to 100.00,
 * otherwise the base threshold (with event 1204 for an entry out of range). */
int GetApplicationThresholdHundredths(const char *imageName, uint32_t *thresholdHundredths);
/* The Applications key copied once for a pass over many processes
 * (application_entries.cpp): a lookup in the copy answers exactly as a
 * read of the image's entry would, and reads the registry itself wherever
 * only the registry can say (a name beyond ASCII, a key that could not be
 * copied). Release frees what Read took, after a fault too. */
#define APPLICATION_ENTRIES_INLINE 16u
struct ApplicationEntry {
    char name[260];              /* as long as an image name can be */
    char text[64];
    uint32_t textBytes;
    bool present;                /* read as a text, not absent */
};
struct ApplicationEntries {
    enum { ReadEach, NoKey, Copied } state;
    OsKey key;                   /* open only while the copy is taken */
    uint32_t count;
    ApplicationEntry inlineItems[APPLICATION_ENTRIES_INLINE];
    ApplicationEntry *items;     /* those beyond the inline ones */
    uint32_t capacity;           /* of items */
    /* Full paths and patterns, as copied (entry_patterns.cpp's rules). */
    ApplicationEntry *specific;
    uint32_t specificCount, specificCapacity;
};
void ReadApplicationEntries(ApplicationEntries *entries);
void ReleaseApplicationEntries(ApplicationEntries *entries);
/* GetApplicationThresholdHundredths answered from the copy. */
int GetCopiedThresholdHundredths(const ApplicationEntries *entries, const char *imageName,
                                 uint32_t *thresholdHundredths);
/* The same for a process: the most specific of the copy's full-path and
 * pattern entries that matches it, else its image name's entry. */
int GetProcessThresholdHundredths(const ApplicationEntries *entries, const OsProcessEntry *entry,
                                  uint32_t *thresholdHundredths);

void CountThrottleEvent(const char *imageName);
void AddThrottleTime(const char *imageName, uint32_t seconds);

/* ---- Session budgets under fine control (session_budgets.cpp) -------------- */

/* SessionThresholdPct from the open Parameters key: 0.01 to 100.00 by the
 * hundredths rule; absent or empty: 0, no budget; out of range: warning
 * 1860 naming the text read, and 0. */
uint32_t ReadSessionThreshold(OsKey parameters);
/* HoldWhenBusyPct from the open Parameters key: 0.01 to 100 as a text,
 * REG_DWORD or REG_QWORD; absent or empty: 0; anything else: warning 1862
 * naming what was read, and 0 (hold_when_busy_setting.cpp). */
uint32_t ReadHoldWhenBusy(OsKey parameters);
/* MaxPauseMs from the open Parameters key by the typed number rule: 10 to
 * 1000 as a text or a REG_DWORD; absent or empty: the default; otherwise
 * warning 1890 naming what was read, and the default (max_pause.cpp). */
uint32_t ReadMaxPause(OsKey parameters);
/* Whether any session may have a budget in this pass: SessionThresholdPct
 * is set, or Parameters\Accounts holds a value. */
bool SessionBudgetsInUse(void);
/* The budget of each session of the account (hundredths; 0: none): its
 * Accounts entry, "DOMAIN\name" before "name", any letter case, in place of
 * SessionThresholdPct; an entry of 100 gives its sessions no budget (its
 * processes are still held by their applications' thresholds), as does
 * "exclude". An entry out of range gets warning 1861 and
 * SessionThresholdPct applies. */
uint32_t AccountSessionBudget(const char *domainName, const char *userName);
/* Whether the account's entry (found as above) is "exclude", any letter
 * case: its processes are left out of every rule. */
bool AccountIsExcluded(const char *domainName, const char *userName);
/* Whether any Accounts entry is "exclude": without one no owner need be
 * looked up for it. */
bool AnyAccountExcluded(void);
/* A thread under this load is never held for its session: the fine thread
 * threshold's floor, 2.00, capped at 90% of one processor. */
uint32_t SessionCandidateFloorHundredths(void);
/* "DOMAIN\name", or "name" without a domain, into textBytes. */
void FormatAccountName(const char *domainName, const char *userName, char *text,
                       size_t textBytes);
/* Statistics\Accounts\Count and ...\Time, one REG_DWORD per account
 * named as FormatAccountName writes it. */
void CountAccountThrottle(const char *domainName, const char *userName);
void AddAccountThrottleTime(const char *domainName, const char *userName, uint32_t seconds);

#endif
