/*
 * The events of a fine threshold out of range. With DetailedEvents they
 * name the value read and the range it had to be in; otherwise they are
 * the classic texts.
 */
#include "config/config_internal.h"
#include "service/service.h"

#define DESCRIBED_BYTES 64

void ReportFineBaseRange(const char *text, size_t textBytes, uint32_t lowestHundredths)
{
    if (!ServiceSettings.DetailedEvents) {
        LogCatalogueEvent(EV_BASE_THRESHOLD_RANGE, (int)DEFAULT_THRESHOLD_PCT);
        return;
    }
    char described[DESCRIBED_BYTES], lowest[16];
    DescribeSettingText(text, textBytes, described, sizeof described);
    FormatHundredths(lowestHundredths, lowest, sizeof lowest);
    LogCatalogueEvent(EV_BASE_THRESHOLD_RANGE_READ, described, lowest, (int)DEFAULT_THRESHOLD_PCT);
}

void ReportFineApplicationRange(const char *imageName, const char *text, size_t textBytes,
                                uint32_t baseHundredths)
{
    char base[16];
    FormatHundredths(baseHundredths, base, sizeof base);
    if (!ServiceSettings.DetailedEvents) {
        LogCatalogueEvent(EV_APP_THRESHOLD_RANGE_FINE, imageName, base);
        return;
    }
    char described[DESCRIBED_BYTES];
    DescribeSettingText(text, textBytes, described, sizeof described);
    LogCatalogueEvent(EV_APP_THRESHOLD_RANGE_READ, imageName, described, base);
}
