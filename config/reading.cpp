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

bool ReadNumberValue(OsKey key, const char *name, char *text, uint32_t bufferBytes,
                     uint32_t *number)
{
    uint32_t dataBytes;
    if (!QueryTextData(key, name, text, bufferBytes, &dataBytes))
        return false;
    /* Data that fills the buffer has no NUL to stop at: the bound does. */
    *number = ParseSettingNumberWithin(text, dataBytes);
    return true;
}

uint32_t ParseSettingNumberWithin(const char *text, size_t textBytes)
{
    size_t i = 0;
    while (i < textBytes && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        i++;
    bool negative = i < textBytes && text[i] == '-';
    if (i < textBytes && (text[i] == '-' || text[i] == '+'))
        i++;
    uint32_t number = 0;
    for (; i < textBytes && text[i] >= '0' && text[i] <= '9'; i++)
        number = number * 10u + (uint32_t)(text[i] - '0');
    return negative ? 0u - number : number;
}

uint32_t ParseSettingNumber(const char *text) { return ParseSettingNumberWithin(text, SIZE_MAX); }
