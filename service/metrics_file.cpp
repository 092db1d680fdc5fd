/*
 * The metrics file: after every pass, larkspire_cpu.prom in
 * Parameters\MetricsFolder, in Prometheus' text format, for the textfile
 * collector of windows_exporter (or any reader of such files). It is
 * written under a name that does not end in .prom, which the collector
 * skips, and renamed over the old file, so that a reader sees the old file
 * or the new one, never half of one. The temporary file is made new by
 * this pass (whatever was at its name, a link included, is deleted first,
 * and one that is there again is left alone), so nothing is written
 * through a link; the rename replaces a link at the file's name itself.
 * A pass that cannot write or rename it tells once (event 1880), and the
 * next pass tries again; once a file is in place, a later failure tells
 * again.
 */
#include "config/config.h"
#include "monitor/monitor.h"
#include "release/release.h"
#include "service/service.h"
#include "service/status_rows.h"
#include "throttle/controller.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#define METRICS_FILE_NAME "larkspire_cpu.prom"
#define METRICS_TEMPORARY_NAME "larkspire_cpu.prom.new"
#define PATH_BYTES 1100u
#define VALUE_TEXT_BYTES 512u

static bool warned;

void ResetMetricsFileState(void) { warned = false; }

/* A label value as the format wants it: backslash, quote and line break escaped. */
static std::string LabelValue(const char *text)
{
    std::string escaped;
    for (const char *at = text; *at; at++) {
        if (*at == '\\' || *at == '"')
            escaped += '\\';
        if (*at == '\n') {
            escaped += "\\n";
            continue;
        }
        escaped += *at;
    }
    return escaped;
}

static void Describe(std::string *text, const char *name, const char *type, const char *help)
{
    *text += std::string("# HELP ") + name + " " + help + "\n";
    *text += std::string("# TYPE ") + name + " " + type + "\n";
}

static void Sample(std::string *text, const char *name, const std::string &labels, uint64_t value)
{
    *text += name;
    if (!labels.empty())
        *text += "{" + labels + "}";
    *text += " " + std::to_string(value) + "\n";
}

static void SampleSeconds(std::string *text, const char *name, uint64_t hundredNs)
{
    char figure[32];
    snprintf(figure, sizeof figure, "%llu.%07llu", (unsigned long long)(hundredNs / 10000000u),
             (unsigned long long)(hundredNs % 10000000u));
    *text += std::string(name) + " " + figure + "\n";
}

/* Held threads by image and rule, from the Status key, as -status reads it. */
static void CountHeld(std::map<std::pair<std::string, std::string>, uint64_t> *held)
{
    OsKey status;
    if (OsRegOpenKeyEx(STATUS_KEY_PATH, OS_KEY_READ, &status) != OS_ERROR_SUCCESS)
        return;
    static StatusRow row;
    for (uint32_t index = 0;; index++) {
        char name[256], value[VALUE_TEXT_BYTES];
        uint32_t nameLength = sizeof name, type = OS_REG_NONE, bytes = sizeof value - 1;
        long result = OsRegEnumValueName(status, index, name, &nameLength);
        if (result == OS_ERROR_MORE_DATA)
            continue;
        if (result != OS_ERROR_SUCCESS)
            break;
        if (OsRegQueryValueEx(status, name, &type, value, &bytes) != OS_ERROR_SUCCESS ||
            type != OS_REG_SZ)
            continue;
        value[bytes] = 0;
        ParseStatusValue(name, value, &row);
        const char *rule = strcmp(row.fields[RULE], "-") == 0 ? "application" : row.fields[RULE];
        (*held)[{row.fields[IMAGE], rule}]++;
    }
    OsRegCloseKey(status);
}

/* Every REG_DWORD of a statistics key, one sample per value name. */
static void SampleStatistics(std::string *text, const char *name, const char *keyPath)
{
    OsKey key;
    if (OsRegOpenKeyEx(keyPath, OS_KEY_READ, &key) != OS_ERROR_SUCCESS)
        return;
    for (uint32_t index = 0;; index++) {
        char image[264];
        uint32_t nameLength = sizeof image, type = OS_REG_NONE, number = 0, bytes = sizeof number;
        long result = OsRegEnumValueName(key, index, image, &nameLength);
        if (result == OS_ERROR_MORE_DATA)
            continue;
        if (result != OS_ERROR_SUCCESS)
            break;
        if (OsRegQueryValueEx(key, image, &type, (char *)&number, &bytes) == OS_ERROR_SUCCESS &&
            type == OS_REG_DWORD && bytes == sizeof number)
            Sample(text, name, "image=\"" + LabelValue(image) + "\"", number);
    }
    OsRegCloseKey(key);
}

static void FormatHolds(std::string *text)
{
    const Controller *controller = ServiceSettings.ChosenController;
    bool reportOnly = controller == &ControllerReportOnly;
    std::map<std::pair<std::string, std::string>, uint64_t> held;
    CountHeld(&held);
    const char *name = reportOnly ? "larkspire_cpu_threads_would_hold" : "larkspire_cpu_threads_held";
    Describe(text, name, "gauge",
             reportOnly ? "Threads that report-only would hold now, by image and the rule that found them."
                        : "Threads held now, by image and the rule that found them.");
    for (const auto &entry : held)
        Sample(text, name,
               "image=\"" + LabelValue(entry.first.first.c_str()) + "\",rule=\"" +
                   LabelValue(entry.first.second.c_str()) + "\"",
               entry.second);
    Describe(text, "larkspire_cpu_throttles_total", "counter",
             "Throttles begun, by image (the Statistics\\\\Count key).");
    SampleStatistics(text, "larkspire_cpu_throttles_total", COUNT_KEY_PATH);
    Describe(text, "larkspire_cpu_held_seconds_total", "counter",
             "Seconds threads were held, by image, added as each throttle ends (the Statistics\\\\Time key).");
    SampleStatistics(text, "larkspire_cpu_held_seconds_total", TIME_KEY_PATH);
}

void FormatMetrics(uint64_t passMs, uint64_t cpu100ns, std::string *text)
{
    const Controller *controller = ServiceSettings.ChosenController;
    text->clear();
    Describe(text, "larkspire_cpu_up", "gauge", "1 while the service runs and writes this file.");
    Sample(text, "larkspire_cpu_up", "", 1);
    Describe(text, "larkspire_cpu_controller_info", "gauge", "The controller in use, as its label.");
    Sample(text, "larkspire_cpu_controller_info",
           "controller=\"" + LabelValue(controller ? controller->name : "-") + "\"", 1);
    FormatHolds(text);
    Describe(text, "larkspire_cpu_sessions_over_budget", "gauge",
             "Sessions over their budget in the last pass.");
    Sample(text, "larkspire_cpu_sessions_over_budget", "", SessionsOverBudgetLastPass());
    Describe(text, "larkspire_cpu_last_pass_duration_seconds", "gauge",
             "How long the last pass took, its sampling period and detection included.");
    SampleSeconds(text, "larkspire_cpu_last_pass_duration_seconds", passMs * 10000u);
    Describe(text, "larkspire_cpu_last_pass_cpu_seconds", "gauge",
             "The monitor thread's own CPU time in the last pass.");
    SampleSeconds(text, "larkspire_cpu_last_pass_cpu_seconds", cpu100ns);
    Describe(text, "larkspire_cpu_ledger_protected", "gauge",
             "1 while the ledger of held threads is open, so that threads held at an unexpected end are released.");
    Sample(text, "larkspire_cpu_ledger_protected", "", LedgerIsOpen() ? 1 : 0);
    Describe(text, "larkspire_cpu_events_total", "counter",
             "Events written since the service started, by id.");
    std::set<uint32_t> ids;
    for (const EventDefinition &entry : EventCatalogue)
        ids.insert(entry.id);
    for (uint32_t id : ids)
        if (uint32_t count = EventsWrittenWithId(id))
            Sample(text, "larkspire_cpu_events_total", "id=\"" + std::to_string(id) + "\"", count);
}

/* Writes the text into a new file at temporary and renames it over path;
 * false with the last error set. */
static bool PutInPlace(const char *temporary, const char *path, const std::string &text)
{
    OsDeleteFile(temporary);
    OsFileFacts facts = {};
    OsHandle file = OsOpenPrivateFile(temporary, 1, &facts);
    if (!file)
        return false;
    if (!facts.created || facts.kind != OS_FILE_PLAIN) {
        OsCloseHandle(file);
        OsSetLastError(OS_ERROR_ALREADY_EXISTS);
        return false;
    }
    bool written = OsWriteWholeFile(file, text.data(), (uint32_t)text.size()) != 0;
    uint32_t error = OsGetLastError();
    OsCloseHandle(file);
    if (!written) {
        OsDeleteFile(temporary);
        OsSetLastError(error);
        return false;
    }
    return OsReplaceFile(temporary, path) != 0;
}

void WriteMetricsFile(uint64_t passMs, uint64_t cpu100ns)
{
    const char *folder = ServiceSettings.MetricsFolder;
    size_t length = strlen(folder);
    const char *separator = length && (folder[length - 1] == '\\' || folder[length - 1] == '/') ? "" : "\\";
    char path[PATH_BYTES], temporary[PATH_BYTES];
    snprintf(path, sizeof path, "%s%s%s", folder, separator, METRICS_FILE_NAME);
    snprintf(temporary, sizeof temporary, "%s%s%s", folder, separator, METRICS_TEMPORARY_NAME);
    std::string text;
    FormatMetrics(passMs, cpu100ns, &text);
    if (PutInPlace(temporary, path, text)) {
        warned = false;
        return;
    }
    if (warned)
        return;
    warned = true;
    char reason[256];
    SystemErrorText(reason, sizeof reason);
    LogCatalogueEvent(EV_METRICS_NOT_WRITTEN, path, reason);
}
