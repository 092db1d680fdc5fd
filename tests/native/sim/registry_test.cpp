/* The simulated registry, as the service relies on it. */
#include "tests/native/sim_fixture.h"

#include <cstring>

namespace {

// Pins down how the simulated registry treats names, access rights, sizes, deletion and injected
// errors. Tests seed keys directly through the Sim functions, act through the Os calls, then
// inspect the outcome from the Sim side again. Handles opened on the way are closed before the
// open-handle count is compared with zero, so a call that leaks one on an error path shows up
// there.
const char *const keyPath = "SOFTWARE\\Vendor\\Product";

class RegistryTest : public SimTest {
protected:
    // A failed open is recorded without stopping the test and yields a null key. The caller owns
    // the returned handle and has to close it, or the later handle counts are off.
    OsKey Open(const char *path, uint32_t access)
    {
        OsKey key = nullptr;
        EXPECT_EQ(OsRegOpenKeyEx(path, access, &key), OS_ERROR_SUCCESS) << path;
        return key;
    }
};

TEST_F(RegistryTest, NamesMatchInAnyCaseAndKeepTheirFirstSpelling)
{
    SimRegCreateKey(keyPath);
    OsKey key = nullptr;
    // The path differs from the seeded one only in case, so this opens the existing key instead of
    // making a second one.
    ASSERT_EQ(OsRegCreateKeyEx("software\\VENDOR\\product", OS_KEY_ALL_ACCESS, &key), 0);
    OsRegSetValueEx(key, "Notepad.exe", OS_REG_SZ, "1", 1);
    OsRegSetValueEx(key, "Second", OS_REG_SZ, "2", 1);
    // Replacing a value changes its type as well as its data. The length is passed explicitly
    // because the data holds zero bytes.
    OsRegSetValueEx(key, "NOTEPAD.EXE", OS_REG_DWORD, "\x07\0\0\0", 4);
    OsRegCloseKey(key);

    /* A replaced value keeps its name and its place in the order. */
    EXPECT_EQ(SimRegValueNames(keyPath), (std::vector<std::string>{"Notepad.exe", "Second"}));
    uint32_t type = 0;
    std::string bytes;
    ASSERT_TRUE(SimRegGetValue("Software\\Vendor\\Product", "notepad.EXE", &type, &bytes));
    EXPECT_EQ(type, (uint32_t)OS_REG_DWORD);
    // The length argument matters: built from the literal alone, the string would stop at the
    // first zero byte and hold one byte instead of four.
    EXPECT_EQ(bytes, std::string("\x07\0\0\0", 4));
    EXPECT_TRUE(SimRegKeyExists("SOFTWARE\\vendor"));
    EXPECT_EQ(SimOpenHandleCount(), 0);
}

TEST_F(RegistryTest, CreateMakesMissingParentsAndOpenDoesNot)
{
    OsKey key = nullptr;
    // A failed open must leave no trace: the handle stays null and not even the topmost parent
    // appears.
    EXPECT_EQ(OsRegOpenKeyEx(keyPath, OS_KEY_READ, &key), OS_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    EXPECT_FALSE(SimRegKeyExists("SOFTWARE"));

    ASSERT_EQ(OsRegCreateKeyEx(keyPath, OS_KEY_ALL_ACCESS, &key), OS_ERROR_SUCCESS);
    OsRegCloseKey(key);
    EXPECT_TRUE(SimRegKeyExists("SOFTWARE\\Vendor"));
    OsRegCloseKey(Open(keyPath, OS_KEY_READ));
    EXPECT_EQ(SimOpenHandleCount(), 0);
}

TEST_F(RegistryTest, QueryGivesExactBytesAndSizes)
{
    SimRegSetText(keyPath, "Five", "12345");
    SimRegSetValue(keyPath, "Empty", OS_REG_SZ, "");
    OsKey key = Open(keyPath, OS_KEY_READ);

    uint32_t size = 0;
    // 99 is a marker that no call here returns as a type, so it shows whether the type was
    // written.
    uint32_t type = 99;
    EXPECT_EQ(OsRegQueryValueEx(key, "Five", &type, nullptr, &size), OS_ERROR_SUCCESS);
    EXPECT_EQ(size, 5u) << "no data pointer asks for the size; no terminator is added";
    EXPECT_EQ(type, (uint32_t)OS_REG_SZ);

    char buffer[8];
    // The filler makes stray writes visible, both after a refused query and beyond the end of a
    // short value.
    memset(buffer, 'x', sizeof buffer);
    size = 4;
    type = 99;
    EXPECT_EQ(OsRegQueryValueEx(key, "Five", &type, buffer, &size), OS_ERROR_MORE_DATA);
    EXPECT_EQ(size, 5u) << "the size needed";
    EXPECT_EQ(std::string(buffer, 8), "xxxxxxxx") << "the buffer stays untouched";
    EXPECT_EQ(type, 99u);

    // A buffer of exactly five bytes is enough because no terminator is counted. Callers that want
    // a C string have to add the NUL themselves.
    size = 5;
    EXPECT_EQ(OsRegQueryValueEx(key, "five", nullptr, buffer, &size), OS_ERROR_SUCCESS);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::string(buffer, 8), "12345xxx") << "only the data's bytes are written";

    // An empty value succeeds and sets the size to 0, whereas a missing one fails and leaves the
    // size at 8, so the two can be told apart.
    size = sizeof buffer;
    EXPECT_EQ(OsRegQueryValueEx(key, "Empty", nullptr, buffer, &size), OS_ERROR_SUCCESS);
    EXPECT_EQ(size, 0u);

    size = sizeof buffer;
    EXPECT_EQ(OsRegQueryValueEx(key, "Missing", nullptr, buffer, &size),
              OS_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(size, (uint32_t)sizeof buffer);
    OsRegCloseKey(key);
}

TEST_F(RegistryTest, EnumerationFollowsCreationOrderAndNeedsRoomForTheNul)
{
    // With a 64-byte buffer, 63 characters plus the NUL just fit, while 64 characters would need
    // 65 bytes.
    std::string name63(63, 'a'), name64(64, 'b');
    SimRegSetText(keyPath, "zeta", "");
    SimRegSetText(keyPath, name63, "");
    SimRegSetText(keyPath, name64, "");
    SimRegSetText(keyPath, "Alpha", "");
    OsKey key = Open(keyPath, OS_KEY_READ);

    char name[64];
    struct Case {
        uint32_t index;
        long result;
        std::string name;
    } cases[] = {
        {0, OS_ERROR_SUCCESS, "zeta"},
        {1, OS_ERROR_SUCCESS, name63},
        {2, OS_ERROR_MORE_DATA, ""},
        {3, OS_ERROR_SUCCESS, "Alpha"},
        {4, OS_ERROR_NO_MORE_ITEMS, ""},
        {100, OS_ERROR_NO_MORE_ITEMS, ""},
    };
    // The name that is too long at index 2 does not end the enumeration: index 3 still answers. A
    // loop over values should therefore stop on OS_ERROR_NO_MORE_ITEMS and not on
    // OS_ERROR_MORE_DATA.
    for (const Case &c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index));
        // The length goes in as the buffer size and comes out as the name's length without the
        // NUL, so it has to be reset before each call. On failure it keeps the 64 it came in with.
        uint32_t nameLength = sizeof name;
        EXPECT_EQ(OsRegEnumValueName(key, c.index, name, &nameLength), c.result);
        if (c.result == OS_ERROR_SUCCESS) {
            EXPECT_EQ(std::string(name), c.name);
            EXPECT_EQ(nameLength, (uint32_t)c.name.size());
        } else {
            EXPECT_EQ(nameLength, (uint32_t)sizeof name);
        }
    }
    OsRegCloseKey(key);
}

TEST_F(RegistryTest, HandleToADeletedKeyFailsButCloses)
{
    SimRegSetText(std::string(keyPath) + "\\Child", "Value", "1");
    OsKey child = Open((std::string(keyPath) + "\\Child").c_str(), OS_KEY_ALL_ACCESS);
    // Deleting a key takes its whole subtree along, here two levels below it, but leaves the
    // parent in place.
    SimRegDeleteKey("software\\vendor");
    EXPECT_FALSE(SimRegKeyExists(keyPath));
    EXPECT_TRUE(SimRegKeyExists("SOFTWARE"));

    char buffer[8];
    uint32_t size = sizeof buffer;
    // Query, set and enumeration through the stale handle give the same code, which differs from
    // the not-found result of a missing value.
    EXPECT_EQ(OsRegQueryValueEx(child, "Value", nullptr, buffer, &size), 1018);
    EXPECT_EQ(OsRegSetValueEx(child, "Value", OS_REG_SZ, "2", 1), 1018);
    uint32_t nameLength = sizeof buffer;
    EXPECT_EQ(OsRegEnumValueName(child, 0, buffer, &nameLength), 1018);
    EXPECT_EQ(OsRegCloseKey(child), OS_ERROR_SUCCESS);
    // The handle outlives its key and must still be closed once; a second close is refused as
    // invalid.
    EXPECT_EQ(OsRegCloseKey(child), OS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(SimOpenHandleCount(), 0);

    /* A key made again at the same path is a new, empty key. */
    SimRegCreateKey(std::string(keyPath) + "\\Child");
    EXPECT_TRUE(SimRegValueNames(std::string(keyPath) + "\\Child").empty());
}

TEST_F(RegistryTest, ReadAccessCannotSetValues)
{
    SimRegCreateKey(keyPath);
    OsKey key = Open(keyPath, OS_KEY_READ);
    // Rights are fixed when the handle is opened, so the write is refused here although the key
    // itself would allow it.
    EXPECT_EQ(OsRegSetValueEx(key, "Value", OS_REG_SZ, "1", 1), OS_ERROR_ACCESS_DENIED);
    OsRegCloseKey(key);
    EXPECT_TRUE(SimRegValueNames(keyPath).empty());

    key = Open(keyPath, OS_KEY_READ | OS_KEY_SET_VALUE | OS_KEY_CREATE_SUB_KEY);
    EXPECT_EQ(OsRegSetValueEx(key, "Value", OS_REG_SZ, "1", 1), OS_ERROR_SUCCESS);
    OsRegCloseKey(key);
}

TEST_F(RegistryTest, RefusedAccessAndRefusedCreation)
{
    SimRegCreateKey(keyPath);
    // The refusal applies to any request that includes the refused right. OS_KEY_ALL_ACCESS
    // contains OS_KEY_SET_VALUE and fails, while OS_KEY_READ does not and still opens.
    SimRegRefuseAccess(keyPath, OS_KEY_SET_VALUE);
    OsKey key = nullptr;
    EXPECT_EQ(OsRegOpenKeyEx(keyPath, OS_KEY_ALL_ACCESS, &key), OS_ERROR_ACCESS_DENIED);
    EXPECT_EQ(OsRegCreateKeyEx(keyPath, OS_KEY_ALL_ACCESS, &key), OS_ERROR_ACCESS_DENIED);
    EXPECT_EQ(key, nullptr);
    OsRegCloseKey(Open(keyPath, OS_KEY_READ));
    OsRegCloseKey(Open("SOFTWARE\\Vendor", OS_KEY_ALL_ACCESS)); /* only that key is refused */

    /* A refused key cannot be made, not even as the parent of another. */
    SimRegRefuseCreate("SOFTWARE\\Other");
    // Creation stops at the refused parent, so neither that key nor the deeper one comes into
    // being.
    EXPECT_EQ(OsRegCreateKeyEx("SOFTWARE\\Other\\Deeper", OS_KEY_ALL_ACCESS, &key),
              OS_ERROR_ACCESS_DENIED);
    EXPECT_FALSE(SimRegKeyExists("SOFTWARE\\Other"));
    EXPECT_EQ(key, nullptr);
    /* Once it exists, it opens. */
    SimRegCreateKey("SOFTWARE\\Other");
    ASSERT_EQ(OsRegCreateKeyEx("SOFTWARE\\Other", OS_KEY_ALL_ACCESS, &key), OS_ERROR_SUCCESS);
    OsRegCloseKey(key);
    EXPECT_EQ(SimOpenHandleCount(), 0);
}

TEST_F(RegistryTest, ArmedFailureIsTheCallsResult)
{
    SimRegCreateKey(keyPath);
    SimArmFailureIn(SimOnKey(keyPath), SIM_OP_REG_OPEN_KEY, 2, OS_ERROR_ACCESS_DENIED);
    OsRegCloseKey(Open(keyPath, OS_KEY_READ));
    OsKey key = nullptr;
    EXPECT_EQ(OsRegOpenKeyEx(keyPath, OS_KEY_READ, &key), OS_ERROR_ACCESS_DENIED);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(SimCallCount(SIM_OP_REG_OPEN_KEY), 2u);
    EXPECT_EQ(SimCallCount(SIM_OP_REG_CLOSE_KEY), 1u);
}

} // namespace
