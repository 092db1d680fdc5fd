/*
 * FineControl by its raw value: REG_DWORD 1, or a text that reads as 1 by
 * the number rule. It says what it read when it is neither that nor an
 * explicit 0, so that a value an administrator meant as "on" is not passed
 * over in silence.
 */
#include "config/config.h"

#include <cstdio>
#include <cstring>

enum SwitchReading { SWITCH_ABSENT, SWITCH_ON, SWITCH_OFF, SWITCH_UNREAD };

/* One query, as the text rule makes: the value's type decides how it reads. */
static SwitchReading ReadSwitch(OsKey key, const char *name, char *unread, uint32_t unreadBytes)
{
    if (unreadBytes > 0)
        unread[0] = 0;
    if (!key)
        return SWITCH_ABSENT;
    char data[SETTING_TEXT_BYTES];
    uint32_t type = OS_REG_NONE, dataBytes = sizeof data;
    long result = OsRegQueryValueEx(key, name, &type, data, &dataBytes);
    if (result == OS_ERROR_MORE_DATA) {
        snprintf(unread, unreadBytes, "a value of more than %u bytes", (unsigned)sizeof data - 1);
        return SWITCH_UNREAD;
    }
    if (result != OS_ERROR_SUCCESS)
        return SWITCH_ABSENT;
    if (type == OS_REG_DWORD && dataBytes == 4) {
        uint32_t number;
        memcpy(&number, data, sizeof number);
        if (number == 1)
            return SWITCH_ON;
        if (number == 0)
            return SWITCH_OFF;
        snprintf(unread, unreadBytes, "REG_DWORD %u", number);
        return SWITCH_UNREAD;
    }
    /* Fewer than 2 bytes read as absent, as for every setting. */
    if (dataBytes < 2)
        return SWITCH_ABSENT;
    if (ParseSettingNumberWithin(data, dataBytes) == 1)
        return SWITCH_ON;
    char described[64];
    DescribeSettingText(data, dataBytes, described, sizeof described);
    if (strcmp(described, "0") == 0 || described[0] == 0)
        return SWITCH_OFF;
    snprintf(unread, unreadBytes, "%s", described);
    return SWITCH_UNREAD;
}

bool ReadSwitchSetting(OsKey key, const char *name)
{
    char unread[64];
    return ReadSwitch(key, name, unread, sizeof unread) == SWITCH_ON;
}

bool ReadFineControl(OsKey key, char *unreadText, uint32_t unreadBytes)
{
    return ReadSwitch(key, "FineControl", unreadText, unreadBytes) == SWITCH_ON;
}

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
