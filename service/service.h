/*
 * The service host: program entry, lifecycle, event log, installation.
 * Also the process-wide state the other subsystems read: the stop flag,
 * the live-throttle count, the event catalogue and guarded regions.
 */
#ifndef LARKSPIRE_SERVICE_H
#define LARKSPIRE_SERVICE_H

#include "platform/platform.h"

#include <atomic>
#include <stdint.h>
#include <string>

#define SERVICE_NAME "LarkspireCPU"
#define SERVICE_DISPLAY_NAME "Larkspire CPU"

/* ---- Event log ----------------------------------------------------------- */

/* Every entry the service writes. The text of each is in the catalogue
 * (event_catalogue.cpp); several keys share an id, some share a text. */
enum EventKey {
    EV_LOADING,                 /* 100 */
    EV_INCORRECT_VERSION,       /* 1100 */
    EV_DISPATCHER_FAILED,       /* 1101 */
    EV_FAILED_TO_RUN,           /* 1200 */
    EV_MAIN_THREAD_FAILED,      /* 1201 */
    EV_SAMPLE_TIME_TOO_LOW,     /* 1202 */
    EV_BASE_THRESHOLD_RANGE,    /* 1203 */
    EV_APP_THRESHOLD_RANGE,     /* 1204 */
    EV_THREAD_EXCEPTION,        /* 1310 */
    EV_PROCESS_LIST_EXCEPTION,  /* 1320 */
    EV_THREAD_LIST_EXCEPTION,   /* 1330 */
    EV_THREAD_QUERY_FAILED,     /* 1340 */
    EV_PROCESS_OVERFLOW,        /* 1340 */
    EV_NO_EXCEPTIONS,           /* 1340 */
    EV_SCAN_ERROR,              /* 1341 */
    EV_THRESHOLD_TOO_LOW,       /* 1430 */
    EV_ESTIMATE_BAD_VALUES,     /* 1510 */
    EV_ESTIMATE_EXCEPTION,      /* 1511 */
    EV_CONVERT_EXCEPTION,       /* 1520 */
    EV_TIMES_EXCEPTION,         /* 1530 */
    EV_OWNER_EXCEPTION,         /* 1540 */
    EV_OPEN_THREAD_EXCEPTION,   /* 1601 */
    EV_KERNEL32_LOAD_ERROR,     /* 1602 */
    EV_PRIVILEGE_OPEN_TOKEN,    /* 1750 */
    EV_PRIVILEGE_LOOKUP,        /* 1751 */
    EV_PRIVILEGE_ADJUST,        /* 1752 */
    EV_APP_THRESHOLD_RANGE_FINE, /* 1204, the base threshold as a setting's text */
    EV_BASE_THRESHOLD_RANGE_READ, /* 1203, with the value read and the range */
    EV_APP_THRESHOLD_RANGE_READ, /* 1204, with the value read and the range */
    EV_EFFECTIVE_SETTINGS,      /* 1800 */
    EV_FINE_CONTROL_UNREAD,     /* 1801 */
    EV_THROTTLE_BEGUN,          /* 1810 */
    EV_THROTTLE_ENDED,          /* 1811 */
    EV_REPORT_ONLY,             /* 1870 */
    EV_WOULD_HOLD_BEGUN,        /* 1871 */
    EV_WOULD_HOLD_ENDED,        /* 1872 */
    EV_SESSION_THRESHOLD_RANGE, /* 1860 */
    EV_ACCOUNT_BUDGET_RANGE,    /* 1861 */
    EV_HOLD_WHEN_BUSY_RANGE,    /* 1862 */
    EV_LEDGER_RELEASED_AT_START, /* 1820 */
    EV_LEDGER_NOT_OPENED,       /* 1821 */
    EV_LEDGER_SET_ASIDE,        /* 1822 */
    EV_LEDGER_REFUSED,          /* 1823 */
    EV_LEDGER_FULL,             /* 1824 */
    EV_WARDEN_NOT_STARTED,      /* 1825 */
    EV_WARDEN_RESTARTED,        /* 1826 */
    EV_METRICS_NOT_WRITTEN,     /* 1880 */
    EV_FINE_ONLY_SETTING,       /* 1803 */
    EV_REPORT_ONLY_UNREAD,      /* 1873 */
    EV_REPORT_ONLY_CLASSIC,     /* 1874 */
    EV_WARNING_REPEATED,        /* 1802 */
    EV_LEDGER_LOST,             /* 1827 */
    EV_THROTTLE_EVENTS_UNREAD,  /* 1804 */
    EV_MAX_PAUSE_RANGE,         /* 1890 */
    EV_HOLD_AT_FLOOR,           /* 1891 */
    EV_TRUSTED_EXCLUSIONS,      /* 1830 */
    EV_TRUSTED_EXCLUSIONS_UNREAD, /* 1831 */
    EV_KEY_COUNT
};

/* The first id whose entries carry one string per field of their text
 * (event_catalogue.cpp); the same number is in cmake/event_messages.cmake. */
#define FIELD_EVENTS_FROM 1800u
/* The most fields an entry has, and the bytes of all its fields together. */
#define EVENT_FIELDS_MAX 16u
#define EVENT_FIELD_BYTES 1024u

struct EventDefinition {
    EventKey key;               /* its own index in the catalogue */
    uint32_t id;
    uint16_t type;              /* OS_EVENT_ERROR, _WARNING or _INFORMATION */
    const char *text;           /* a printf format where the entry has arguments */
};
extern const EventDefinition EventCatalogue[EV_KEY_COUNT];

/* The event source's registration, which lets Event Viewer find the
 * message table in the executable: EventMessageFile (REG_EXPAND_SZ, the
 * executable's path) and TypesSupported (REG_DWORD 7). */
#define EVENT_SOURCE_KEY_PATH \
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" SERVICE_NAME
/* Both are silent: the console operations say nothing about the registration. */
void RegisterEventSourceKey(const char *modulePath);
void DeleteEventSourceKey(void);

/* Writes one Application log entry under the source LarkspireCPU, with the
 * text as its only string. Failures are silent. The text is not formatted. */
void LogEvent(const char *text, uint32_t eventId, uint16_t eventType);
/* Writes a catalogue entry, its text formatted with the arguments into a
 * buffer of bufferBytes (the size the call site's buffer has); an entry
 * from FIELD_EVENTS_FROM on instead carries each argument, formatted by its
 * own conversion, as a string of its own ("-" for an empty one, which some
 * logs would drop). The key
 * travels as an int: va_start is not defined after a parameter that
 * undergoes promotion, as an enumeration does. Called only by the typed
 * calls below, which give it the arguments the entry's text reads. */
void LogCatalogueEventArguments(uint32_t bufferBytes, int key, ...);

/* One typed call per catalogue entry, LogCatalogueEvent_<key>(bufferBytes,
 * ...), generated from event_catalogue.cpp by cmake/event_calls.cmake. */
#include "service/event_arguments.h"
#include "service/event_calls.h"

/* LogCatalogueEvent(EV_X, arguments...) writes entry EV_X. The key must be
 * the entry's name itself: it picks the typed call, so that arguments that
 * do not fit the entry's text are a compile error. g++ and clang accept
 * __VA_OPT__ in C++17. */
#define LogCatalogueEventSized(bufferBytes, key, ...) \
    LogCatalogueEvent_##key(bufferBytes __VA_OPT__(, ) __VA_ARGS__)
#define LogCatalogueEvent(key, ...) LogCatalogueEventSized(1024, key __VA_OPT__(, ) __VA_ARGS__)

/* Entries of that id the log took since the service started (the
 * metrics file); ResetEventCounts puts them back to 0 (tests). */
uint32_t EventsWrittenWithId(uint32_t eventId);
void ResetEventCounts(void);

/* The metrics file (metrics_file.cpp): written after every pass into
 * Parameters\MetricsFolder when it is set, as MonitorPassEnded. */
void WriteMetricsFile(uint64_t passMs, uint64_t cpu100ns);
/* Builds the file's text as it would be written now. */
void FormatMetrics(uint64_t passMs, uint64_t cpu100ns, std::string *text);
void ResetMetricsFileState(void);

/* The text of the thread's last error, "text  code (0xhex)", or "" when the
 * system has none or it does not fit. Returns buffer. */
char *SystemErrorText(char *buffer, uint32_t size);
extern char ErrorTextBuffer[256];

/* Runs a guarded region; on a platform fault writes the key's entry and
 * returns 0. Returns 1 when the region ran to its end. The key names an
 * entry without arguments: its typed call is what a fault writes. */
#define RunGuarded(region, context, faultEvent) \
    RunGuardedRegion(region, context, LogCatalogueEvent_##faultEvent)
int RunGuardedRegion(OsRegion region, void *context, void (*logFault)(uint32_t bufferBytes));

/* The one rule for handles that a fault may leave open. Inside a region,
 * CloseHandleInSlot empties the slot only once the close returned, so that
 * a close that faults leaves the handle to the clean-up. The clean-up
 * closes with CloseHandleAfterFault, which empties the slot first, so that
 * a close that faults there is reported with faultEvent and never retried
 * on a handle that may be closed. An empty slot (null or
 * OS_INVALID_HANDLE) is left alone. */
void CloseHandleInSlot(OsHandle volatile *slot);
#define CloseHandleAfterFault(slot, faultEvent) \
    CloseHandleAfterFaultLogged(slot, LogCatalogueEvent_##faultEvent)
void CloseHandleAfterFaultLogged(OsHandle volatile *slot, void (*logFault)(uint32_t bufferBytes));

/* ---- Warnings that do not flood (warning_limiter.cpp) ---------------------- */

/* Whether warning key about subject (a setting, an entry, an image), naming
 * value (what was read), is to be written now: the first time, when value
 * differs from the one last written, and once an hour while it goes on.
 * Otherwise false, and the repeat is counted. *repeats: how many times the
 * same warning came unwritten since it was last written (0 unless an hour
 * passed). Any thread may call it. */
bool WarningIsDue(int key, const char *subject, const char *value, uint32_t *repeats);
/* Forgets every warning: at the service's start, and between tests. */
void ResetWarningLimiter(void);

/* WarnOnce(EV_X, subject, value, arguments...): LogCatalogueEvent(EV_X,
 * arguments...) when the warning is due; after an hour of repeats, also
 * event EV_WARNING_REPEATED with their count. */
#define WarnOnce(key, subject, value, ...)                                              \
    do {                                                                                \
        uint32_t warnOnceRepeats;                                                       \
        if (WarningIsDue((int)key, subject, value, &warnOnceRepeats)) {                 \
            LogCatalogueEvent(key __VA_OPT__(, ) __VA_ARGS__);                          \
            if (warnOnceRepeats)                                                        \
                LogCatalogueEvent(EV_WARNING_REPEATED, (unsigned)EventCatalogue[key].id, \
                                  subject, warnOnceRepeats);                            \
        }                                                                               \
    } while (0)

/* ---- Lifecycle ------------------------------------------------------------- */

/* 0 until the stop control sets it to 1; polled by throttle threads. */
extern std::atomic<uint32_t> StopRequested;
inline bool StopIsRequested(void) { return StopRequested.load() != 0; }
/* Waits up to timeoutMs, ended within a moment by a stop request; true when
 * a stop has been requested. A stop seen only through the flag (no stop
 * signal) ends it at the next 100 ms slice. */
bool WaitForStopRequest(uint32_t timeoutMs);

/* Throttles whose target may still be suspended. The stop sequence waits for
 * this to reach zero before it reports the service stopped. */
void RaiseLiveThrottles(void);
void LowerLiveThrottles(void);
int LiveThrottleCount(void);
void ResetLiveThrottles(void);

/* How long the stop sequence waits for live throttles after its first second. */
#define STOP_THROTTLE_WAIT_MS 25000u

int ProgramMain(int argc, char **argv);
[[noreturn]] void PrintUsage(void);
bool ServiceKeyExists(void);

void ServiceMain(uint32_t argc, char **argv);
void ServiceControlHandler(uint32_t control);
void ReportServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHintMs);
void RunService(void);
void RequestStop(void);
int StartMonitorThread(void);
/* Puts the host's process-wide state back to how a new process starts (tests). */
void ResetServiceHostState(void);

/* The -status option: prints what the service holds now as a table, or
 * that it is not installed, not running or holds nothing, and exits with
 * what it found. Needs only read access. */
enum StatusExit {
    STATUS_EXIT_RUNNING = 0,        /* running: its table, or that it holds nothing */
    STATUS_EXIT_FAILED = 1,         /* a call failed for another reason */
    STATUS_EXIT_NOT_INSTALLED = 2,
    STATUS_EXIT_NOT_RUNNING = 3,    /* installed, and stopped or between states */
    STATUS_EXIT_NO_ACCESS = 4,      /* the service manager or the Status key refused access */
};
int PrintThrottleStatus(void);
/* -status with what follows it on the command line: "csv" for csv, then a
 * number of seconds to print again every so often (console_options.cpp). */
int RunStatusCommand(int argc, char **argv);
/* -help: every option (exit 0); -version: the product's version. */
void PrintHelp(void);
void PrintVersion(void);

void InstallService(void);
void RemoveService(void);

#endif
