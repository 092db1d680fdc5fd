/* Event-log reporting and the text of system errors. */
#include "service/service.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

char ErrorTextBuffer[256];

void LogEvent(const char *text, uint32_t eventId, uint16_t eventType)
{
    /* Opened for every entry: no state is kept between callers on any thread. */
    OsEventSource source = OsRegisterEventSource(SERVICE_NAME);
    if (!source)
        return;
    const char *strings[1] = {text};
    OsReportEvent(source, eventType, 0, eventId, 1, strings);
    OsDeregisterEventSource(source);
}

void LogCatalogueEventArguments(uint32_t bufferBytes, int key, ...)
{
    char text[1024];
    if (bufferBytes > sizeof text)
        bufferBytes = sizeof text;
    const EventDefinition &entry = EventCatalogue[key];
    va_list arguments;
    va_start(arguments, key);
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
