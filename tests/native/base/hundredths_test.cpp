#include "base/base.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(HundredthsTest, FixedTextKeepsTwoDecimalsAndEveryWholePercent)
{
    const struct {
        uint64_t hundredths;
        const char *text;
    } cases[] = {
        {0, "0.00"}, {1, "0.01"}, {150, "1.50"}, {3000, "30.00"}, {10000, "100.00"},
        /* A sum of periods' loads can pass 32 bits before it is divided. */
        {429496729601ull, "4294967296.01"},
    };
    for (const auto &c : cases) {
        char text[24];
        FormatHundredthsFixed(c.hundredths, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.hundredths;
    }
}

TEST(HundredthsTest, SharedThresholdNeverBelowOne)
{
    const struct {
        uint32_t threshold, sharing, share;
    } cases[] = {
        {3000, 1, 3000}, {3000, 4, 750}, {3000, 7, 428},
        {3000, 0, 3000},                  /* no throttle yet counts as one */
        {5, 8, 1}, {0, 1, 1}, {1, 1, 1},  /* a share that rounds to nothing is 1 */
    };
    for (const auto &c : cases)
        EXPECT_EQ(SharedThreshold(c.threshold, c.sharing), c.share)
            << c.threshold << " shared by " << c.sharing;
}

} // namespace
