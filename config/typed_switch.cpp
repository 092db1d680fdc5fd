/* Switch settings by their registry type (see typed_setting.h). */
#include "config/typed_internal.h"

#include <cstring>

static const struct {
    const char *word;
    bool on;
} SwitchWords[] = {
    {"1", true}, {"0", false}, {"true", true}, {"false", false},
    {"yes", true}, {"no", false}, {"on", true}, {"off", false},
};

static bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
static char LowerCase(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

/* 1 on, 0 off, -1 not a switch word. */
static int SwitchWord(const char *text, size_t length)
{
    for (const auto &entry : SwitchWords) {
        if (strlen(entry.word) != length)
            continue;
        size_t i = 0;
        while (i < length && LowerCase(text[i]) == entry.word[i])
            i++;
        if (i == length)
            return entry.on ? 1 : 0;
    }
    return -1;
}

TypedReading ParseSwitchData(uint32_t type, const void *data, uint32_t dataBytes,
                             const SwitchRule *rule)
{
    TypedReading reading = {TYPED_ABSENT, rule->absentOn ? 1u : 0u, "", ""};
    int on = -1;
    if (type == OS_REG_DWORD && dataBytes == 4) {
        uint32_t number;
        memcpy(&number, data, sizeof number);
        on = number <= 1 ? (int)number : -1;
    } else if (type == OS_REG_SZ) {
        const char *text = (const char *)data;
        size_t end = TypedTextLength(text, dataBytes), start = 0;
        while (start < end && IsBlank(text[start]))
            start++;
        while (end > start && IsBlank(text[end - 1]))
            end--;
        if (start == end)
            return reading;
        on = SwitchWord(text + start, end - start);
    } else {
        MarkUnread(&reading, "not a type it takes", rule->safeOn ? 1u : 0u);
    }
    if (on >= 0) {
        reading.result = TYPED_READ;
        reading.value = (uint64_t)on;
    } else if (reading.result != TYPED_UNREAD) {
        MarkUnread(&reading, "not a switch word", rule->safeOn ? 1u : 0u);
    }
    if (reading.result == TYPED_UNREAD)
        ShowTypedValue(&reading, type, data, dataBytes);
    return reading;
}

TypedReading ReadSwitchValue(OsKey key, const char *name, const SwitchRule *rule)
{
    TypedValueData value;
    TypedReading reading = {TYPED_ABSENT, rule->absentOn ? 1u : 0u, "", ""};
    if (!QueryTypedValue(key, name, &value, &reading)) {
        if (reading.result == TYPED_UNREAD)
            reading.value = rule->safeOn ? 1u : 0u;
        return reading;
    }
    return ParseSwitchData(value.type, value.data, value.bytes, rule);
}
