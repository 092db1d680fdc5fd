/* What the typed readers' files share (typed_shown.cpp). */
#ifndef LARKSPIRE_CONFIG_TYPED_INTERNAL_H
#define LARKSPIRE_CONFIG_TYPED_INTERNAL_H

#include "config/typed_setting.h"

struct TypedValueData {
    uint32_t type;
    uint32_t bytes;
    char data[1024];
};

/* The text's length: up to its first NUL, within dataBytes. */
size_t TypedTextLength(const char *data, uint32_t dataBytes);
/* shown: the type's name and the value as that type reads. */
void ShowTypedValue(TypedReading *reading, uint32_t type, const void *data, uint32_t dataBytes);
void MarkUnread(TypedReading *reading, const char *why, uint64_t fallback);
/* False with reading's result set (absent, or unread as too long) when
 * there is no data to parse. */
bool QueryTypedValue(OsKey key, const char *name, TypedValueData *value, TypedReading *reading);

#endif
