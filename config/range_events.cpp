/*
 * The events of a fine threshold out of range: they name the value read
 * and the range it had to be in. The classic rules keep their own texts
 * (thresholds.cpp).
 */
#include "base/base.h"
#include "config/config_internal.h"
#include "service/service.h"

#define DESCRIBED_BYTES 64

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
    LogCatalogueEvent(EV_APP_THRESHOLD_RANGE_READ, imageName, described, base);
}
