/* The settings record and its loader, run once at every service start. */
#include "config/config_internal.h"
#include "service/service.h"
#include "throttle/controller.h"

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

/* A number's text, bounded by *textBytes (see ReadNumberText). */
static bool ReadNumberSettingText(OsKey key, const char *name, char *text, uint32_t *textBytes)
{
    return key && ReadNumberText(key, name, text, SETTING_TEXT_BYTES, textBytes);
}

/* The number is left as it was when the value reads as absent. */
static bool ReadNumberSetting(OsKey key, const char *name, char *text, uint32_t *number)
{
    uint32_t textBytes;
    if (!ReadNumberSettingText(key, name, text, &textBytes))
        return false;
    *number = ParseSettingNumberWithin(text, textBytes);
    return true;
}

/* The machine's processors: Windows's GetSystemInfo counts only the
 * caller's group, Wine 8's all-groups count stops at 64; each is right
 * where the other falls short. */
static uint32_t MachineProcessorCount(void)
{
    uint32_t callersGroup = OsGetProcessorCount();
    uint32_t allGroups = OsGetAllGroupsProcessorCount();
    return allGroups > callersGroup ? allGroups : callersGroup;
}

int LoadSettings(void)
{
    char text[SETTING_TEXT_BYTES];
    ServiceSettings.ProcessorCount = MachineProcessorCount();

    OsKey key = nullptr;
    if (OsRegOpenKeyEx(PARAMETERS_KEY_PATH, OS_KEY_READ, &key) != OS_ERROR_SUCCESS)
        key = nullptr;

    /* Read first: the controller decides the rule the base threshold is
     * read by. */
    static const Controller *const CHOSEN[] = {&ControllerClassic, &ControllerFine,
                                               &ControllerReportOnly,
                                               &ControllerClassicReportOnly};
    ControllerChoice choice = ReadControllerSwitches(key);
    bool fine = choice == CHOOSE_FINE || choice == CHOOSE_REPORT_ONLY;
    const Controller *controller = CHOSEN[choice];
    /* The classic controller writes only its own catalogue's events unless
     * asked for the throttle events too. */
    if (choice == CHOOSE_CLASSIC && ReadThrottleEvents(key))
        controller = &ControllerClassicReported;
    ServiceSettings.TrustedExclusions = ReadTrustedExclusions(key);
    ServiceSettings.FineRules = fine;
    ServiceSettings.ChosenController = controller;

    /* Each event is written as its value is read, so their order follows the reads. */
    uint32_t thresholdHundredths = DEFAULT_THRESHOLD_PCT * 100u;
    uint32_t textBytes;
    if (ReadNumberSettingText(key, "CPUThresholdPct", text, &textBytes))
        thresholdHundredths = controller->readBaseThreshold(text, textBytes);
    ServiceSettings.CPUThresholdHundredths = thresholdHundredths;

    /* An absent value leaves the empty text in the field. */
    ReadSetting(key, "ThreadOverloadActionStart", ServiceSettings.ThreadOverloadActionStart);
    ReadSetting(key, "ThreadOverloadActionStop", ServiceSettings.ThreadOverloadActionStop);

    uint32_t sampleSeconds = DEFAULT_SAMPLE_SECONDS;
    if (ReadNumberSetting(key, "MainSampleTime", text, &sampleSeconds)) {
        /* A period whose milliseconds do not fit in 32 bits would wrap to
         * one of any length: treated like one that is too short. */
        if (sampleSeconds < MINIMUM_SAMPLE_SECONDS || sampleSeconds > UINT32_MAX / 1000u) {
            sampleSeconds = DEFAULT_SAMPLE_SECONDS;
            LogCatalogueEvent(EV_SAMPLE_TIME_TOO_LOW, (int)DEFAULT_SAMPLE_SECONDS);
        }
    }
    ServiceSettings.MainSampleTime = sampleSeconds * 1000u;

    /* Taken as it is: the monitor sizes its table from it. */
    uint32_t maxProcesses = DEFAULT_MAX_PROCESSES;
    ReadNumberSetting(key, "MaxProcesses", text, &maxProcesses);
    ServiceSettings.MaxProcesses = maxProcesses;

    /* An absent value leaves the empty text: no metrics file. */
    ReadSetting(key, "MetricsFolder", ServiceSettings.MetricsFolder);

    /* Fine control's own settings: the classic controller reads none of
     * them, and says so once for each that is set. */
    ServiceSettings.SessionThresholdHundredths = fine ? ReadSessionThreshold(key) : 0;
    ServiceSettings.HoldWhenBusyHundredths = fine ? ReadHoldWhenBusy(key) : 0;
    ServiceSettings.MaxPauseMs = fine ? ReadMaxPause(key) : DEFAULT_MAX_PAUSE_MS;
    if (!fine)
        ReportFineOnlySettings(key);

    if (key)
        OsRegCloseKey(key);
    return 0;
}
