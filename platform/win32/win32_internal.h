/* Shared by the Win32 backend's files only. */
#ifndef LARKSPIRE_WIN32_INTERNAL_H
#define LARKSPIRE_WIN32_INTERNAL_H

/* True when this process runs on Wine (its ntdll exports wine_get_version).
 * The few places that work around a Wine behaviour test this, so that real
 * Windows always gets the plain call. */
bool Win32RunningOnWine(void);

/* Held around every process start that may inherit handles, so that an
 * inheritable handle made for one start is never inherited by another. */
void Win32LockProcessStarts(void);
void Win32UnlockProcessStarts(void);

#endif
