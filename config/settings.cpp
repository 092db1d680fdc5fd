/* The settings record and its loader, run once at every service start. */
#include "config/config_internal.h"
#include "service/service.h"

Settings ServiceSettings;

enum {
    DEFAULT_SAMPLE_SECONDS = 30,
    MINIMUM_SAMPLE_SECONDS = 10,
    DEFAULT_MAX_PROCESSES = 12287,
};

/* A key that could not be opened reads as if every value were absent. */
static bool ReadSetting(OsKey key, const char *name, char *text)
{
    if (!key) {
        text[0] = 0;
        return false;
    }
    return ReadTextValue(key, name, text, SETTING_TEXT_BYTES);
}

int LoadSettings(void)
{
    char text[SETTING_TEXT_BYTES];
    ServiceSettings.ProcessorCount = OsGetProcessorCount();

    OsKey key = nullptr;
    if (OsRegOpenKeyEx(PARAMETERS_KEY_PATH, OS_KEY_READ, &key) != OS_ERROR_SUCCESS)
        key = nullptr;

    /* Read first: it decides the rule the base threshold is read by. Only
     * a value that reads as 1 by the number rule selects it. */
    ServiceSettings.FineControl = ReadSetting(key, "FineControl", text) && ParseSettingNumber(text) == 1;

    /* Each event is written as its value is read, so their order follows the reads. */
    uint32_t thresholdPct = DEFAULT_THRESHOLD_PCT;
    uint32_t thresholdHundredths = DEFAULT_THRESHOLD_PCT * 100u;
    if (ReadSetting(key, "CPUThresholdPct", text)) {
        if (ServiceSettings.FineControl) {
            thresholdHundredths = ReadFineBaseThreshold(text);
            thresholdPct = thresholdHundredths / 100u;
        } else {
            thresholdPct = ParseSettingNumber(text);
            if (thresholdPct < MINIMUM_THRESHOLD_PCT || thresholdPct > MAXIMUM_THRESHOLD_PCT) {
                thresholdPct = DEFAULT_THRESHOLD_PCT;
                LogCatalogueEvent(EV_BASE_THRESHOLD_RANGE, (int)DEFAULT_THRESHOLD_PCT);
            }
            thresholdHundredths = thresholdPct * 100u;
        }
    }
    ServiceSettings.CPUThresholdPct = thresholdPct;
    ServiceSettings.CPUThresholdHundredths = thresholdHundredths;

    /* An absent value leaves the empty text in the field. */
    ReadSetting(key, "ThreadOverloadActionStart", ServiceSettings.ThreadOverloadActionStart);
    ReadSetting(key, "ThreadOverloadActionStop", ServiceSettings.ThreadOverloadActionStop);

    uint32_t sampleSeconds = DEFAULT_SAMPLE_SECONDS;
    if (ReadSetting(key, "MainSampleTime", text)) {
        sampleSeconds = ParseSettingNumber(text);
        if (sampleSeconds < MINIMUM_SAMPLE_SECONDS) {
            sampleSeconds = DEFAULT_SAMPLE_SECONDS;
            LogCatalogueEvent(EV_SAMPLE_TIME_TOO_LOW, (int)DEFAULT_SAMPLE_SECONDS);
        }
    }
    /* Wraps for absurd values, as the unsigned product does. */
    ServiceSettings.MainSampleTime = sampleSeconds * 1000u;

    /* Taken as it is: the monitor sizes its table from it. */
    ServiceSettings.MaxProcesses = DEFAULT_MAX_PROCESSES;
    if (ReadSetting(key, "MaxProcesses", text))
        ServiceSettings.MaxProcesses = ParseSettingNumber(text);

    if (key)
        OsRegCloseKey(key);
    return 0;
}
