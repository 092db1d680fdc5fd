/* Number settings by their registry type (see typed_setting.h). */
#include "config/typed_internal.h"

#include <cstring>

static bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

static bool SameWord(const char *text, size_t length, const char *word)
{
    if (strlen(word) != length)
        return false;
    for (size_t i = 0; i < length; i++) {
        char a = text[i], b = word[i];
        if (a >= 'A' && a <= 'Z')
            a = (char)(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = (char)(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

static uint64_t Scale(uint32_t decimals)
{
    uint64_t scale = 1;
    for (uint32_t i = 0; i < decimals; i++)
        scale *= 10u;
    return scale;
}

/* Multiplies and adds without wrapping: false on overflow. */
static bool Accumulate(uint64_t *number, uint64_t times, uint64_t plus)
{
    if (*number > (UINT64_MAX - plus) / times)
        return false;
    *number = *number * times + plus;
    return true;
}

enum TextNumber { TEXT_NUMBER, TEXT_NOT_NUMBER, TEXT_OUT_OF_RANGE };

/* The whole of [text, text + length), blanks already trimmed. */
static TextNumber ParseWholeText(const char *text, size_t length, uint32_t decimals,
                                 uint64_t *number)
{
    size_t i = 0;
    bool negative = text[0] == '-';
    if (text[0] == '-' || text[0] == '+')
        i++;
    uint64_t value = 0;
    bool fits = true;
    size_t digits = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; i++, digits++)
        fits = fits && Accumulate(&value, 10, (uint64_t)(text[i] - '0'));
    uint32_t places = 0;
    if (i < length && text[i] == '.') {
        i++;
        for (; i < length && text[i] >= '0' && text[i] <= '9'; i++, digits++)
            if (places < decimals) {
                fits = fits && Accumulate(&value, 10, (uint64_t)(text[i] - '0'));
                places++;
            }
    }
    if (i != length || digits == 0)
        return TEXT_NOT_NUMBER;
    for (; places < decimals; places++)
        fits = fits && Accumulate(&value, 10, 0);
    if (!fits || (negative && value != 0))
        return TEXT_OUT_OF_RANGE;
    *number = value;
    return TEXT_NUMBER;
}

static void ParseText(const char *data, uint32_t dataBytes, const NumberRule *rule,
                      TypedReading *reading)
{
    size_t end = TypedTextLength(data, dataBytes), start = 0;
    while (start < end && IsBlank(data[start]))
        start++;
    while (end > start && IsBlank(data[end - 1]))
        end--;
    if (start == end)
        return;
    if (rule->word && SameWord(data + start, end - start, rule->word)) {
        reading->result = TYPED_WORD;
        reading->value = 0;
        return;
    }
    uint64_t number = 0;
    TextNumber parsed = ParseWholeText(data + start, end - start, rule->decimals, &number);
    if (parsed == TEXT_NOT_NUMBER)
        return MarkUnread(reading, "not a number", rule->fallback);
    if (parsed == TEXT_OUT_OF_RANGE || number < rule->lowest || number > rule->highest)
        return MarkUnread(reading, "out of range", rule->fallback);
    reading->result = TYPED_READ;
    reading->value = number;
}

static void TakeWhole(uint64_t whole, const NumberRule *rule, TypedReading *reading)
{
    uint64_t number = 0;
    if (!Accumulate(&number, 1, whole) || !Accumulate(&number, Scale(rule->decimals), 0) ||
        number < rule->lowest || number > rule->highest)
        return MarkUnread(reading, "out of range", rule->fallback);
    reading->result = TYPED_READ;
    reading->value = number;
}

TypedReading ParseNumberData(uint32_t type, const void *data, uint32_t dataBytes,
                             const NumberRule *rule)
{
    TypedReading reading = {TYPED_ABSENT, rule->fallback, "", ""};
    if (type == OS_REG_SZ) {
        ParseText((const char *)data, dataBytes, rule, &reading);
    } else if (type == OS_REG_DWORD && dataBytes == 4) {
        uint32_t whole;
        memcpy(&whole, data, sizeof whole);
        TakeWhole(whole, rule, &reading);
    } else if (type == TYPED_REG_QWORD && dataBytes == 8 && rule->takesQword) {
        uint64_t whole;
        memcpy(&whole, data, sizeof whole);
        TakeWhole(whole, rule, &reading);
    } else {
        MarkUnread(&reading, "not a type it takes", rule->fallback);
    }
    if (reading.result == TYPED_UNREAD)
        ShowTypedValue(&reading, type, data, dataBytes);
    return reading;
}

TypedReading ReadNumberValue(OsKey key, const char *name, const NumberRule *rule)
{
    TypedValueData value;
    TypedReading reading = {TYPED_ABSENT, rule->fallback, "", ""};
    if (!QueryTypedValue(key, name, &value, &reading)) {
        reading.value = rule->fallback;
        return reading;
    }
    return ParseNumberData(value.type, value.data, value.bytes, rule);
}
