/*
 * Hundredths of a percent as text, and a threshold's share.
 */
#include "base/base.h"

#include <cstdio>

void FormatHundredths(uint32_t hundredths, char *text, size_t textBytes)
{
    uint32_t whole = hundredths / HUNDREDTHS_PER_PERCENT;
    uint32_t fraction = hundredths % HUNDREDTHS_PER_PERCENT;
    if (fraction == 0)
        snprintf(text, textBytes, "%u", whole);
    else if (fraction % 10 == 0)
        snprintf(text, textBytes, "%u.%u", whole, fraction / 10);
    else
        snprintf(text, textBytes, "%u.%02u", whole, fraction);
}

void FormatHundredthsFixed(uint64_t hundredths, char *text, size_t textBytes)
{
    snprintf(text, textBytes, "%llu.%02u", (unsigned long long)(hundredths / HUNDREDTHS_PER_PERCENT),
             (unsigned)(hundredths % HUNDREDTHS_PER_PERCENT));
}

uint32_t SharedThreshold(uint32_t threshold, uint32_t sharing)
{
    uint32_t share = threshold / (sharing == 0 ? 1u : sharing);
    return share == 0 ? 1u : share;
}
