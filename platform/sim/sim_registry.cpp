/*
 * The simulated registry under HKEY_LOCAL_MACHINE.
 *
 * A tree of keys, each with its values in the order they were first set.
 * Names of keys and values compare without regard to ASCII letter case and
 * keep the spelling they were created with. Data is kept byte for byte, as
 * given, so that a test can check exactly what the service stored.
 */
#include "platform/sim/sim_internal.h"

#include <cstring>
#include <map>
#include <set>

// Win32 error numbers. The registry calls give them back as their result, and no last error is set
// for them here.
enum { ERROR_KEY_DELETED = 1018, ERROR_CHILD_MUST_BE_VOLATILE = 1021 };

// The name keeps the spelling of the first set. The length of bytes is the value's size, so
// embedded NULs and empty data are held as they are.
struct RegValue {
    std::string name;
    uint32_t type;
    std::string bytes;
};

// Subkeys are shared because an open handle holds its key too: a key removed from the tree stays
// in memory until the last handle to it goes. Names among siblings are unique without regard to
// case, as CreateKeyPath looks for a match before it adds one.
struct RegKey {
    std::string name;
    std::vector<std::shared_ptr<RegKey>> subkeys;
    std::vector<RegValue> values;
    bool deleted = false;      /* open handles to it now fail */
    bool isVolatile = false;   /* gone at a simulated reboot */
};

/* What a key handle refers to: the key and the access it was opened with. */
struct OpenKey {
    std::shared_ptr<RegKey> key;
    uint32_t access;
    std::string foldedPath;    /* the target of calls through it */
};

static std::shared_ptr<RegKey> root;
// The mask holds the access bits refused at exactly that path; subkeys are not covered by it.
static std::map<std::string, uint32_t> refusedAccess;  /* by folded path */
static std::set<std::string> refusedCreate;             /* by folded path */

// Must run before a path is looked up or created, since root is null until the first call.
void SimRegistryReset()
{
    root = std::make_shared<RegKey>();
    refusedAccess.clear();
    refusedCreate.clear();
}

// Only a to z change, whatever the locale; other bytes, such as those of UTF-8 letters, must match
// exactly.
static std::string Folded(const std::string &text)
{
    std::string folded(text);
    for (char &c : folded)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return folded;
}

static bool SameName(const std::string &a, const std::string &b) { return Folded(a) == Folded(b); }

// Empty parts are dropped, so "\A\\B\" gives A and B. A null or empty path gives no parts, which
// the lookups take as the root.
static std::vector<std::string> PathParts(const char *path)
{
    std::vector<std::string> parts;
    std::string part;
    for (const char *c = path ? path : ""; *c; c++) {
        if (*c == '\\') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += *c;
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

/* The folded path of its parts joined again, the key of the refusal tables. */
static std::string PathKey(const std::vector<std::string> &parts, size_t count)
{
    // Only the first count parts are used, so that a caller can ask about each ancestor: Software,
    // Acme, Run with count 2 gives "SOFTWARE\ACME".
    std::string joined;
    for (size_t i = 0; i < count; i++)
        joined += (i ? "\\" : "") + Folded(parts[i]);
    return joined;
}

static std::shared_ptr<RegKey> FindSubkey(const RegKey &key, const std::string &name)
{
    for (auto &subkey : key.subkeys)
        if (SameName(subkey->name, name))
            return subkey;
    return nullptr;
}

static std::shared_ptr<RegKey> FindKey(const char *path)
{
    std::shared_ptr<RegKey> key = root;
    for (const std::string &part : PathParts(path)) {
        key = FindSubkey(*key, part);
        if (!key)
            return nullptr;
    }
    return key;
}

// Makes every missing key along the path and returns the last one. Only new keys take isVolatile;
// existing ones keep their own flag. The refusal tables are not consulted here, so the service's
// calls check them beforehand while the test's own calls pass freely.
static std::shared_ptr<RegKey> CreateKeyPath(const char *path, bool isVolatile = false)
{
    std::shared_ptr<RegKey> key = root;
    for (const std::string &part : PathParts(path)) {
        std::shared_ptr<RegKey> subkey = FindSubkey(*key, part);
        if (!subkey) {
            subkey = std::make_shared<RegKey>();
            subkey->name = part;
            subkey->isVolatile = isVolatile;
            key->subkeys.push_back(subkey);
        }
        key = subkey;
    }
    return key;
}

// A null name means the value with the empty name. The pointer goes into the key's vector, so it
// holds only until a value is added or removed.
static RegValue *FindValue(RegKey &key, const char *name)
{
    std::string wanted = name ? name : "";
    for (RegValue &value : key.values)
        if (SameName(value.name, wanted))
            return &value;
    return nullptr;
}

static void StoreValue(RegKey &key, const char *name, uint32_t type, std::string bytes)
{
    RegValue *value = FindValue(key, name);
    // Overwriting keeps the value's place in the order and its first spelling: setting "Path" and
    // then "PATH" leaves one value, listed as "Path".
    if (value) {
        value->type = type;
        value->bytes = std::move(bytes);
    } else {
        key.values.push_back({name ? name : "", type, std::move(bytes)});
    }
}

// Handles may still hold keys below the removed one, so the whole subtree is marked. UsableKey
// reads the flag to refuse them.
static void MarkDeleted(RegKey &key)
{
    key.deleted = true;
    for (auto &subkey : key.subkeys)
        MarkDeleted(*subkey);
}

std::string SimRegFoldedPath(const char *path)
{
    std::vector<std::string> parts = PathParts(path);
    return PathKey(parts, parts.size());
}

SimCallTarget SimTargetOfKeyPath(const char *path, uint32_t access)
{
    SimCallTarget target;
    target.keyPath = SimRegFoldedPath(path);
    target.access = access;
    return target;
}

// The path comes from the handle's object and not from the tree, so calls through a handle to a
// deleted key still have their target. A handle that is no open key gives a default target.
SimCallTarget SimTargetOfKey(void *key)
{
    SimCallTarget target;
    if (auto object = SimHandleObject(key, SIM_HANDLE_KEY)) {
        OpenKey *open = (OpenKey *)object.get();
        target.keyPath = open->foldedPath;
        target.access = open->access;
    }
    return target;
}

static bool AccessRefused(const char *path, uint32_t access)
{
    std::vector<std::string> parts = PathParts(path);
    auto found = refusedAccess.find(PathKey(parts, parts.size()));
    // One shared bit is enough to refuse: with 0x2 refused, a request for 0x3 fails and one for
    // 0x1 passes. A request for no access is not refused.
    return found != refusedAccess.end() && (found->second & access) != 0;
}

/* The open key behind a handle, or null with the error to return. */
/* The open key behind a handle, or nullptr; *error is always written, with
 * OS_ERROR_SUCCESS when the key is usable. */
static OpenKey *UsableKey(OsKey handle, uint32_t neededAccess, long *error)
{
    std::shared_ptr<void> object = SimHandleObject(handle, SIM_HANDLE_KEY);
    // The checks run from handle to key to rights, so a deleted key reports its deletion even when
    // the access would not do either. All the needed bits must have been granted at opening;
    // refusals added later do not touch an open handle.
    OpenKey *open = (OpenKey *)object.get();
    if (!open)
        *error = OS_ERROR_INVALID_HANDLE;
    else if (open->key->deleted)
        *error = ERROR_KEY_DELETED;
    else if ((open->access & neededAccess) != neededAccess)
        *error = OS_ERROR_ACCESS_DENIED;
    else
        *error = OS_ERROR_SUCCESS;
    return *error == OS_ERROR_SUCCESS ? open : nullptr;
}

static OsKey NewKeyHandle(std::shared_ptr<RegKey> key, uint32_t access, const char *path)
{
    return SimHandleNew(SIM_HANDLE_KEY, std::make_shared<OpenKey>(OpenKey{
                                            std::move(key), access, SimRegFoldedPath(path)}));
}

/* ---- The service's calls ---------------------------------------------------- */

long OsRegOpenKeyEx(const char *path, uint32_t access, OsKey *key)
{
    // A nonzero result ends the call before the registry is touched. Registry calls return their
    // error code directly, so the last error is passed on as the result.
    if (SimEnterOn(SIM_OP_REG_OPEN_KEY, SimTargetOfKeyPath(path, access)))
        return (long)OsGetLastError();
    std::shared_ptr<RegKey> found = FindKey(path);
    // A missing key is reported before a refusal, so a refused path that does not exist gives
    // "file not found". CreateKey checks the refusal first.
    if (!found)
        return OS_ERROR_FILE_NOT_FOUND;
    if (AccessRefused(path, access))
        return OS_ERROR_ACCESS_DENIED;
    *key = NewKeyHandle(found, access, path);
    return OS_ERROR_SUCCESS;
}

static long CreateKey(const char *path, uint32_t access, bool isVolatile, OsKey *key)
{
    if (AccessRefused(path, access))
        return OS_ERROR_ACCESS_DENIED;
    /* Any key of the path that would be made new must be allowed before anything is made. */
    std::vector<std::string> parts = PathParts(path);
    // Once a part is missing, walk stays null and parent stays at the deepest existing key. For
    // A\B\C with only A present, parent ends as A, and both A\B and A\B\C are looked up in
    // refusedCreate.
    std::shared_ptr<RegKey> walk = root, parent = root;
    for (size_t i = 0; i < parts.size(); i++) {
        walk = walk ? FindSubkey(*walk, parts[i]) : nullptr;
        if (walk)
            parent = walk;
        if (!walk && refusedCreate.count(PathKey(parts, i + 1)))
            return OS_ERROR_ACCESS_DENIED;
    }
    /* A volatile key holds only volatile subkeys. */
    if (!walk && !isVolatile && parent->isVolatile)
        return ERROR_CHILD_MUST_BE_VOLATILE;
    *key = NewKeyHandle(CreateKeyPath(path, isVolatile), access, path);
    return OS_ERROR_SUCCESS;
}

long OsRegCreateKeyEx(const char *path, uint32_t access, OsKey *key)
{
    if (SimEnterOn(SIM_OP_REG_CREATE_KEY, SimTargetOfKeyPath(path, access)))
        return (long)OsGetLastError();
    return CreateKey(path, access, false, key);
}

long OsRegQueryValueEx(OsKey key, const char *name, uint32_t *type, void *data, uint32_t *size)
{
    if (SimEnterOn(SIM_OP_REG_QUERY_VALUE, SimTargetOfKey(key)))
        return (long)OsGetLastError();
    long error;
    OpenKey *open = UsableKey(key, OS_KEY_QUERY_VALUE, &error);
    if (!open)
        return error;
    // Size is the buffer's capacity on entry and the value's length on return. Null data asks for
    // the length or type alone, and then size may be null too.
    if (data && !size)
        return OS_ERROR_INVALID_PARAMETER;
    RegValue *value = FindValue(*open->key, name);
    if (!value)
        return OS_ERROR_FILE_NOT_FOUND;
    uint32_t needed = (uint32_t)value->bytes.size();
    // The needed size is reported so that the caller can retry with a larger buffer; data and type
    // stay unwritten.
    if (data && needed > *size) {
        *size = needed;
        return OS_ERROR_MORE_DATA;
    }
    if (data)
        memcpy(data, value->bytes.data(), needed);
    if (size)
        *size = needed;
    if (type)
        *type = value->type;
    return OS_ERROR_SUCCESS;
}

long OsRegSetValueEx(OsKey key, const char *name, uint32_t type, const void *data, uint32_t size)
{
    if (SimEnterOn(SIM_OP_REG_SET_VALUE, SimTargetOfKey(key)))
        return (long)OsGetLastError();
    long error;
    OpenKey *open = UsableKey(key, OS_KEY_SET_VALUE, &error);
    if (!open)
        return error;
    if (!data && size > 0)
        return OS_ERROR_INVALID_PARAMETER;
    // Null data with size 0 stores an empty value.
    StoreValue(*open->key, name, type, std::string((const char *)data, data ? size : 0));
    return OS_ERROR_SUCCESS;
}

long OsRegEnumValueName(OsKey key, uint32_t index, char *name, uint32_t *nameLength)
{
    if (SimEnterOn(SIM_OP_REG_ENUM_VALUE, SimTargetOfKey(key)))
        return (long)OsGetLastError();
    long error;
    OpenKey *open = UsableKey(key, OS_KEY_QUERY_VALUE, &error);
    if (!open)
        return error;
    // The index is a position in the order of first setting, so a caller counts up from 0 until
    // this error.
    if (index >= open->key->values.size())
        return OS_ERROR_NO_MORE_ITEMS;
    // The length counts the NUL on entry but not on return: "Path" needs at least 5 and reports 4.
    // When the buffer is too small, the length is left as it was.
    const std::string &found = open->key->values[index].name;
    /* The buffer must hold the name and its NUL. */
    if (found.size() + 1 > *nameLength)
        return OS_ERROR_MORE_DATA;
    memcpy(name, found.c_str(), found.size() + 1);
    *nameLength = (uint32_t)found.size();
    return OS_ERROR_SUCCESS;
}

long OsRegCloseKey(OsKey key)
{
    // The target is taken before the handle closes, as the path is kept in the object behind it.
    if (SimEnterOn(SIM_OP_REG_CLOSE_KEY, SimTargetOfKey(key)))
        return (long)OsGetLastError();
    /* A handle to a deleted key still closes. */
    return SimHandleClose(key, SIM_HANDLE_KEY) ? OS_ERROR_SUCCESS : OS_ERROR_INVALID_HANDLE;
}

/* ---- The test's view ------------------------------------------------------------ */

void SimRegCreateKey(const std::string &path) { CreateKeyPath(path.c_str()); }

/* Removes the key at path with its subkeys; false when there is none. */
static bool RemoveKey(const char *path)
{
    std::vector<std::string> parts = PathParts(path);
    // The root has no parent to be removed from, so an empty path fails.
    if (parts.empty())
        return false;
    std::string parentPath;
    for (size_t i = 0; i + 1 < parts.size(); i++)
        parentPath += parts[i] + "\\";
    // The trailing backslash does no harm, as PathParts drops empty parts. For a path of one part
    // the parent path is empty and the root is found.
    std::shared_ptr<RegKey> parent = FindKey(parentPath.c_str());
    if (!parent)
        return false;
    auto &subkeys = parent->subkeys;
    for (auto it = subkeys.begin(); it != subkeys.end(); ++it)
        if (SameName((*it)->name, parts.back())) {
            // Marking comes before erase, which invalidates the iterator and may free the key.
            MarkDeleted(**it);
            subkeys.erase(it);
            return true;
        }
    return false;
}

void SimRegDeleteKey(const std::string &path) { RemoveKey(path.c_str()); }

bool SimRegKeyExists(const std::string &path) { return FindKey(path.c_str()) != nullptr; }

void SimRegSetValue(const std::string &path, const std::string &name, uint32_t type,
                    const std::string &bytes)
{
    StoreValue(*CreateKeyPath(path.c_str()), name.c_str(), type, bytes);
}

void SimRegSetText(const std::string &path, const std::string &name, const std::string &text)
{
    // No NUL is added: the stored bytes are exactly those of text, so a test that wants a
    // terminator must include it.
    SimRegSetValue(path, name, OS_REG_SZ, text);
}

void SimRegSetDword(const std::string &path, const std::string &name, uint32_t value)
{
    // Lowest byte first, as Windows stores a DWORD: 0x12345678 becomes 78 56 34 12.
    char bytes[4] = {(char)(value & 0xFF), (char)((value >> 8) & 0xFF),
                     (char)((value >> 16) & 0xFF), (char)(value >> 24)};
    SimRegSetValue(path, name, OS_REG_DWORD, std::string(bytes, 4));
}

// Reads the tree without a handle, so refusals do not apply. On false, type and bytes are left
// untouched; either may be null.
bool SimRegGetValue(const std::string &path, const std::string &name, uint32_t *type,
                    std::string *bytes)
{
    std::shared_ptr<RegKey> key = FindKey(path.c_str());
    RegValue *value = key ? FindValue(*key, name.c_str()) : nullptr;
    if (!value)
        return false;
    if (type)
        *type = value->type;
    if (bytes)
        *bytes = value->bytes;
    return true;
}

// A missing key and a key without values both give an empty list.
std::vector<std::string> SimRegValueNames(const std::string &path)
{
    std::vector<std::string> names;
    if (std::shared_ptr<RegKey> key = FindKey(path.c_str()))
        for (const RegValue &value : key->values)
            names.push_back(value.name);
    return names;
}

void SimRegRefuseAccess(const std::string &path, uint32_t accessBits)
{
    std::vector<std::string> parts = PathParts(path.c_str());
    // Bits add up over several calls and last until the reset. The key need not exist yet.
    refusedAccess[PathKey(parts, parts.size())] |= accessBits;
}

void SimRegRefuseCreate(const std::string &path)
{
    std::vector<std::string> parts = PathParts(path.c_str());
    // Matters only while the key is missing: an existing one still opens through the create call.
    // Refusing A\B also stops A\B\C from being created until A\B exists.
    refusedCreate.insert(PathKey(parts, parts.size()));
}

/* ---- Administrators' view: volatile keys, value and tree deletion ------------ */

long OsRegCreateVolatileKey(const char *path, uint32_t access, OsKey *key)
{
    if (SimEnterOn(SIM_OP_REG_CREATE_VOLATILE_KEY, SimTargetOfKeyPath(path, access)))
        return (long)OsGetLastError();
    return CreateKey(path, access, true, key);
}

long OsRegDeleteValue(OsKey key, const char *name)
{
    if (SimEnterOn(SIM_OP_REG_DELETE_VALUE, SimTargetOfKey(key)))
        return (long)OsGetLastError();
    long error;
    OpenKey *open = UsableKey(key, OS_KEY_SET_VALUE, &error);
    if (!open)
        return error;
    std::vector<RegValue> &values = open->key->values;
    for (auto it = values.begin(); it != values.end(); ++it)
        if (SameName(it->name, name ? name : "")) {
            // Later values move down one index, so a loop that deletes while enumerating must ask
            // for the same index again.
            values.erase(it);
            return OS_ERROR_SUCCESS;
        }
    return OS_ERROR_FILE_NOT_FOUND;
}

long OsRegDeleteKeyTree(const char *path)
{
    if (SimEnterOn(SIM_OP_REG_DELETE_KEY_TREE, SimTargetOfKeyPath(path, 0)))
        return (long)OsGetLastError();
    /* The DELETE right of the key itself. */
    if (AccessRefused(path, 0x10000))
        return OS_ERROR_ACCESS_DENIED;
    // Only the top key's refusal is checked; a refusal on a subkey does not stop the tree from
    // going.
    return RemoveKey(path) ? OS_ERROR_SUCCESS : OS_ERROR_FILE_NOT_FOUND;
}

bool SimRegKeyIsVolatile(const std::string &path)
{
    std::shared_ptr<RegKey> key = FindKey(path.c_str());
    return key && key->isVolatile;
}

static void DropVolatileSubkeys(RegKey &key)
{
    auto &subkeys = key.subkeys;
    // A volatile key goes with everything below it, even subkeys not marked volatile themselves.
    // The search goes deeper only through keys that stay, and erase hands back the next iterator.
    for (auto it = subkeys.begin(); it != subkeys.end();) {
        if ((*it)->isVolatile) {
            MarkDeleted(**it);
            it = subkeys.erase(it);
        } else {
            DropVolatileSubkeys(**it);
            ++it;
        }
    }
}

void SimRegDropVolatileKeys() { DropVolatileSubkeys(*root); }
