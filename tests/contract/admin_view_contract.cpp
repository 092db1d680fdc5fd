/*
 * Exercises the registry, local-time and session calls and hands each outcome, with a sentence
 * naming the expectation, to the caller's check callback. The registry checks share one probe key
 * and depend on their order: the volatile-key checks leave a lasting key holding a volatile one,
 * and the tree checks then delete the probe key with both still in it. The time and session checks
 * use no registry state.
 */
#include "tests/contract/admin_view_contract.h"

#include "platform/platform.h"

#include <string.h>

#define PROBE_PATH "SOFTWARE\\LarkspireContractProbe"

static bool KeyExists(const char *path)
{
    OsKey key;
    if (OsRegOpenKeyEx(path, OS_KEY_READ, &key) != OS_ERROR_SUCCESS) return false;
    OsRegCloseKey(key);
    return true;
}

static bool SetText(const char *path, const char *name, const char *text)
{
    OsKey key;
    if (OsRegCreateKeyEx(path, OS_KEY_ALL_ACCESS, &key) != OS_ERROR_SUCCESS) return false;
    // The length counts the terminating NUL, so the text "1" is stored as 2 bytes.
    long result = OsRegSetValueEx(key, name, OS_REG_SZ, text, (uint32_t)strlen(text) + 1);
    OsRegCloseKey(key);
    return result == OS_ERROR_SUCCESS;
}

// The size is passed by value, so the length the call writes back is dropped; callers compare the
// text instead.
static long QueryValue(OsKey key, const char *name, char *text, uint32_t size)
{
    return OsRegQueryValueEx(key, name, NULL, text, &size);
}

static void CheckVolatileKeys(ContractCheck check)
{
    const char *statusPath = PROBE_PATH "\\Service\\Status";
    check(SetText(PROBE_PATH "\\Service", "kept", "1"), "a lasting key to hold the volatile one");
    OsKey key;
    check(OsRegCreateVolatileKey(statusPath, OS_KEY_ALL_ACCESS, &key) == OS_ERROR_SUCCESS,
          "a volatile key is created under a lasting one");
    // 8 bytes are the seven characters of app.exe and the NUL, which the strcmp below relies on.
    check(OsRegSetValueEx(key, "44", OS_REG_SZ, "app.exe", 8) == OS_ERROR_SUCCESS,
          "a volatile key takes values");
    OsRegCloseKey(key);
    // The first handle is closed by now, so this shows that a volatile key outlives the handle
    // that made it.
    check(OsRegCreateVolatileKey(statusPath, OS_KEY_ALL_ACCESS, &key) == OS_ERROR_SUCCESS,
          "creating it again opens it");
    char text[16] = "";
    check(QueryValue(key, "44", text, sizeof text) == OS_ERROR_SUCCESS && strcmp(text, "app.exe") == 0,
          "opened again, it still has its value");
    OsKey child;
    check(OsRegCreateKeyEx(PROBE_PATH "\\Service\\Status\\Lasting", OS_KEY_ALL_ACCESS, &child) == 1021,
          "a lasting key under a volatile one is refused with ERROR_CHILD_MUST_BE_VOLATILE");

    check(OsRegDeleteValue(key, "44") == OS_ERROR_SUCCESS, "a value is deleted");
    check(QueryValue(key, "44", text, sizeof text) == OS_ERROR_FILE_NOT_FOUND, "a deleted value is gone");
    check(OsRegDeleteValue(key, "44") == OS_ERROR_FILE_NOT_FOUND,
          "deleting a missing value gives ERROR_FILE_NOT_FOUND");
    OsRegCloseKey(key);
    // The handle is opened without the right to read values, so the deletion cannot be leaning on
    // a wider access.
    check(OsRegOpenKeyEx(statusPath, OS_KEY_SET_VALUE, &key) == OS_ERROR_SUCCESS &&
              OsRegDeleteValue(key, "absent") == OS_ERROR_FILE_NOT_FOUND,
          "deleting needs only the right to set values");
    OsRegCloseKey(key);
}

static void CheckTreeDeletion(ContractCheck check)
{
    const char *tree = PROBE_PATH "\\Tree";
    // Creating Tree\A\B also makes Tree\A on the way, which gives the deletion two levels to
    // descend.
    check(SetText(PROBE_PATH "\\Tree\\A\\B", "deep", "1") && SetText(PROBE_PATH "\\Tree\\C", "c", "1") &&
              SetText(tree, "top", "1"),
          "a tree of keys and values");
    check(OsRegDeleteKeyTree(tree) == OS_ERROR_SUCCESS, "the tree is deleted");
    check(!KeyExists(tree) && !KeyExists(PROBE_PATH "\\Tree\\A\\B"), "no key of it is left");
    check(KeyExists(PROBE_PATH), "its parent stays");
    check(OsRegDeleteKeyTree(tree) == OS_ERROR_FILE_NOT_FOUND,
          "deleting a missing tree gives ERROR_FILE_NOT_FOUND");
    // The probe key still holds Service and its volatile Status from CheckVolatileKeys, so that
    // check has to run first.
    check(OsRegDeleteKeyTree(PROBE_PATH) == OS_ERROR_SUCCESS && !KeyExists(PROBE_PATH),
          "a tree holding lasting and volatile keys is deleted");
}

static void CheckLocalTime(ContractCheck check)
{
    OsLocalTime now;
    // Filling the record with 0xFF puts a field the call leaves unwritten outside its range.
    memset(&now, 0xFF, sizeof now);
    OsGetLocalTime(&now);
    check(now.wYear >= 2000 && now.wMonth >= 1 && now.wMonth <= 12 && now.wDay >= 1 &&
              now.wDay <= 31 && now.wDayOfWeek <= 6 && now.wHour <= 23 && now.wMinute <= 59 &&
              now.wSecond <= 59 && now.wMilliseconds <= 999,
          "the local time has every field in its range");
}

static void CheckSession(ContractCheck check)
{
    uint32_t session = 0xFFFFFFFFu;
    check(OsProcessIdToSessionId(OsGetCurrentProcessId(), &session) == 1 && session != 0xFFFFFFFFu,
          "this process's session is known");
    uint32_t untouched = 4242;
    // 4242 is a marker: if it is still there after the refused call, the output was not written.
    check(OsProcessIdToSessionId(0xFFFFFFF0u, &untouched) == 0 && untouched == 4242,
          "a process that does not exist has no session, and the output is left alone");
}

void CheckAdminViewContract(ContractCheck check)
{
    // Clears what an interrupted run may have left. The result is ignored because the key is
    // normally missing.
    OsRegDeleteKeyTree(PROBE_PATH);
    CheckVolatileKeys(check);
    CheckTreeDeletion(check);
    CheckLocalTime(check);
    CheckSession(check);
}
