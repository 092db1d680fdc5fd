/*
 * Thresholds at fine control's resolution, hundredths of a percent of the
 * machine: the base threshold's range, the Applications lookup and a
 * thread's threshold. The classic rules are in thresholds.cpp.
 */
#include "base/base.h"
#include "config/config_internal.h"
#include "service/service.h"

#include <cstdio>

#define LOWEST_APPLICATION_HUNDREDTHS 1u
#define HIGHEST_HUNDREDTHS (MAXIMUM_THRESHOLD_PCT * HUNDREDTHS_PER_PERCENT)
#define LOWEST_THREAD_HUNDREDTHS 200u
/* 90% of one processor, and half of one, in hundredths of the machine
 * times the processor count. */
#define THREAD_CAP_PROCESSOR_HUNDREDTHS 9000u
#define HALF_PROCESSOR_HUNDREDTHS 5000u

// A processor count of 0 is taken as 1, so the divisions by this result cannot divide by zero.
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
    // The base is already stored, so the caller has a usable threshold even when 0 says the key
    // could not be opened.
    if (entry < 0)
        return 0;
    uint64_t threshold = entry > 0 ? ParseSettingHundredthsWithin(text, textBytes) : base;
    if (threshold < LOWEST_APPLICATION_HUNDREDTHS || threshold > HIGHEST_HUNDREDTHS) {
        // With no entry the text buffer may never have been written (FindApplicationEntry leaves
        // it alone when it returns 0), so an empty text is passed in its place.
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

uint32_t FineThreadThreshold(uint32_t divisor, bool *raised)
{
    // A base of 1500 shared by 4 gives 375; shared by 8 it gives 187, which is raised to 200.
    uint32_t threshold = ServiceSettings.CPUThresholdHundredths / (divisor ? divisor : 1u);
    *raised = threshold < LOWEST_THREAD_HUNDREDTHS;
    if (*raised)
        threshold = LOWEST_THREAD_HUNDREDTHS;
    // The cap comes after the floor and wins over it: with 64 processors it is 140, so the result
    // is 140 while *raised stays true.
    uint32_t cap = THREAD_CAP_PROCESSOR_HUNDREDTHS / Processors();
    return threshold < cap ? threshold : cap;
}

