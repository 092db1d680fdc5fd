/*
 * The settings a fine-control service runs with, told once at its start:
 * what an administrator checks first when the service does not do what was
 * configured. The fine and report-only controllers' records name it.
 */
#include "base/base.h"
#include "config/config.h"
#include "service/service.h"
#include "throttle/controller.h"

/* Values of the key as the service enumerates them; 0 when it cannot be opened. */
static uint32_t CountValues(const char *path)
{
    OsKey key;
    if (OsRegOpenKeyEx(path, OS_KEY_READ, &key) != OS_ERROR_SUCCESS)
        return 0;
    uint32_t count = 0;
    for (uint32_t index = 0;; index++) {
        char name[256];
        uint32_t nameLength = sizeof name;
        long result = OsRegEnumValueName(key, index, name, &nameLength);
        if (result != OS_ERROR_SUCCESS && result != OS_ERROR_MORE_DATA)
            break;
        count++;
    }
    OsRegCloseKey(key);
    return count;
}

void ReportEffectiveSettings(void)
{
    char threshold[16];
    FormatHundredths(ServiceSettings.CPUThresholdHundredths, threshold, sizeof threshold);
    LogCatalogueEvent(EV_EFFECTIVE_SETTINGS, ServiceSettings.ChosenController->name, threshold, ServiceSettings.MainSampleTime / 1000u,
                      ServiceSettings.ProcessorCount, CountValues(EXCEPTIONS_KEY_PATH),
                      CountValues(APPLICATIONS_KEY_PATH));
}
