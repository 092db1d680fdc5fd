/*
 * Thresholds at fine control's resolution, hundredths of a percent of the
 * machine: the base threshold's range and the Applications lookup. The
 * classic rules are in thresholds.cpp.
 */
#include "base/base.h"
#include "config/config_internal.h"
#include "service/service.h"

#include <cstdio>

#define LOWEST_APPLICATION_HUNDREDTHS 1u
#define HIGHEST_HUNDREDTHS (MAXIMUM_THRESHOLD_PCT * HUNDREDTHS_PER_PERCENT)
/* Half of one processor, in hundredths of the machine times the
 * processor count. */
#define HALF_PROCESSOR_HUNDREDTHS 5000u

static uint32_t Processors(void)
{
    return ServiceSettings.ProcessorCount ? ServiceSettings.ProcessorCount : 1u;
}

uint32_t ReadFineBaseThreshold(const char *text, size_t textBytes)
{
    /* Half a processor, rounded up: a setting below it is below half a processor. */
    uint32_t halfProcessor = (HALF_PROCESSOR_HUNDREDTHS + Processors() - 1) / Processors();
    uint32_t lowest = MINIMUM_THRESHOLD_PCT * HUNDREDTHS_PER_PERCENT;
    if (halfProcessor < lowest)
        lowest = halfProcessor;
    uint64_t threshold = ParseSettingHundredthsWithin(text, textBytes);
    if (threshold < lowest || threshold > HIGHEST_HUNDREDTHS) {
        ReportFineBaseRange(text, textBytes, lowest);
        return DEFAULT_THRESHOLD_PCT * HUNDREDTHS_PER_PERCENT;
    }
    return (uint32_t)threshold;
}

int FineThresholdFromEntry(const char *imageName, int entry, const char *text,
                           uint32_t textBytes, uint32_t *thresholdHundredths)
{
    uint32_t base = ServiceSettings.CPUThresholdHundredths;
    *thresholdHundredths = base;
    if (entry < 0)
        return 0;
    uint64_t threshold = entry > 0 ? ParseSettingHundredthsWithin(text, textBytes) : base;
    if (threshold < LOWEST_APPLICATION_HUNDREDTHS || threshold > HIGHEST_HUNDREDTHS) {
        ReportFineApplicationRange(imageName, entry > 0 ? text : "", entry > 0 ? textBytes : 0,
                                   base);
        return 1;
    }
    *thresholdHundredths = (uint32_t)threshold;
    return 1;
}

int GetApplicationThresholdHundredths(const char *imageName, uint32_t *thresholdHundredths)
{
    char text[APPLICATION_TEXT_BYTES];
    uint32_t textBytes = 0;
    int entry = ReadApplicationEntry(imageName, text, &textBytes);
    return FineThresholdFromEntry(imageName, entry, text, textBytes, thresholdHundredths);
}

int GetCopiedThresholdHundredths(const ApplicationEntries *entries, const char *imageName,
                                 uint32_t *thresholdHundredths)
{
    char text[APPLICATION_TEXT_BYTES];
    uint32_t textBytes = 0;
    int entry = FindApplicationEntry(entries, imageName, text, &textBytes);
    return FineThresholdFromEntry(imageName, entry, text, textBytes, thresholdHundredths);
}

int GetProcessThresholdHundredths(const ApplicationEntries *entries, const OsProcessEntry *process,
                                  uint32_t *thresholdHundredths)
{
    char text[APPLICATION_TEXT_BYTES];
    uint32_t textBytes = 0;
    const char *name = nullptr;
    int entry = FindSpecificApplicationEntry(entries, process, text, &textBytes, &name);
    if (entry < 0)
        return GetCopiedThresholdHundredths(entries, process->szExeFile, thresholdHundredths);
    /* An entry of no text is the base threshold, as a bare name's is. */
    return FineThresholdFromEntry(name, entry, text, textBytes, thresholdHundredths);
}

