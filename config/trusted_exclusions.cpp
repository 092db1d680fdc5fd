/*
 * Exclusions that a copy of a program under another name can't earn:
 * under fine control and report-only, full-path and pattern entries of
 * Exceptions (entry_patterns.cpp's rules), and with TrustedExclusions a bare name that excludes only an image
 * lying directly in the Windows folder, System32 or SysWOW64 (not their
 * subfolders, some of which users may write to). Each process's path is
 * read once, when an entry first needs it, and kept while a walk of the
 * last two meets the process: its id and image name together, since an id
 * is used again only after its process ended.
 */
#include "config/config.h"
#include "config/typed_setting.h"
#include "service/service.h"

#include <cstring>
#include <string>
#include <vector>

#define PATH_BYTES 1024u

struct KnownProcess {
    uint32_t processId;
    std::string imageName;
    bool pathRead;
    std::string path;
    uint32_t lastWalk;
};

static std::vector<std::string> exclusionPaths;
static std::vector<KnownProcess> knownProcesses;
static uint32_t walkNumber;
static std::vector<std::string> trustedFolders;
static bool trustedFoldersRead;

static char Folded(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

static bool SameFolded(const char *a, size_t aLength, const char *b, size_t bLength)
{
    if (aLength != bLength)
        return false;
    for (size_t i = 0; i < aLength; i++)
        if (Folded(a[i]) != Folded(b[i]))
            return false;
    return true;
}

void ResetTrustedExclusions(void)
{
    exclusionPaths.clear();
    knownProcesses.clear();
    walkNumber = 0;
    trustedFolders.clear();
    trustedFoldersRead = false;
}

void AddExclusionPath(const char *path) { exclusionPaths.push_back(path); }

void BeginExclusionWalk(void)
{
    walkNumber++;
    size_t kept = 0;
    for (size_t i = 0; i < knownProcesses.size(); i++)
        if (knownProcesses[i].lastWalk + 2 >= walkNumber)
            knownProcesses[kept++] = knownProcesses[i];
    knownProcesses.resize(kept);
}

/* The process's image path, read at its first need; null when it can't be read. */
static const std::string *ImagePathOf(const OsProcessEntry *entry)
{
    for (KnownProcess &known : knownProcesses)
        if (known.processId == entry->th32ProcessID && known.imageName == entry->szExeFile) {
            known.lastWalk = walkNumber;
            return known.pathRead ? &known.path : nullptr;
        }
    KnownProcess known = {entry->th32ProcessID, entry->szExeFile, false, std::string(), walkNumber};
    char path[PATH_BYTES];
    if (OsQueryProcessImagePath(entry->th32ProcessID, path, sizeof path)) {
        known.pathRead = true;
        known.path = path;
    }
    knownProcesses.push_back(known);
    return knownProcesses.back().pathRead ? &knownProcesses.back().path : nullptr;
}

const char *ProcessImagePath(const OsProcessEntry *entry)
{
    const std::string *path = ImagePathOf(entry);
    return path ? path->c_str() : nullptr;
}

/* The folder part of the path is the Windows folder, its System32 or its
 * SysWOW64 (each read once); where none of them can be read, any folder
 * is, as where the path can't be. */
static bool InTrustedFolder(const std::string &path)
{
    if (!trustedFoldersRead) {
        for (OsSystemFolder folder : {OS_FOLDER_WINDOWS, OS_FOLDER_SYSTEM, OS_FOLDER_SYSTEM_WOW64}) {
            char found[PATH_BYTES];
            if (OsGetSystemFolder(folder, found, sizeof found))
                trustedFolders.push_back(found);
        }
        trustedFoldersRead = true;
    }
    if (trustedFolders.empty())
        return true;
    size_t slash = path.rfind('\\');
    if (slash == std::string::npos)
        return false;
    for (const std::string &trusted : trustedFolders)
        if (SameFolded(path.c_str(), slash, trusted.c_str(), trusted.size()))
            return true;
    return false;
}

/* A path entry (or a pattern of paths) matches the path; a pattern of
 * names, as a bare name, only makes the name excluded. */
static bool MatchesSpecificEntry(const OsProcessEntry *entry, bool *byNamePattern)
{
    for (const std::string &name : exclusionPaths) {
        if (NamesAPath(name.c_str())) {
            const std::string *path = ImagePathOf(entry);
            if (path && WildcardMatches(name.c_str(), path->c_str()))
                return true;
        } else if (WildcardMatches(name.c_str(), entry->szExeFile)) {
            *byNamePattern = true;
        }
    }
    return false;
}

bool IsProcessExcluded(const OsProcessEntry *entry)
{
    bool byName = IsExcluded(entry->szExeFile);
    if (ServiceSettings.FineRules && MatchesSpecificEntry(entry, &byName))
        return true;
    if (!byName || !ServiceSettings.TrustedExclusions)
        return byName;
    /* A process whose path can't be read is matched by its name, as ever. */
    const std::string *path = ImagePathOf(entry);
    return !path || InTrustedFolder(*path);
}

static void AppendName(const char *name, char *text, size_t textBytes, size_t *length)
{
    size_t nameLength = strlen(name), separator = *length ? 2 : 0;
    if (*length + separator + nameLength + 1 > textBytes)
        return;
    if (separator)
        memcpy(text + *length, ", ", 2);
    memcpy(text + *length + separator, name, nameLength + 1);
    *length += separator + nameLength;
}

size_t FormatNarrowedExclusions(char *text, size_t textBytes)
{
    if (textBytes)
        text[0] = 0;
    if (!ServiceSettings.TrustedExclusions)
        return 0;
    size_t length = 0;
    OsKey key;
    if (OsRegOpenKeyEx(EXCEPTIONS_KEY_PATH, OS_KEY_READ, &key) == OS_ERROR_SUCCESS) {
        for (uint32_t index = 0;; index++) {
            char name[PATH_BYTES];
            uint32_t nameLength = sizeof name;
            long result = OsRegEnumValueName(key, index, name, &nameLength);
            if (result == OS_ERROR_MORE_DATA)
                continue;
            if (result != OS_ERROR_SUCCESS)
                break;
            /* As LoadExclusions takes them: names of up to 63 characters. */
            if (!strchr(name, '\\') && nameLength < 64 &&
                (ServiceSettings.FineRules || !HasWildcards(name)))
                AppendName(name, text, textBytes, &length);
        }
        OsRegCloseKey(key);
    }
    /* The name LoadExclusions adds itself; the idle process has no image. */
    AppendName("cobaltreed.exe", text, textBytes, &length);
    return length;
}

bool ReadTrustedExclusions(OsKey key)
{
    static const SwitchRule TRUSTED_EXCLUSIONS_RULE = {false, false};
    TypedReading reading = ReadSwitchValue(key, "TrustedExclusions", &TRUSTED_EXCLUSIONS_RULE);
    if (reading.result == TYPED_UNREAD)
        LogCatalogueEvent(EV_TRUSTED_EXCLUSIONS_UNREAD, reading.shown);
    return reading.value != 0;
}
