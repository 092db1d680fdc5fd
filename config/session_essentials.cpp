/*
 * The images a session cannot live without, which fine control never
 * holds: a held thread of dwm.exe freezes a session's display, one of
 * csrss.exe its windows, one of winlogon.exe its logon and lock screen.
 * Only the system's own copies count, those that lie directly in the
 * Windows folder, System32 or SysWOW64; a program of the same name
 * elsewhere is held as any other.
 */
#include "config/config.h"

#include <cstring>
#include <strings.h>

static const char *const SESSION_ESSENTIAL_IMAGES[] = {
    "audiodg.exe",  "conhost.exe", "csrss.exe",    "ctfmon.exe",  "dwm.exe",
    "fontdrvhost.exe", "logonui.exe", "lsass.exe", "rdpclip.exe", "services.exe",
    "sihost.exe",   "smss.exe",    "wininit.exe",  "winlogon.exe",
};

#define PATH_BYTES 520

static bool IsEssentialName(const char *imageName)
{
    for (const char *name : SESSION_ESSENTIAL_IMAGES)
        if (strcasecmp(name, imageName) == 0)
            return true;
    return false;
}

/* Whether the path's folder is one of the system's, letter case aside. */
static bool InSystemFolder(const char *path)
{
    const char *lastSlash = strrchr(path, '\\');
    if (!lastSlash)
        return false;
    size_t folderLength = (size_t)(lastSlash - path);
    const OsSystemFolder folders[] = {OS_FOLDER_WINDOWS, OS_FOLDER_SYSTEM, OS_FOLDER_SYSTEM_WOW64};
    for (OsSystemFolder which : folders) {
        char folder[PATH_BYTES];
        if (OsGetSystemFolder(which, folder, sizeof folder) && strlen(folder) == folderLength &&
            strncasecmp(folder, path, folderLength) == 0)
            return true;
    }
    return false;
}

bool SessionNeedsImage(uint32_t processId, const char *imageName)
{
    if (!IsEssentialName(imageName))
        return false;
    char path[PATH_BYTES];
    /* A path that cannot be read leaves the name alone to go by: the
     * safe side is not to hold what may be the system's own. */
    if (!OsQueryProcessImagePath(processId, path, sizeof path))
        return true;
    return InSystemFolder(path);
}
