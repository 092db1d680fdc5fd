/*
 * Entries that name more than a bare image: full paths and patterns of *
 * and ? (an entry with a * or a backslash), matched in any ASCII letter
 * case; an entry with a backslash is
 * matched against the image's path, any other against its name. When
 * several match, the most specific wins: a full path, then a pattern (the
 * longest first), then a bare name.
 */
#include "config/config.h"

static char Folded(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

bool HasWildcards(const char *text)
{
    for (; *text; text++)
        if (*text == '*' || *text == '?')
            return true;
    return false;
}

/* A '?' alone does not make a pattern: the registry's ANSI names show an
 * unmappable character as '?', and such a name stays a bare one. */
bool IsSpecificEntry(const char *name)
{
    for (const char *c = name; *c; c++)
        if (*c == '\\' || *c == '*')
            return true;
    return false;
}

bool NamesAPath(const char *name)
{
    for (; *name; name++)
        if (*name == '\\')
            return true;
    return false;
}

/* Greedy with one point of return: the last star, which then takes one
 * more character. */
bool WildcardMatches(const char *pattern, const char *text)
{
    const char *star = nullptr, *resume = nullptr;
    while (*text) {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (*pattern == '?' || (*pattern && Folded(*pattern) == Folded(*text))) {
            pattern++;
            text++;
        } else if (star) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        pattern++;
    return *pattern == 0;
}

uint32_t EntrySpecificity(const char *name)
{
    size_t length = 0;
    while (name[length])
        length++;
    if (!HasWildcards(name))
        return NamesAPath(name) ? 0xFFFFFFFFu : 1u;
    return 2u + (uint32_t)length;
}

bool SpecificEntryMatches(const char *name, const OsProcessEntry *entry)
{
    if (!NamesAPath(name))
        return WildcardMatches(name, entry->szExeFile);
    const char *path = ProcessImagePath(entry);
    return path && WildcardMatches(name, path);
}
