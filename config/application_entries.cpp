/*
 * The Applications key read once for a pass over the process list: its
 * value names and texts are copied at the pass's start, and each process's
 * entry is then found in the copy, so that a pass costs a few registry
 * calls in all rather than three a process.
 *
 * The copy must match exactly what the registry would: value names compare
 * without regard to letter case, by the registry's own rule over UTF-16.
 * For ASCII on both sides that rule is ASCII case folding, so the copy
 * answers only for an ASCII image name, and only when every value name it
 * holds is ASCII as the registry gave it back in ANSI and names a value
 * when asked for again. A name beyond ASCII (or one the conversion to ANSI
 * turned into '?' or into a best fit) could match differently, and then
 * every process of the pass is read from the registry itself.
 * Each copied text is what a read by that name returns, so two names that
 * fold alike share the registry's one answer.
 */
#include "base/base.h"
#include "config/config_internal.h"

#include <cstring>

/* Room for value names well beyond an image name's; a name that does not
 * fit leaves the copy unused. */
#define ENTRY_NAME_BYTES 1024u
#define IMAGE_NAME_BYTES sizeof(((ApplicationEntry *)nullptr)->name)

static_assert(IMAGE_NAME_BYTES == sizeof(((OsProcessEntry *)nullptr)->szExeFile),
              "an entry's name has an image name's room");
static_assert(sizeof(((ApplicationEntry *)nullptr)->text) == APPLICATION_TEXT_BYTES,
              "an entry's text is read as a lookup reads it");

static bool IsPlainName(const char *name)
{
    for (const unsigned char *c = (const unsigned char *)name; *c; c++)
        if (*c >= 0x80 || *c == '?')
            return false;
    return true;
}

static bool SameFolded(const char *a, const char *b)
{
    for (;; a++, b++) {
        char x = *a >= 'a' && *a <= 'z' ? (char)(*a - 'a' + 'A') : *a;
        char y = *b >= 'a' && *b <= 'z' ? (char)(*b - 'a' + 'A') : *b;
        if (x != y)
            return false;
        if (!x)
            return true;
    }
}

/* The first entries live in the record itself: a key of a few entries,
 * the usual kind, costs the pass no allocation. */
static ApplicationEntry *NextSlot(ApplicationEntries *entries)
{
    if (entries->count < APPLICATION_ENTRIES_INLINE)
        return &entries->inlineItems[entries->count];
    uint32_t index = entries->count - APPLICATION_ENTRIES_INLINE;
    if (!MakeRoom((void **)&entries->items, index, &entries->capacity, sizeof(ApplicationEntry),
                  APPLICATION_ENTRIES_INLINE))
        return nullptr;
    return &entries->items[index];
}

static const ApplicationEntry *EntryAt(const ApplicationEntries *entries, uint32_t i)
{
    return i < APPLICATION_ENTRIES_INLINE ? &entries->inlineItems[i]
                                          : &entries->items[i - APPLICATION_ENTRIES_INLINE];
}

/* Copies the value at index; false when the copy cannot answer for it.
 * *more is false past the last value. */
static bool CopyValue(ApplicationEntries *entries, uint32_t index, bool *more)
{
    char name[ENTRY_NAME_BYTES];
    uint32_t nameLength = sizeof name;
    long result = OsRegEnumValueName(entries->key, index, name, &nameLength);
    *more = result != OS_ERROR_NO_MORE_ITEMS;
    if (!*more)
        return true;
    if (result != OS_ERROR_SUCCESS || !IsPlainName(name))
        return false;
    /* An ASCII name longer than any image name matches none. */
    if (nameLength >= IMAGE_NAME_BYTES)
        return true;
    ApplicationEntry *slot = NextSlot(entries);
    if (!slot)
        return false;
    memset(slot, 0, sizeof *slot);
    memcpy(slot->name, name, nameLength + 1);
    slot->textBytes = sizeof slot->text;
    result = OsRegQueryValueEx(entries->key, name, nullptr, slot->text, &slot->textBytes);
    /* Data too long for an entry reads as absent, as a read by name finds it. */
    if (result == OS_ERROR_MORE_DATA)
        result = OS_ERROR_SUCCESS, slot->textBytes = 0;
    if (result != OS_ERROR_SUCCESS)
        return false;
    slot->present = slot->textBytes >= 2;
    entries->count++;
    return true;
}

void ReadApplicationEntries(ApplicationEntries *entries)
{
    memset(entries, 0, sizeof *entries);
    long opened = OsRegOpenKeyEx(APPLICATIONS_KEY_PATH, OS_KEY_READ, &entries->key);
    if (opened != OS_ERROR_SUCCESS) {
        entries->key = nullptr;
        entries->state = opened == OS_ERROR_FILE_NOT_FOUND ? ApplicationEntries::NoKey
                                                           : ApplicationEntries::ReadEach;
        return;
    }
    entries->state = ApplicationEntries::Copied;
    for (uint32_t index = 0;; index++) {
        bool more;
        if (!CopyValue(entries, index, &more)) {
            entries->state = ApplicationEntries::ReadEach;
            break;
        }
        if (!more)
            break;
    }
    OsKey key = entries->key;
    entries->key = nullptr;
    OsRegCloseKey(key);
}

void ReleaseApplicationEntries(ApplicationEntries *entries)
{
    if (entries->key)
        OsRegCloseKey(entries->key);
    entries->key = nullptr;
    OsFree(entries->items);
    entries->items = nullptr;
    entries->count = entries->capacity = 0;
}

int FindApplicationEntry(const ApplicationEntries *entries, const char *imageName, char *text,
                         uint32_t *textBytes)
{
    if (entries->state == ApplicationEntries::NoKey)
        return -1;
    if (entries->state != ApplicationEntries::Copied || !IsPlainName(imageName))
        return ReadApplicationEntry(imageName, text, textBytes);
    for (uint32_t i = 0; i < entries->count; i++) {
        const ApplicationEntry *entry = EntryAt(entries, i);
        if (!SameFolded(entry->name, imageName))
            continue;
        if (!entry->present)
            return 0;
        memcpy(text, entry->text, entry->textBytes);
        *textBytes = entry->textBytes;
        return 1;
    }
    return 0;
}
