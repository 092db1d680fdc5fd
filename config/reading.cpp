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

uint32_t ParseSettingNumber(const char *text)
{
    const char *c = text;
    while (*c == ' ' || (*c >= '\t' && *c <= '\r'))
        c++;
    bool negative = *c == '-';
    if (*c == '-' || *c == '+')
        c++;
    uint32_t number = 0;
    for (; *c >= '0' && *c <= '9'; c++)
        number = number * 10u + (uint32_t)(*c - '0');
    return negative ? 0u - number : number;
}
