/*
 * The default configuration the installer lays down. The byte counts are
 * part of the layout: a non-empty text is stored without its NUL, the empty
 * text as a single NUL.
 */
#include "config/config.h"

struct DefaultValue {
    const char *name;
    const char *bytes;
    uint32_t byteCount;
};

#define TEXT_VALUE(name, text) {name, text, sizeof text - 1}
#define EMPTY_VALUE(name) {name, "", 1}

static const char description[] =
    "Monitors and Handles Larkspire Applications CPU usage.        ";
static_assert(sizeof description - 1 == 62, "the description is stored in 62 bytes");

static const DefaultValue serviceValues[] = {
    TEXT_VALUE("Description", description),
};

static const DefaultValue parameterValues[] = {
    TEXT_VALUE("CPUThresholdPct", "15"),
    TEXT_VALUE("MainSampleTime", "30"),
    EMPTY_VALUE("ThreadOverloadActionStart"),
    EMPTY_VALUE("ThreadOverloadActionStop"),
};

static const DefaultValue applicationValues[] = {
    TEXT_VALUE("zodedad.exe", "5"),
};

/* Only the names matter to the exclusion list; the order is the install order. */
static const DefaultValue exceptionValues[] = {
    EMPTY_VALUE("winlogon.exe"), EMPTY_VALUE("services.exe"), EMPTY_VALUE("SPOOLSV.EXE"),
    EMPTY_VALUE("termsrv.exe"),  EMPTY_VALUE("svchost.exe"),  EMPTY_VALUE("csrss.exe"),
    EMPTY_VALUE("cdmsvc.exe"),   EMPTY_VALUE("dfssvc.exe"),   EMPTY_VALUE("llssrv.exe"),
    EMPTY_VALUE("lsass.exe"),    EMPTY_VALUE("msdtc.exe"),    EMPTY_VALUE("mstask.exe"),
    EMPTY_VALUE("pnsvc.exe"),    EMPTY_VALUE("smss.exe"),     EMPTY_VALUE("sysdown.exe"),
    EMPTY_VALUE("System"),       EMPTY_VALUE("SystemProcess"), EMPTY_VALUE("winmgmt.exe"),
    EMPTY_VALUE("agentsvr.exe"),
};

#define COUNT_OF(array) (sizeof array / sizeof array[0])

/* Creates or opens the key and writes its values; a key that cannot be had
 * is skipped with its values, and nothing is reported. */
static void WriteKey(const char *path, const DefaultValue *values, size_t valueCount)
{
    OsKey key;
    if (OsRegCreateKeyEx(path, OS_KEY_ALL_ACCESS, &key) != OS_ERROR_SUCCESS)
        return;
    for (size_t i = 0; i < valueCount; i++)
        OsRegSetValueEx(key, values[i].name, OS_REG_SZ, values[i].bytes, values[i].byteCount);
    OsRegCloseKey(key);
}

void WriteDefaultConfiguration(void)
{
    WriteKey(SERVICE_KEY_PATH, serviceValues, COUNT_OF(serviceValues));
    WriteKey(PARAMETERS_KEY_PATH, parameterValues, COUNT_OF(parameterValues));
    WriteKey(APPLICATIONS_KEY_PATH, applicationValues, COUNT_OF(applicationValues));
    WriteKey(EXCEPTIONS_KEY_PATH, exceptionValues, COUNT_OF(exceptionValues));
    WriteKey(STATISTICS_KEY_PATH, nullptr, 0);
    WriteKey(COUNT_KEY_PATH, nullptr, 0);
    WriteKey(TIME_KEY_PATH, nullptr, 0);
}
