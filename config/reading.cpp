/*
 * The two rules by which every setting and every Applications entry is read:
 * how a text value's data becomes a text, and how a text becomes a number.
 */
#include "config/config.h"

#include <cstring>

bool ReadTextValue(OsKey key, const char *name, char *text, uint32_t bufferBytes)
{
    uint32_t dataBytes = bufferBytes;
    long result = OsRegQueryValueEx(key, name, nullptr, text, &dataBytes);
    /* Fewer than 2 bytes is the empty text, or one character stored without
     * its NUL, and both count as absent. */
    bool present = result == OS_ERROR_SUCCESS && dataBytes >= 2;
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

/* Blanks, one sign, then digits in 32-bit arithmetic; returns where the
 * digits ended. */
static const char *ReadWholeNumber(const char *text, uint32_t *magnitude, bool *negative)
{
    const char *c = text;
    while (*c == ' ' || (*c >= '\t' && *c <= '\r'))
        c++;
    *negative = *c == '-';
    if (*c == '-' || *c == '+')
        c++;
    uint32_t number = 0;
    for (; *c >= '0' && *c <= '9'; c++)
        number = number * 10u + (uint32_t)(*c - '0');
    *magnitude = number;
    return c;
}

uint32_t ParseSettingNumber(const char *text)
{
    uint32_t number;
    bool negative;
    ReadWholeNumber(text, &number, &negative);
    return negative ? 0u - number : number;
}

/* The whole part wraps at 2^32 as in the number rule, so the hundredths
 * wrap at 2^32 whole units. */
#define HUNDREDTHS_WRAP (((uint64_t)1 << 32) * 100u)

uint64_t ParseSettingHundredths(const char *text)
{
    uint32_t whole;
    bool negative;
    const char *c = ReadWholeNumber(text, &whole, &negative);
    uint32_t fraction = 0;
    if (*c == '.') {
        c++;
        /* Two places; any digit after them is ignored, like any other
         * text after the number. */
        for (uint32_t place = 10; place >= 1 && *c >= '0' && *c <= '9'; place /= 10, c++)
            fraction += place * (uint32_t)(*c - '0');
    }
    uint64_t magnitude = (uint64_t)whole * 100u + fraction;
    return negative ? (HUNDREDTHS_WRAP - magnitude) % HUNDREDTHS_WRAP : magnitude;
}
