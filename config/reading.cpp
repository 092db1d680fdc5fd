/*
 * The two rules by which every setting and every Applications entry is read:
 * how a text value's data becomes a text, and how a text becomes a number.
 */
#include "config/config.h"

#include <cstring>

/* True when the value's data fits the buffer and has at least 2 bytes:
 * fewer is the empty text, or one character stored without its NUL, and
 * both count as absent. */
static bool QueryTextData(OsKey key, const char *name, char *text, uint32_t bufferBytes,
                          uint32_t *dataBytes)
{
    *dataBytes = bufferBytes;
    long result = OsRegQueryValueEx(key, name, nullptr, text, dataBytes);
    return result == OS_ERROR_SUCCESS && *dataBytes >= 2;
}

bool ReadTextValue(OsKey key, const char *name, char *text, uint32_t bufferBytes)
{
    uint32_t dataBytes;
    bool present = QueryTextData(key, name, text, bufferBytes, &dataBytes);
    /* Data that fills the buffer without a NUL has no room for one: it is a
     * text longer than the buffer allows, and so absent like any longer one. */
    if (present && dataBytes == bufferBytes && !memchr(text, 0, dataBytes))
        present = false;
    if (!present) {
        if (bufferBytes > 0)
            text[0] = 0;
        return false;
    }
    /* Only the returned bytes belong to the text, whatever the buffer held before. */
    if (dataBytes < bufferBytes)
        text[dataBytes] = 0;
    return true;
}

bool ReadNumberText(OsKey key, const char *name, char *text, uint32_t bufferBytes,
                    uint32_t *textBytes)
{
    return QueryTextData(key, name, text, bufferBytes, textBytes);
}

/* Blanks, one sign, then digits in 32-bit arithmetic, never past textBytes;
 * returns where the digits ended. */
static size_t ReadWholeNumber(const char *text, size_t textBytes, uint32_t *magnitude,
                              bool *negative)
{
    size_t i = 0;
    while (i < textBytes && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        i++;
    *negative = i < textBytes && text[i] == '-';
    if (i < textBytes && (text[i] == '-' || text[i] == '+'))
        i++;
    uint32_t number = 0;
    for (; i < textBytes && text[i] >= '0' && text[i] <= '9'; i++)
        number = number * 10u + (uint32_t)(text[i] - '0');
    *magnitude = number;
    return i;
}

uint32_t ParseSettingNumberWithin(const char *text, size_t textBytes)
{
    uint32_t number;
    bool negative;
    ReadWholeNumber(text, textBytes, &number, &negative);
    return negative ? 0u - number : number;
}

uint32_t ParseSettingNumber(const char *text) { return ParseSettingNumberWithin(text, SIZE_MAX); }

/* The whole part wraps at 2^32 as in the number rule, so the hundredths
 * wrap at 2^32 whole units. */
#define HUNDREDTHS_WRAP (((uint64_t)1 << 32) * 100u)

uint64_t ParseSettingHundredthsWithin(const char *text, size_t textBytes)
{
    uint32_t whole;
    bool negative;
    size_t i = ReadWholeNumber(text, textBytes, &whole, &negative);
    uint32_t fraction = 0;
    if (i < textBytes && text[i] == '.') {
        i++;
        /* Two places; any digit after them is ignored, like any other
         * text after the number. */
        for (uint32_t place = 10; place >= 1 && i < textBytes && text[i] >= '0' && text[i] <= '9';
             place /= 10, i++)
            fraction += place * (uint32_t)(text[i] - '0');
    }
    uint64_t magnitude = (uint64_t)whole * 100u + fraction;
    return negative ? (HUNDREDTHS_WRAP - magnitude) % HUNDREDTHS_WRAP : magnitude;
}

uint64_t ParseSettingHundredths(const char *text) { return ParseSettingHundredthsWithin(text, SIZE_MAX); }
