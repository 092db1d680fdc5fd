/*
 * What the typed readers share: a value's text as read, and the value as
 * its warning shows it, with its type.
 */
#include "config/typed_internal.h"

#include <cstdio>
#include <cstring>

const char *RegistryTypeName(uint32_t type, char *scratch, size_t scratchBytes)
{
    switch (type) {
    case OS_REG_NONE: return "REG_NONE";
    case OS_REG_SZ: return "REG_SZ";
    case OS_REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case OS_REG_BINARY: return "REG_BINARY";
    case OS_REG_DWORD: return "REG_DWORD";
    case TYPED_REG_MULTI_SZ: return "REG_MULTI_SZ";
    case TYPED_REG_QWORD: return "REG_QWORD";
    }
    snprintf(scratch, scratchBytes, "type %u", type);
    return scratch;
}

size_t TypedTextLength(const char *data, uint32_t dataBytes)
{
    const void *nul = memchr(data, 0, dataBytes);
    return nul ? (size_t)((const char *)nul - data) : dataBytes;
}

/* Printable characters as they are, others as '?'; cut to fit. */
static void AppendQuoted(char *shown, size_t at, const char *text, size_t length)
{
    size_t room = TYPED_SHOWN_BYTES;
    if (at < room - 1)
        shown[at++] = '"';
    for (size_t i = 0; i < length && at < room - 2; i++) {
        char c = text[i];
        shown[at++] = (c >= ' ' && c <= '~') ? c : '?';
    }
    if (at < room - 1)
        shown[at++] = '"';
    shown[at] = 0;
}

void ShowTypedValue(TypedReading *reading, uint32_t type, const void *data, uint32_t dataBytes)
{
    char scratch[16];
    const char *typeName = RegistryTypeName(type, scratch, sizeof scratch);
    char *shown = reading->shown;
    int at = snprintf(shown, TYPED_SHOWN_BYTES, "%s ", typeName);
    if (at < 0 || at >= TYPED_SHOWN_BYTES)
        return;
    const unsigned char *bytes = (const unsigned char *)data;
    if (type == OS_REG_DWORD && dataBytes == 4) {
        uint32_t number;
        memcpy(&number, data, sizeof number);
        snprintf(shown + at, TYPED_SHOWN_BYTES - at, "%u", number);
    } else if (type == TYPED_REG_QWORD && dataBytes == 8) {
        uint64_t number;
        memcpy(&number, data, sizeof number);
        snprintf(shown + at, TYPED_SHOWN_BYTES - at, "%llu", (unsigned long long)number);
    } else if (type == OS_REG_SZ || type == OS_REG_EXPAND_SZ || type == TYPED_REG_MULTI_SZ) {
        AppendQuoted(shown, (size_t)at, (const char *)data,
                     TypedTextLength((const char *)data, dataBytes));
    } else {
        /* Bytes in hex, as regedit shows them; an ellipsis when they don't fit. */
        shown[--at] = 0;
        for (uint32_t i = 0; i < dataBytes; i++) {
            if (at + 8 >= TYPED_SHOWN_BYTES) {
                snprintf(shown + at, TYPED_SHOWN_BYTES - at, " ...");
                break;
            }
            at += snprintf(shown + at, TYPED_SHOWN_BYTES - at, " %02x", bytes[i]);
        }
    }
}

void MarkUnread(TypedReading *reading, const char *why, uint64_t fallback)
{
    reading->result = TYPED_UNREAD;
    reading->why = why;
    reading->value = fallback;
}

/* One query into a buffer as large as any setting's text. */
bool QueryTypedValue(OsKey key, const char *name, TypedValueData *value, TypedReading *reading)
{
    value->type = OS_REG_NONE;
    value->bytes = sizeof value->data;
    long result = OS_ERROR_FILE_NOT_FOUND;
    if (key)
        result = OsRegQueryValueEx(key, name, &value->type, value->data, &value->bytes);
    if (result == OS_ERROR_MORE_DATA) {
        snprintf(reading->shown, TYPED_SHOWN_BYTES, "a value of more than %u bytes",
                 (unsigned)sizeof value->data);
        reading->result = TYPED_UNREAD;
        reading->why = "too long";
        return false;
    }
    if (result != OS_ERROR_SUCCESS) {
        reading->result = TYPED_ABSENT;
        return false;
    }
    return true;
}
