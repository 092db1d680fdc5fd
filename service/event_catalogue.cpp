/*
 * Every entry the service writes to the event log, in one place. Call sites
 * name an entry by its key; ids and texts are never repeated elsewhere.
 * Several entries share an id, and two share a text: each call site still
 * has its own key.
 *
 * A new entry is one line here and its key in EventKey (service.h), in the
 * same place in both. Its text's conversions (%s, %i or %d, %u, and %%)
 * give its typed call, LogCatalogueEvent(EV_KEY, ...), its parameters: the
 * build generates them from this file (cmake/event_calls.cmake), and the
 * message file from its ids (cmake/event_messages.cmake).
 *
 * From FIELD_EVENTS_FROM on an id has one text, and each of its
 * conversions is a field: the entry carries one string per field, which
 * the message table numbers in order (%1, %2, ...), so that a query can
 * select by a field's value. Below it an entry carries its whole text as
 * its one string.
 */
#include "service/service.h"

const EventDefinition EventCatalogue[EV_KEY_COUNT] = {
    {EV_LOADING, 100, OS_EVENT_INFORMATION, "Loading Larkspire CPU"},
    {EV_INCORRECT_VERSION, 1100, OS_EVENT_ERROR, "Incorrect version - Minimum Windows 2000"},
    {EV_DISPATCHER_FAILED, 1101, OS_EVENT_ERROR, "StartServiceCtrlDispatcher failed."},
    {EV_FAILED_TO_RUN, 1200, OS_EVENT_ERROR, "Failed to run:%s %s"},
    {EV_MAIN_THREAD_FAILED, 1201, OS_EVENT_ERROR, "Failed to create Main Thread"},
    {EV_SAMPLE_TIME_TOO_LOW, 1202, OS_EVENT_ERROR, "MainSampleTime to low - set to %i sec."},
    {EV_BASE_THRESHOLD_RANGE, 1203, OS_EVENT_ERROR,
                                 "Base CPUThresholdPct Out of range - set to %i %%"},
    {EV_APP_THRESHOLD_RANGE, 1204, OS_EVENT_ERROR,
                                "Application <%s> CPU Threshold  Out of range - set to %i %%"},
    {EV_THREAD_EXCEPTION, 1310, OS_EVENT_ERROR, "Thread Exception"},
    {EV_PROCESS_LIST_EXCEPTION, 1320, OS_EVENT_ERROR, "ProcessList Exception"},
    {EV_THREAD_LIST_EXCEPTION, 1330, OS_EVENT_ERROR, "ThreadList Exception"},
    {EV_THREAD_QUERY_FAILED, 1340, OS_EVENT_ERROR, "Thread Query failed"},
    {EV_PROCESS_OVERFLOW, 1340, OS_EVENT_ERROR, "Process overflow"},
    {EV_NO_EXCEPTIONS, 1340, OS_EVENT_ERROR, "No Exceptions applications found"},
    {EV_SCAN_ERROR, 1341, OS_EVENT_ERROR, "Processlist Scan Error"},
    {EV_THRESHOLD_TOO_LOW, 1430, OS_EVENT_ERROR, "Active Threshold set to low for %s"},
    {EV_ESTIMATE_BAD_VALUES, 1510, OS_EVENT_WARNING, "EstimatedLoad Bad Values"},
    {EV_ESTIMATE_EXCEPTION, 1511, OS_EVENT_ERROR, "EstLoad Exception"},
    {EV_CONVERT_EXCEPTION, 1520, OS_EVENT_ERROR, "CRT Exception"},
    {EV_TIMES_EXCEPTION, 1530, OS_EVENT_ERROR, "CRT Exception"},
    {EV_OWNER_EXCEPTION, 1540, OS_EVENT_ERROR, "ProcessOwner Exception"},
    {EV_OPEN_THREAD_EXCEPTION, 1601, OS_EVENT_ERROR, "kernel32.dll  Fast call Exception"},
    {EV_KERNEL32_LOAD_ERROR, 1602, OS_EVENT_ERROR, "NT Kernel32 Load Error"},
    {EV_PRIVILEGE_OPEN_TOKEN, 1750, OS_EVENT_ERROR, "Enable Priv. OpenProcessToken failed"},
    {EV_PRIVILEGE_LOOKUP, 1751, OS_EVENT_ERROR, "Enable Priv. LookupPrivilegeValue failed"},
    {EV_PRIVILEGE_ADJUST, 1752, OS_EVENT_ERROR, "Enable Priv. AdjustTokenPrivileges failed"},
    {EV_APP_THRESHOLD_RANGE_FINE, 1204, OS_EVENT_ERROR,
                                     "Application <%s> CPU Threshold  Out of range - set to %s %%"},
    {EV_BASE_THRESHOLD_RANGE_READ, 1203, OS_EVENT_ERROR,
                                      "Base CPUThresholdPct <%s> Out of range %s to 100 - set to %i %%"},
    {EV_APP_THRESHOLD_RANGE_READ, 1204, OS_EVENT_ERROR,
                                     "Application <%s> CPU Threshold <%s> Out of range 0.01 to 100 - set to %s %%"},
    {EV_EFFECTIVE_SETTINGS, 1800, OS_EVENT_INFORMATION,
                               "Settings: controller=%s CPUThresholdPct=%s MainSampleTime=%u processors=%u Exceptions=%u Applications=%u"},
    {EV_FINE_CONTROL_UNREAD, 1801, OS_EVENT_WARNING,
                                "FineControl <%s> is none of 1, 0, true, false, yes, no, on, off - the classic controller runs"},
    {EV_THROTTLE_BEGUN, 1810, OS_EVENT_INFORMATION,
                           "Throttle begun: %s pid=%u tid=%u account=%s session=%s load=%s%% target=%s%% rule=%s budget=%s"},
    {EV_THROTTLE_ENDED, 1811, OS_EVENT_INFORMATION,
                           "Throttle ended: %s pid=%u tid=%u account=%s session=%s held=%s mean load=%s target=%s%% reason=%s rule=%s budget=%s"},
    {EV_REPORT_ONLY, 1870, OS_EVENT_INFORMATION,
                    "Report only: no thread is held, no command runs, no statistic is counted"},
    {EV_WOULD_HOLD_BEGUN, 1871, OS_EVENT_INFORMATION,
                         "Would hold: %s pid=%u tid=%u account=%s session=%s load=%s%% target=%s%% rule=%s budget=%s"},
    {EV_WOULD_HOLD_ENDED, 1872, OS_EVENT_INFORMATION,
                         "Would hold no longer: %s pid=%u tid=%u account=%s session=%s after %s mean load=%s target=%s%% reason=%s rule=%s budget=%s"},
    {EV_SESSION_THRESHOLD_RANGE, 1860, OS_EVENT_WARNING,
                                    "SessionThresholdPct <%s> is %s (0.01 to 100 as a text, REG_DWORD or REG_QWORD) - no session budget"},
    {EV_ACCOUNT_BUDGET_RANGE, 1861, OS_EVENT_WARNING,
                                 "Account <%s> session budget <%s> is %s (0.01 to 100 as a text, REG_DWORD or REG_QWORD) - SessionThresholdPct applies"},
    {EV_HOLD_WHEN_BUSY_RANGE, 1862, OS_EVENT_WARNING,
                              "HoldWhenBusyPct <%s> is %s (0.01 to 100 as a text, REG_DWORD or REG_QWORD) - holds never give way"},
    {EV_LEDGER_RELEASED_AT_START, 1820, OS_EVENT_INFORMATION,
                                 "Resumed %s that the last run of the service left suspended (%s of the ledger; of the others: %s)"},
    {EV_LEDGER_NOT_OPENED, 1821, OS_EVENT_WARNING,
                          "The ledger of held threads %s cannot be opened or created: %s. Until it can (it is tried again at every pass), threads held at an unexpected end of the service stay suspended"},
    {EV_LEDGER_SET_ASIDE, 1822, OS_EVENT_WARNING,
                         "The ledger of held threads %s was %s: it was moved aside to %s and a new ledger takes its place"},
    {EV_LEDGER_REFUSED, 1823, OS_EVENT_WARNING,
                       "The ledger of held threads %s is %s and is not used; it cannot be moved aside: %s. Until it can (it is tried again at every pass), threads held at an unexpected end of the service stay suspended"},
    {EV_LEDGER_FULL, 1824, OS_EVENT_WARNING,
                    "All %i slots of the ledger of held threads are taken: throttles that start while none is free go on without its protection"},
    {EV_WARDEN_NOT_STARTED, 1825, OS_EVENT_WARNING,
                           "The warden cannot be started: %s. It is tried again at every pass; until then threads held at an unexpected end of the service are resumed only at its next start"},
    {EV_WARDEN_RESTARTED, 1826, OS_EVENT_WARNING,
                         "The warden (process %i) had ended; a new warden was started"},
    {EV_METRICS_NOT_WRITTEN, 1880, OS_EVENT_WARNING,
                            "The metrics file %s cannot be written: %s. It is tried again at every pass; this is told again only after a pass has written it"},
    {EV_FINE_ONLY_SETTING, 1803, OS_EVENT_WARNING,
                          "%s acts only under fine control - the classic controller runs and does not read it"},
    {EV_REPORT_ONLY_UNREAD, 1873, OS_EVENT_WARNING,
                           "ReportOnly <%s> is none of 1, 0, true, false, yes, no, on, off - taken as on: no thread is held"},
    {EV_REPORT_ONLY_CLASSIC, 1874, OS_EVENT_INFORMATION,
                            "Report only with the classic controller: no thread is held, no command runs, no statistic is counted, and nothing is reported; would-hold events come only under fine control"},
    {EV_WARNING_REPEATED, 1802, OS_EVENT_WARNING,
                         "Warning %u about <%s> came %u more times in the hour before this one; while it goes on it is written once an hour"},
    {EV_LEDGER_LOST, 1827, OS_EVENT_WARNING,
                    "The ledger of held threads %s was %s while the service ran: a new ledger takes its place with the %s of now, and a new warden guards it; until then the warden of the old one releases them"},
    {EV_THROTTLE_EVENTS_UNREAD, 1804, OS_EVENT_WARNING,
                               "ThrottleEvents <%s> is none of 1, 0, true, false, yes, no, on, off - the classic controller writes no throttle events"},
    {EV_MAX_PAUSE_RANGE, 1890, OS_EVENT_WARNING,
                        "MaxPauseMs <%s> is %s (10 to 1000 as a text or REG_DWORD) - set to %i ms"},
    {EV_HOLD_AT_FLOOR, 1891, OS_EVENT_INFORMATION,
                      "Held at its floor: %s pid=%u tid=%u account=%s session=%s target=%s%% floor=%s%% shortest run=%u us pause=%u ms"},
    {EV_TRUSTED_EXCLUSIONS, 1830, OS_EVENT_INFORMATION,
                           "Trusted exclusions: %s exclude only images in the Windows folder, System32 and SysWOW64"},
    {EV_TRUSTED_EXCLUSIONS_UNREAD, 1831, OS_EVENT_WARNING,
                                  "TrustedExclusions <%s> is none of 1, 0, true, false, yes, no, on, off - bare names exclude wherever the image lies"},
};
