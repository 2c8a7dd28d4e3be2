/*
 * Checks a registry kept as files: each test gets its own TempRoot, and keys show up as folders
 * under var/lib/IVYClientHost/registry/<root name>. Per-user registration puts them under
 * xdg/IVYClientHost/registry/HKEY_CURRENT_USER/Software/Classes instead. Key and value names match
 * without regard to case, results come back as Win32-style status codes, and the access a key was
 * opened with decides whether it may write. Each value is a file of its own whose name starts with
 * '=', and a value may share its name with a subkey.
 */
#include "platform/Registry.h"

#include "platform/Utf.h"
#include "tests/host/HostTestSupport.h"

#include <dirent.h>
#include <gtest/gtest.h>

namespace {

class RegistryTest : public ::testing::Test {
protected:
    // The tests look for the registry's files under this root through root.Join.
    TempRoot root;
};

// AppID and CLSID open without ever being created, and the AppID folder exists on disk afterwards.
TEST_F(RegistryTest, PredefinedKeysExistAndMissingKeysAreErrorTwo)
{
    CRegKey key;
    EXPECT_EQ(key.Open(RegRoot::ClassesRoot, L"AppID", KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(key.Open(RegRoot::ClassesRoot, L"CLSID", KEY_READ), ERROR_SUCCESS);
    CRegKey missing;
    EXPECT_EQ(missing.Open(RegRoot::ClassesRoot, L"AppID\\{A7E20C8B-8A92-425B-ABE5-AEF5C6E8EC41}", KEY_READ),
              REG_ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(missing.IsOpen());
    // A failed open leaves an open key as it was.
    EXPECT_EQ(key.Open(RegRoot::ClassesRoot, L"AppID\\{missing}", KEY_READ), REG_ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(key.IsOpen());
    EXPECT_EQ(key.Open(RegRoot::LocalMachine, L"Software\\Nothing", KEY_READ), REG_ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(FileExists(root.Join("var/lib/IVYClientHost/registry/HKEY_CLASSES_ROOT/AppID")));
}

TEST_F(RegistryTest, CreatedKeysOpenWithoutRegardToCase)
{
    CRegKey created;
    ASSERT_EQ(created.Create(RegRoot::ClassesRoot, L"AppID\\{ABC-def}\\Sub"), ERROR_SUCCESS);
    ASSERT_EQ(created.SetStringValue(L"LocalService", L"IVYClientHost"), ERROR_SUCCESS);

    CRegKey parent;
    ASSERT_EQ(parent.Open(RegRoot::ClassesRoot, L"appid", KEY_READ), ERROR_SUCCESS);
    CRegKey child;
    ASSERT_EQ(child.Open(parent, L"{abc-DEF}\\SUB", KEY_READ), ERROR_SUCCESS);
    std::wstring value;
    // The limit of 260 counts the terminating NUL: a later test shows that 259 characters fit and
    // 260 give REG_ERROR_MORE_DATA.
    EXPECT_EQ(child.QueryStringValue(L"localservice", value, 260), ERROR_SUCCESS);
    EXPECT_EQ(value, L"IVYClientHost");
}

TEST_F(RegistryTest, ValuesKeepTypeAndDataAndReplaceAtomically)
{
    CRegKey key;
    ASSERT_EQ(key.Create(RegRoot::LocalMachine, L"Software\\Test"), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDWORDValue(L"Count", 0x01020304), ERROR_SUCCESS);
    ASSERT_EQ(key.SetStringValue(L"", L"默认值"), ERROR_SUCCESS);
    ASSERT_EQ(key.SetStringValue(L"Path", L"%ROOT%\\x", REG_EXPAND_SZ), ERROR_SUCCESS);
    // "path" hits the value stored as "Path", replacing both its data and its type. The query
    // below therefore sees REG_SZ rather than REG_EXPAND_SZ, and the lookup by "PATH" still
    // succeeds.
    ASSERT_EQ(key.SetStringValue(L"path", L"second"), ERROR_SUCCESS);  // same value, other case

    uint32_t number = 0;
    EXPECT_EQ(key.QueryDWORDValue(L"count", number), ERROR_SUCCESS);
    EXPECT_EQ(number, 0x01020304u);
    std::wstring text;
    EXPECT_EQ(key.QueryStringValue(L"", text, 260), ERROR_SUCCESS);
    EXPECT_EQ(text, L"默认值");
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(key.QueryValue(L"PATH", type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    // The data is UTF-16LE with its terminator: the six characters of "second" make 12 bytes, plus
    // two zero bytes, 14 in all.
    EXPECT_EQ(data, (std::vector<uint8_t>{'s', 0, 'e', 0, 'c', 0, 'o', 0, 'n', 0, 'd', 0, 0, 0}));

    // One file per value, no temporary files left behind.
    std::string folder = root.Join("var/lib/IVYClientHost/registry/HKEY_LOCAL_MACHINE/Software/Test");
    DIR* dir = opendir(folder.c_str());
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    // Count, the unnamed default value and Path (written twice, under two cases) make three files.
    EXPECT_EQ(names.size(), 3u) << "values: Count, (default), Path";
    for (const std::string& name : names)
        EXPECT_EQ(name[0], '=') << name;
}

// Data of odd length, data without a final zero character and REG_BINARY data all give
// REG_ERROR_INVALID_DATA. Text too long for the buffer gives REG_ERROR_MORE_DATA, and on every
// failure the output keeps its old text.
TEST_F(RegistryTest, StringQueriesRejectWhatIsNotATerminatedString)
{
    CRegKey key;
    ASSERT_EQ(key.Create(RegRoot::ClassesRoot, L"AppID\\{X}"), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(L"Unterminated", REG_SZ, {'a', 0, 'b', 0}), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(L"Odd", REG_SZ, {'a', 0, 0}), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(L"Binary", REG_BINARY, {'a', 0, 0, 0}), ERROR_SUCCESS);
    // 260 characters plus the terminator exceed the limit of 260 passed below, while 259 plus the
    // terminator fill it exactly.
    ASSERT_EQ(key.SetStringValue(L"Long", std::wstring(260, L'x')), ERROR_SUCCESS);
    ASSERT_EQ(key.SetStringValue(L"Fits", std::wstring(259, L'x')), ERROR_SUCCESS);

    struct Case {
        const wchar_t* name;
        LSTATUS expected;
    } cases[] = {
        {L"Unterminated", REG_ERROR_INVALID_DATA}, {L"Odd", REG_ERROR_INVALID_DATA},
        {L"Binary", REG_ERROR_INVALID_DATA},       {L"Long", REG_ERROR_MORE_DATA},
        {L"Fits", ERROR_SUCCESS},                  {L"Absent", REG_ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        std::wstring value = L"unchanged";
        EXPECT_EQ(key.QueryStringValue(c.name, value, 260), c.expected) << std::string(WideToUtf8(c.name));
        if (c.expected != ERROR_SUCCESS) {
            EXPECT_EQ(value, L"unchanged");
        }
    }
}

// Deleting ignores case too: "LOCALSERVICE" removes "LocalService", and a second delete then finds
// nothing. DeleteSubKey refuses a key that still has children, while RecurseDeleteKey removes {K}
// with its Child, named here in lowercase.
TEST_F(RegistryTest, DeletingValuesAndKeys)
{
    CRegKey key;
    ASSERT_EQ(key.Create(RegRoot::ClassesRoot, L"AppID\\{K}\\Child"), ERROR_SUCCESS);
    CRegKey appKey;
    ASSERT_EQ(appKey.Open(RegRoot::ClassesRoot, L"AppID\\{K}", KEY_READ | KEY_WRITE), ERROR_SUCCESS);
    ASSERT_EQ(appKey.SetStringValue(L"LocalService", L"x"), ERROR_SUCCESS);
    EXPECT_EQ(appKey.DeleteValue(L"LOCALSERVICE"), ERROR_SUCCESS);
    EXPECT_EQ(appKey.DeleteValue(L"LocalService"), REG_ERROR_FILE_NOT_FOUND);

    CRegKey appIds;
    ASSERT_EQ(appIds.Open(RegRoot::ClassesRoot, L"AppID", KEY_WRITE), ERROR_SUCCESS);
    EXPECT_EQ(appIds.DeleteSubKey(L"{K}"), REG_ERROR_KEY_HAS_CHILDREN);
    EXPECT_EQ(appIds.RecurseDeleteKey(L"{k}"), ERROR_SUCCESS);
    CRegKey gone;
    EXPECT_EQ(gone.Open(RegRoot::ClassesRoot, L"AppID\\{K}"), REG_ERROR_FILE_NOT_FOUND);
}

// A key opened with KEY_READ refuses writes. Deleting a value that was never set gives
// REG_ERROR_ACCESS_DENIED rather than not-found, so access is checked before the value is looked
// up.
TEST_F(RegistryTest, ReadOnlyKeysRefuseWrites)
{
    CRegKey created;
    ASSERT_EQ(created.Create(RegRoot::ClassesRoot, L"AppID\\{R}"), ERROR_SUCCESS);
    CRegKey key;
    ASSERT_EQ(key.Open(RegRoot::ClassesRoot, L"AppID\\{R}", KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(key.SetStringValue(L"LocalService", L"x"), REG_ERROR_ACCESS_DENIED);
    EXPECT_EQ(key.DeleteValue(L"LocalService"), REG_ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, NamesThatLookLikePathsOrValuesStayApart)
{
    CRegKey key;
    ASSERT_EQ(key.Create(RegRoot::LocalMachine, L"Names"), ERROR_SUCCESS);
    // A subkey and a value may share a name; names with "/", "%", a leading "." or "="
    // are plain names, not paths.
    const std::wstring names[] = {L"same", L"a/b", L"50%", L"..", L".hidden", L"=eq"};
    for (const std::wstring& name : names) {
        CRegKey sub;
        ASSERT_EQ(sub.Create(key, name), ERROR_SUCCESS) << std::string(WideToUtf8(name.c_str()));
        ASSERT_EQ(key.SetStringValue(name, L"value of " + name), ERROR_SUCCESS);
    }
    for (const std::wstring& name : names) {
        std::wstring value;
        EXPECT_EQ(key.QueryStringValue(name, value, 260), ERROR_SUCCESS);
        EXPECT_EQ(value, L"value of " + name);
        CRegKey sub;
        EXPECT_EQ(sub.Open(key, name, KEY_READ), ERROR_SUCCESS);
    }
    // "a/b" is a single key name, so no folder b appears nested inside a folder a.
    EXPECT_FALSE(FileExists(root.Join("var/lib/IVYClientHost/registry/HKEY_LOCAL_MACHINE/Names/a/b")));
}

// With the switch on, ClassesRoot keys go to the user's Software\Classes and cannot be seen from
// the machine-wide ClassesRoot. The switch is turned off again before the ASSERT, so a failed
// creation cannot leave it on for later tests.
TEST_F(RegistryTest, PerUserRegistrationGoesToTheUsersClasses)
{
    SetPerUserRegistration(true);
    CRegKey key;
    LSTATUS created = key.Create(RegRoot::ClassesRoot, L"AppID\\{U}");
    SetPerUserRegistration(false);
    ASSERT_EQ(created, ERROR_SUCCESS);
    EXPECT_TRUE(FileExists(root.Join("xdg/IVYClientHost/registry/HKEY_CURRENT_USER/Software/Classes/AppID/{U}")));
    CRegKey machine;
    EXPECT_EQ(machine.Open(RegRoot::ClassesRoot, L"AppID\\{U}"), REG_ERROR_FILE_NOT_FOUND);
}

TEST(RegistryResult, HResultFromWin32)
{
    // A nonzero code becomes 0x80070000 with the code in the low 16 bits: 2 gives 0x80070002, and
    // 1060 (0x424) gives 0x80070424. Zero stays zero.
    EXPECT_EQ(HResultFromWin32(0), 0);
    EXPECT_EQ(static_cast<uint32_t>(HResultFromWin32(2)), 0x80070002u);
    EXPECT_EQ(static_cast<uint32_t>(HResultFromWin32(1060)), 0x80070424u);
}

}  // namespace
