/*
 * Tests for the key store, run against a throw-away root. The fixture's SetUp points the store's
 * environment variable at a temporary directory, and TearDown clears it, so every WriteKey,
 * ReadKey, ListKeys, InsertedKeys, KeyFolder and ListContainers call lands under that root. Tests
 * either write records through WriteKey or plant raw INI text with WriteKeyIni. They then read the
 * records back through the store's functions and check the files on disk with FilesIn. The last
 * test runs without the fixture and with the variable removed, to check where the store falls back
 * to.
 */
#include "usbkey/store/KeyStore.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <shlobj.h>

using namespace softkey;

namespace {

// A throw-away store root given to the store through its environment variable.
class KeyStoreTest : public ::testing::Test {
protected:
    // ASSERT here stops the test if the variable cannot be set; without it the store would write
    // into its default root, the shared folder checked in the last test.
    void SetUp() override { ASSERT_TRUE(SetEnvironmentVariableW(kStoreEnvironment, m_dir.Path().c_str())); }
    // Passing nullptr deletes the variable, so a later test such as KeyStoreRoot starts without
    // it.
    void TearDown() override { SetEnvironmentVariableW(kStoreEnvironment, nullptr); }

    // Builds the path the store is expected to use, Keys\<serial>\Key.ini under the root; the
    // damaged-file tests look for it in error messages.
    std::wstring KeyIni(const std::wstring& serial) const { return m_dir.File(L"Keys\\" + serial + L"\\Key.ini"); }
    // Writes INI text directly, bypassing WriteKey, so tests can plant hand-written or damaged
    // files that WriteKey would never produce.
    void WriteKeyIni(const std::wstring& serial, const std::string& text) const
    {
        // CreateDirectoryW makes one level at a time and fails without harm when the folder
        // exists, so the parent comes first and repeated calls for the same serial still work.
        CreateDirectoryW(m_dir.File(L"Keys").c_str(), nullptr);
        CreateDirectoryW(m_dir.File(L"Keys\\" + serial).c_str(), nullptr);
        m_dir.WriteBytes(L"Keys\\" + serial + L"\\Key.ini", text);
    }
    // Lists entry names in a folder relative to the root, skipping any name starting with '.',
    // which drops "." and "..". An empty folder string lists the root itself; a missing folder
    // gives an empty vector because FindFirstFileW fails.
    std::vector<std::wstring> FilesIn(const std::wstring& folder) const
    {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data = {};
        HANDLE find = FindFirstFileW((m_dir.File(folder) + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                if (data.cFileName[0] != L'.') {
                    names.push_back(data.cFileName);
                }
            } while (FindNextFileW(find, &data));
            FindClose(find);
        }
        return names;
    }

    TempDir m_dir;
};

// Builds a record with only serial, type and inserted set; every other field keeps the KeyRecord
// default.
KeyRecord Key(const std::wstring& serial, DWORD type, bool inserted)
{
    KeyRecord key;
    key.serial = serial;
    key.type = type;
    key.inserted = inserted;
    return key;
}

std::vector<std::wstring> Serials(const std::vector<KeyRecord>& keys)
{
    std::vector<std::wstring> serials;
    for (const KeyRecord& key : keys) {
        serials.push_back(key.serial);
    }
    return serials;
}

}  // namespace

TEST_F(KeyStoreTest, WrittenKeyReadsBackAndLeavesOnlyKeyIni)
{
    KeyRecord key = Key(L"FT1-0001_a", 4, true);
    key.pinRetries = 2;
    key.locked = true;
    key.initialized = false;
    Status written = WriteKey(key);
    ASSERT_TRUE(written) << written.message;

    KeyRecord read;
    Status status = ReadKey(L"FT1-0001_a", &read);
    ASSERT_TRUE(status) << status.message;
    EXPECT_EQ(L"FT1-0001_a", read.serial);
    EXPECT_EQ(4u, read.type);
    EXPECT_TRUE(read.inserted);
    EXPECT_EQ(2u, read.pinRetries);
    EXPECT_TRUE(read.locked);
    EXPECT_FALSE(read.initialized);

    // Rewriting replaces the file and leaves no temporary file beside it.
    key.inserted = false;
    ASSERT_TRUE(WriteKey(key));
    ASSERT_TRUE(ReadKey(L"FT1-0001_a", &read));
    EXPECT_FALSE(read.inserted);
    // Only Key.ini may remain after a rewrite, so any scratch file the write uses must be gone
    // when WriteKey returns.
    EXPECT_EQ(std::vector<std::wstring>{L"Key.ini"}, FilesIn(L"Keys\\FT1-0001_a"));
    // Pins the on-disk format: booleans stored as 0 or 1 with CRLF line endings.
    EXPECT_NE(std::string::npos, m_dir.ReadBytes(L"Keys\\FT1-0001_a\\Key.ini").find("Inserted=0\r\n"));
}

TEST_F(KeyStoreTest, KeyIniWithOnlyATypeTakesTheDefaults)
{
    // Lowercase section and key names, spaces around '=', a ';' comment line and LF endings must
    // all parse. Every field except type must then take its default.
    WriteKeyIni(L"K1", "; written by hand\n[key]\ntype = 8\n");
    KeyRecord read;
    Status status = ReadKey(L"K1", &read);
    ASSERT_TRUE(status) << status.message;
    EXPECT_EQ(8u, read.type);
    EXPECT_FALSE(read.inserted);
    EXPECT_EQ(kDefaultPinRetries, read.pinRetries);
    EXPECT_FALSE(read.locked);
    EXPECT_TRUE(read.initialized);
}

TEST_F(KeyStoreTest, SerialsOutsideTheAllowedCharactersAreRefusedBeforeTheDiskIsTouched)
{
    // One rejected serial per rule: traversal, either slash, empty, 33 characters (one over the 32
    // accepted below), a space, a drive colon, non-ASCII, and an embedded NUL that the
    // three-argument constructor keeps.
    const std::wstring refused[] = {L"..\\x", L"a/b", L"", std::wstring(33, L'A'), L"..", L"a b", L"C:x",
                                    L"a\\..\\..\\b", L"key\u00e9", std::wstring(L"a\0b", 3)};
    for (const std::wstring& serial : refused) {
        SCOPED_TRACE(testing::PrintToString(serial));
        EXPECT_FALSE(IsValidSerial(serial));
        // Every entry point that takes a serial must refuse it with E_INVALIDARG before doing
        // anything else.
        Status status = WriteKey(Key(serial, 1, true));
        EXPECT_EQ(E_INVALIDARG, status.hr);
        EXPECT_NE(std::wstring::npos, status.message.find(L"is not a key serial")) << status.message;
        KeyRecord read;
        EXPECT_EQ(E_INVALIDARG, ReadKey(serial, &read).hr);
        std::wstring folder;
        EXPECT_EQ(E_INVALIDARG, KeyFolder(serial, &folder).hr);
        EXPECT_EQ(E_INVALIDARG, ContainerFolder(serial, L"{0}", &folder).hr);
    }
    // An empty root proves that no refused serial created a folder or file.
    EXPECT_TRUE(FilesIn(L"").empty()) << "the store root was written to";

    std::wstring widened;
    // Narrow serials are widened and checked by the same rule; a null pointer is a separate
    // E_POINTER error.
    EXPECT_EQ(E_INVALIDARG, SerialFromNarrow("..\\x", &widened).hr);
    EXPECT_EQ(E_INVALIDARG, SerialFromNarrow(std::string(100, 'A').c_str(), &widened).hr);
    EXPECT_EQ(E_POINTER, SerialFromNarrow(nullptr, &widened).hr);

    // The limits themselves are accepted.
    const std::wstring longest(32, L'z');
    // Both bounds are accepted: exactly 32 characters, and a single '-'.
    EXPECT_TRUE(WriteKey(Key(longest, 1, false)));
    EXPECT_TRUE(WriteKey(Key(L"-", 1, false)));
    ASSERT_TRUE(SerialFromNarrow("Az09-_", &widened));
    EXPECT_EQ(L"Az09-_", widened);
}

TEST_F(KeyStoreTest, SerialsAreUniqueRegardlessOfLetterCase)
{
    ASSERT_TRUE(WriteKey(Key(L"AbC1", 1, false)));
    // A second write whose serial differs only in case updates the first record: the folder keeps
    // the spelling "AbC1" while the type becomes 2.
    ASSERT_TRUE(WriteKey(Key(L"abc1", 2, true)));

    std::vector<KeyRecord> keys;
    ASSERT_TRUE(ListKeys(&keys));
    ASSERT_EQ(1u, keys.size());
    EXPECT_EQ(L"AbC1", keys[0].serial);
    EXPECT_EQ(2u, keys[0].type);

    KeyRecord read;
    // Lookups match any case and report the stored spelling.
    ASSERT_TRUE(ReadKey(L"ABC1", &read));
    EXPECT_EQ(L"AbC1", read.serial);
    std::wstring folder;
    ASSERT_TRUE(KeyFolder(L"abc1", &folder));
    EXPECT_EQ(m_dir.File(L"Keys\\AbC1"), folder);
}

TEST_F(KeyStoreTest, InsertedKeysOfATypeComeSortedBySerial)
{
    for (const KeyRecord& key : {Key(L"zeta", 1, true), Key(L"mid", 1, false), Key(L"Alpha", 1, true),
                                 Key(L"beta", 2, true), Key(L"B0", 1, true)}) {
        ASSERT_TRUE(WriteKey(key));
    }
    std::vector<KeyRecord> keys;
    // Only keys of the requested type that are also inserted are returned, so "mid" (not inserted)
    // and "beta" (type 2) are left out.
    ASSERT_TRUE(InsertedKeys(1, &keys));
    EXPECT_EQ((std::vector<std::wstring>{L"Alpha", L"B0", L"zeta"}), Serials(keys));
    ASSERT_TRUE(InsertedKeys(2, &keys));
    EXPECT_EQ(std::vector<std::wstring>{L"beta"}, Serials(keys));
    // The vector still holds "beta" from the previous call, so InsertedKeys must replace its
    // contents rather than append.
    ASSERT_TRUE(InsertedKeys(8, &keys));
    EXPECT_TRUE(keys.empty());
    ASSERT_TRUE(ListKeys(&keys));
    EXPECT_EQ((std::vector<std::wstring>{L"Alpha", L"B0", L"beta", L"mid", L"zeta"}), Serials(keys));
}

TEST_F(KeyStoreTest, AnEmptyStoreHasNoKeysAndAnUnknownSerialIsNotFound)
{
    std::vector<KeyRecord> keys;
    ASSERT_TRUE(ListKeys(&keys));
    EXPECT_TRUE(keys.empty());
    KeyRecord read;
    Status status = ReadKey(L"nobody", &read);
    // An unknown serial is kKeyNotFound, not an error about damage, and the message names the
    // serial.
    EXPECT_EQ(kKeyNotFound, status.hr);
    EXPECT_NE(std::wstring::npos, status.message.find(L"nobody"));
}

TEST_F(KeyStoreTest, ADamagedKeyIniIsAnErrorThatNamesTheFile)
{
    struct Case {
        const char* text;
        const wchar_t* reason;
    };
    // Each damaged text is paired with the phrase its error message must contain: an unparseable
    // line, an unaccepted type, a non-boolean flag, a PinRetries that is negative or too large, a
    // missing section or Type, invalid UTF-8 bytes, and an empty file.
    const Case cases[] = {
        {"garbage\r\n", L"line 1"},
        {"[Key]\r\nType=3\r\n", L"Type=\"3\""},
        {"[Key]\r\nType=1\r\nLocked=yes\r\n", L"Locked=\"yes\""},
        {"[Key]\r\nType=1\r\nPinRetries=-1\r\n", L"PinRetries"},
        {"[Key]\r\nType=1\r\nPinRetries=99999999999\r\n", L"PinRetries"},
        {"[Other]\r\nType=1\r\n", L"no [Key] section"},
        {"[Key]\r\nInserted=1\r\n", L"no Type"},
        {"[Key]\r\nType=1\r\nInserted=1\xff\xfe\r\n", L"UTF-8"},
        {"", L"no [Key] section"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WriteKeyIni(L"Bad1", c.text);
        KeyRecord read;
        Status status = ReadKey(L"Bad1", &read);
        EXPECT_EQ(kDamaged, status.hr);
        EXPECT_NE(std::wstring::npos, status.message.find(KeyIni(L"Bad1"))) << status.message;
        EXPECT_NE(std::wstring::npos, status.message.find(c.reason)) << status.message;
        std::vector<KeyRecord> keys;
        // One damaged key fails the whole listing with kDamaged and leaves no partial result.
        EXPECT_EQ(kDamaged, ListKeys(&keys).hr);
        EXPECT_TRUE(keys.empty());
    }

    // A key folder without its Key.ini.
    DeleteFileW(KeyIni(L"Bad1").c_str());
    KeyRecord read;
    // A key folder whose Key.ini is missing counts as damaged, not as not found.
    Status status = ReadKey(L"Bad1", &read);
    EXPECT_EQ(kDamaged, status.hr);
    EXPECT_NE(std::wstring::npos, status.message.find(KeyIni(L"Bad1"))) << status.message;
}

TEST_F(KeyStoreTest, ContainerFoldersLiveInTheirKeyAndTakeOnlyContainerNames)
{
    ASSERT_TRUE(WriteKey(Key(L"CK1", 1, true)));
    std::vector<std::wstring> containers;
    // A new key starts with no containers, and serial lookup is case-insensitive here too.
    ASSERT_TRUE(ListContainers(L"ck1", &containers));
    EXPECT_TRUE(containers.empty());

    const std::wstring names[] = {L"{B0A1C2D3-0000-4000-8000-000000000002}", L"{0A1C2D3E-0000-4000-8000-000000000001}"};
    for (const std::wstring& name : names) {
        std::wstring folder;
        // The path sits under the stored spelling "CK1" even when asked for "ck1". ContainerFolder
        // only computes the path; SHCreateDirectoryExW creates it and its missing parents, and
        // returns 0 on success.
        ASSERT_TRUE(ContainerFolder(L"ck1", name, &folder));
        EXPECT_EQ(m_dir.File(L"Keys\\CK1\\Containers\\" + name), folder);
        ASSERT_EQ(0, SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr));
    }
    ASSERT_TRUE(ListContainers(L"CK1", &containers));
    // Containers come back sorted by name: names[1], which starts "{0", comes before names[0],
    // which starts "{B".
    EXPECT_EQ((std::vector<std::wstring>{names[1], names[0]}), containers);

    std::wstring folder;
    for (const wchar_t* bad : {L"..", L"", L"a\\b", L"{x}/..", L"c:x"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(bad)));
        EXPECT_EQ(E_INVALIDARG, ContainerFolder(L"CK1", bad, &folder).hr);
    }
    // Listing containers of an unknown key is kKeyNotFound.
    EXPECT_EQ(kKeyNotFound, ListContainers(L"nokey", &containers).hr);
}

TEST_F(KeyStoreTest, TypeSwitchesDefaultRoundTripAndRefuseBadValues)
{
    TypeSwitches read;
    // Presetting 99 proves that a read with no file for the type resets the field to its default
    // of 0.
    read.callDelayMs = 99;
    ASSERT_TRUE(ReadTypeSwitches(2, &read));
    EXPECT_EQ(kDefaultCSPName, read.cspName);
    EXPECT_EQ(0u, read.callDelayMs);

    TypeSwitches switches;
    switches.cspName = L"Other CSP \u00e4";
    switches.keySNLength0 = true;
    switches.secondCallLengthDelta = -3;
    switches.keyCountStatus = 0x80100024;
    switches.callDelayMs = 20;
    // The round trip covers a non-ASCII CSP name, a negative delta and a full 32-bit status value.
    ASSERT_TRUE(WriteTypeSwitches(2, switches));
    ASSERT_TRUE(ReadTypeSwitches(2, &read));
    EXPECT_EQ(switches.cspName, read.cspName);
    EXPECT_FALSE(read.cspNameLength0);
    EXPECT_TRUE(read.keySNLength0);
    EXPECT_EQ(-3, read.secondCallLengthDelta);
    EXPECT_EQ(0x80100024u, read.keyCountStatus);
    EXPECT_EQ(20u, read.callDelayMs);

    // Hand-written files need only the switches they change.
    m_dir.WriteBytes(L"Types\\4.ini", "[Library]\nCertCNLength0=1\nSecondCallLengthDelta=+5\n");
    // A hand-written file with only a [Library] section and a signed "+5" parses, and the other
    // switches keep their defaults.
    ASSERT_TRUE(ReadTypeSwitches(4, &read));
    EXPECT_TRUE(read.certCNLength0);
    EXPECT_EQ(5, read.secondCallLengthDelta);
    EXPECT_EQ(kDefaultCSPName, read.cspName);

    m_dir.WriteBytes(L"Types\\8.ini", "[Library]\nCallDelayMs=soon\n");
    Status status = ReadTypeSwitches(8, &read);
    // A non-numeric value is kDamaged, and the message names the file.
    EXPECT_EQ(kDamaged, status.hr);
    EXPECT_NE(std::wstring::npos, status.message.find(m_dir.File(L"Types\\8.ini"))) << status.message;
    // Type 3 is refused outright, matching the rejected Type=3 in the damaged Key.ini cases.
    EXPECT_EQ(E_INVALIDARG, ReadTypeSwitches(3, &read).hr);
}

// A plain TEST without the fixture; it removes the variable itself and expects the root to be a
// fixed two-level subfolder of the common application data folder.
TEST(KeyStoreRoot, WithoutTheVariableTheRootIsInCommonApplicationData)
{
    SetEnvironmentVariableW(kStoreEnvironment, nullptr);
    wchar_t common[MAX_PATH] = {};
    ASSERT_EQ(S_OK, SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, common));
    std::wstring root;
    ASSERT_TRUE(RootFolder(&root));
    EXPECT_EQ(std::wstring(common) + L"\\Varden\\SoftKey", root);
}
