/* Event-log reporting and the text of system errors. */
#include "service/service.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

char ErrorTextBuffer[256];

/* Entries reported, by the catalogue key that first has their id. */
static std::atomic<uint32_t> writtenByKey[EV_KEY_COUNT];

static void CountWritten(uint32_t eventId)
{
    for (int key = 0; key < EV_KEY_COUNT; key++)
        if (EventCatalogue[key].id == eventId) {
            writtenByKey[key]++;
            return;
        }
}

uint32_t EventsWrittenWithId(uint32_t eventId)
{
    for (int key = 0; key < EV_KEY_COUNT; key++)
        if (EventCatalogue[key].id == eventId)
            return writtenByKey[key].load();
    return 0;
}

void ResetEventCounts(void)
{
    for (std::atomic<uint32_t> &count : writtenByKey)
        count.store(0);
}

void LogEvent(const char *text, uint32_t eventId, uint16_t eventType)
{
    /* Opened for every entry: no state is kept between callers on any thread. */
    OsEventSource source = OsRegisterEventSource(SERVICE_NAME);
    if (!source)
        return;
    const char *strings[1] = {text};
    if (OsReportEvent(source, eventType, 0, eventId, 1, strings))
        CountWritten(eventId);
    OsDeregisterEventSource(source);
}

/* The fields of an entry's text, each formatted by its own conversion
 * into room (every field within it, cut to fit); the count written. */
static uint16_t FormatFields(const char *format, va_list arguments, char *room,
                             const char **fields)
{
    uint16_t count = 0;
    size_t used = 0;
    for (const char *at = format; *at; at++) {
        if (*at != '%')
            continue;
        char conversion[16];
        size_t length = 0;
        conversion[length++] = *at++;
        while (*at && strchr("-+ #0123456789", *at) && length < sizeof conversion - 2)
            conversion[length++] = *at++;
        if (*at == '%' || !*at) {
            if (!*at)
                break;
            continue;
        }
        conversion[length++] = *at;
        conversion[length] = 0;
        char *field = room + used;
        size_t left = EVENT_FIELD_BYTES - used;
        if (*at == 's')
            snprintf(field, left, conversion, va_arg(arguments, const char *));
        else if (*at == 'u')
            snprintf(field, left, conversion, va_arg(arguments, unsigned));
        else
            snprintf(field, left, conversion, va_arg(arguments, int));
        if (!field[0] && left >= 2)
            strcpy(field, "-");
        if (count < EVENT_FIELDS_MAX)
            fields[count++] = field;
        used += strlen(field) + 1;
        if (used >= EVENT_FIELD_BYTES)
            used = EVENT_FIELD_BYTES - 1;
    }
    return count;
}

static void LogFieldEvent(const EventDefinition &entry, va_list arguments)
{
    char room[EVENT_FIELD_BYTES];
    room[EVENT_FIELD_BYTES - 1] = 0;
    const char *fields[EVENT_FIELDS_MAX];
    uint16_t count = FormatFields(entry.text, arguments, room, fields);
    OsEventSource source = OsRegisterEventSource(SERVICE_NAME);
    if (!source)
        return;
    if (OsReportEvent(source, entry.type, 0, entry.id, count, fields))
        CountWritten(entry.id);
    OsDeregisterEventSource(source);
}

void LogCatalogueEventArguments(uint32_t bufferBytes, int key, ...)
{
    const EventDefinition &entry = EventCatalogue[key];
    va_list arguments;
    va_start(arguments, key);
    if (entry.id >= FIELD_EVENTS_FROM) {
        LogFieldEvent(entry, arguments);
        va_end(arguments);
        return;
    }
    char text[1024];
    if (bufferBytes > sizeof text)
        bufferBytes = sizeof text;
    vsnprintf(text, bufferBytes, entry.text, arguments);
    va_end(arguments);
    LogEvent(text, entry.id, entry.type);
}

char *SystemErrorText(char *buffer, uint32_t size)
{
    uint32_t code = OsGetLastError();
    char *text = nullptr;
    uint32_t length = OsFormatMessage(code, &text);
    if (size > 0)
        buffer[0] = 0;
    if (length != 0 && size >= length + 14) {
        /* Every system text ends in a line break, which the console line
         * does not want; a text of one character has none. */
        if (length >= 2)
            text[length - 2] = 0;
        int written = snprintf(buffer, size, "%s  %ld (0x%x)", text, (long)(int32_t)code, code);
        if (written < 0 || (uint32_t)written >= size)
            buffer[0] = 0;
    }
    if (text)
        OsLocalFree(text);
    return buffer;
}
