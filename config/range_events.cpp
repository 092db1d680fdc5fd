/*
 * The events of a fine threshold out of range: they name the value read
 * and the range it had to be in. The classic rules keep their own texts
 * (thresholds.cpp).
 */
#include "base/base.h"
#include "config/config_internal.h"
#include "service/service.h"

#include <cstring>

#define DESCRIBED_BYTES 64

void DescribeSettingText(const char *text, size_t textBytes, char *description, size_t size)
{
    if (size == 0)
        return;
    size_t length = 0;
    for (size_t i = 0; i < textBytes && text[i] && length + 1 < size; i++) {
        char c = text[i];
        description[length++] = (c >= ' ' && c <= '~') ? c : '?';
    }
    /* Blanks around a number are part of what the rule reads, not of what it means. */
    while (length > 0 && description[length - 1] == ' ')
        length--;
    size_t start = 0;
    while (start < length && description[start] == ' ')
        start++;
    memmove(description, description + start, length - start);
    description[length - start] = 0;
}

void ReportFineBaseRange(const char *text, size_t textBytes, uint32_t lowestHundredths)
{
    char described[DESCRIBED_BYTES], lowest[16];
    DescribeSettingText(text, textBytes, described, sizeof described);
    FormatHundredths(lowestHundredths, lowest, sizeof lowest);
    LogCatalogueEvent(EV_BASE_THRESHOLD_RANGE_READ, described, lowest, (int)DEFAULT_THRESHOLD_PCT);
}

void ReportFineApplicationRange(const char *imageName, const char *text, size_t textBytes,
                                uint32_t baseHundredths)
{
    char base[16], described[DESCRIBED_BYTES];
    FormatHundredths(baseHundredths, base, sizeof base);
    DescribeSettingText(text, textBytes, described, sizeof described);
    /* Looked up at every pass while the application runs: written once per
     * image and value. */
    WarnOnce(EV_APP_THRESHOLD_RANGE_READ, imageName, described, imageName, described, base);
}
