/*
 * Tests the registry helpers against real keys: writing data, reading DWORD and string values,
 * listing subkey and value names, and choosing the 32-bit or 64-bit view. The fixture deletes its
 * keys under the current user, and under both views of HKLM\Software, before and after each test.
 * Every test therefore starts from nothing and leaves nothing behind. One test checks
 * IsWindows64Bit against the environment, the SysWOW64 folder and, under the test scripts, the
 * Wine prefix name.
 */
#include "inspect/Registry.h"
#include "support/WindowsBits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr wchar_t kTestKey[] = L"Software\\VardenTests\\Registry";

// A throw-away key, removed from both views before and after each test.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { Remove(); }
    void TearDown() override { Remove(); }
    static void Remove()
    {
        // Deleting in SetUp as well clears what an interrupted earlier run left behind.
        RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey);
        HKEY hKey = NULL;
        // HKLM is cleared through both views because the view test writes with platform 1; on
        // 32-bit Windows the view flags are ignored and both reach the same key.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &hKey) == ERROR_SUCCESS) {
            RegDeleteTreeW(hKey, L"VardenTests");
            RegCloseKey(hKey);
        }
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &hKey) == ERROR_SUCCESS) {
            RegDeleteTreeW(hKey, L"VardenTests");
            RegCloseKey(hKey);
        }
    }
};

TEST_F(RegistryTest, WrittenValuesReadBack)
{
    const DWORD dwValue = 0x0AA0;
    ASSERT_EQ(S_OK, WriteRegistryData(HKEY_CURRENT_USER, kTestKey, L"Mask", reinterpret_cast<const BYTE*>(&dwValue),
                                      REG_DWORD, sizeof(dwValue), 0));
    DWORD dwRead = 0;
    ASSERT_EQ(S_OK, ReadRegistryDword(HKEY_CURRENT_USER, kTestKey, L"Mask", &dwRead, 0));
    EXPECT_EQ(dwValue, dwRead);

    // A string stored without its terminator still reads as that string.
    const wchar_t text[] = {L'1', L'1', L'.', L'0'};
    // Four wide characters with no terminator are 8 bytes; the reader must add the terminator
    // itself to give "11.0".
    ASSERT_EQ(S_OK, WriteRegistryData(HKEY_CURRENT_USER, kTestKey, L"svcVersion", reinterpret_cast<const BYTE*>(text),
                                      REG_SZ, sizeof(text), 0));
    std::wstring version;
    ASSERT_EQ(S_OK, ReadRegistryString(HKEY_CURRENT_USER, kTestKey, L"svcVersion", version, 0));
    EXPECT_EQ(L"11.0", version);
}

TEST_F(RegistryTest, MissingAndMistypedValuesFail)
{
    DWORD dwRead = 0;
    // SetUp removed the key, so the read fails with the file-not-found code.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), ReadRegistryDword(HKEY_CURRENT_USER, kTestKey, L"Mask", &dwRead, 0));
    const wchar_t text[] = L"x";
    ASSERT_EQ(S_OK, WriteRegistryData(HKEY_CURRENT_USER, kTestKey, L"Mask", reinterpret_cast<const BYTE*>(text), REG_SZ,
                                      sizeof(text), 0));
    // A REG_SZ value read as a DWORD fails instead of returning its bytes.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_DATATYPE_MISMATCH),
              ReadRegistryDword(HKEY_CURRENT_USER, kTestKey, L"Mask", &dwRead, 0));
    // A null output pointer is refused even though the value exists.
    EXPECT_EQ(E_INVALIDARG, ReadRegistryDword(HKEY_CURRENT_USER, kTestKey, L"Mask", NULL, 0));
}

// The answer the registry views and system folders are chosen by, against
// two things Windows shows a process of its own accord: the environment
// (PROCESSOR_ARCHITEW6432 in a 32-bit process on 64-bit Windows) and the
// SysWOW64 folder. Under the test scripts the prefix's name says it too.
TEST(IsWindows64Bit, AgreesWithTheEnvironmentAndTheWindowsFolder)
{
    EXPECT_EQ(WindowsIs64BitByEnvironment(), IsWindows64Bit());
    EXPECT_EQ(WindowsHasSysWow64Folder(), IsWindows64Bit());
    wchar_t wszPrefix[MAX_PATH] = {};
    const DWORD cch = GetEnvironmentVariableW(L"WINEPREFIX", wszPrefix, MAX_PATH);
    // GetEnvironmentVariableW returns 0 when the variable is unset, and the needed size when the
    // buffer is too small. Only a count from 1 to MAX_PATH - 1 means the buffer holds the whole
    // value.
    std::wstring prefix = cch > 0 && cch < MAX_PATH ? wszPrefix : L"";
    while (!prefix.empty() && prefix.back() == L'/')
        prefix.pop_back();
    // Trailing slashes are dropped first so that the last component is found: "/home/u/prefix64/"
    // gives "prefix64". With no slash at all, npos + 1 wraps to 0 and the whole string is kept.
    prefix = prefix.substr(prefix.find_last_of(L'/') + 1);
    // Any other prefix name adds no check beyond the two above.
    if (prefix == L"prefix64") {
        EXPECT_TRUE(IsWindows64Bit()) << "the 64-bit prefix";
    } else if (prefix == L"prefix32") {
        EXPECT_FALSE(IsWindows64Bit()) << "the 32-bit prefix";
    }
}

// On 64-bit Windows the two views of HKLM\Software are different keys; on
// 32-bit Windows there is one, whatever the view argument says.
TEST_F(RegistryTest, ViewsFollowTheWindowsBitness)
{
    constexpr wchar_t kMachineKey[] = L"Software\\VardenTests\\View";
    const DWORD dw64 = 64;
    ASSERT_EQ(S_OK, WriteRegistryData(HKEY_LOCAL_MACHINE, kMachineKey, L"Bits", reinterpret_cast<const BYTE*>(&dw64),
                                      REG_DWORD, sizeof(dw64), 1));
    DWORD dwRead = 0;
    // Platform 0 reads the 32-bit view, which on 64-bit Windows is a different key and so lacks
    // the value.
    const HRESULT hr32 = ReadRegistryDword(HKEY_LOCAL_MACHINE, kMachineKey, L"Bits", &dwRead, 0);
    if (WindowsIs64BitByEnvironment()) {
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), hr32);
        HKEY hKey = NULL;
        // Opening the 64-bit view directly confirms that the write landed there.
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMachineKey, 0, KEY_READ | KEY_WOW64_64KEY, &hKey));
        RegCloseKey(hKey);
    } else {
        // With a single view, the read finds the value that was written with platform 1.
        ASSERT_EQ(S_OK, hr32);
        EXPECT_EQ(64u, dwRead);
    }
}

TEST_F(RegistryTest, NamesOfSubkeysAndValues)
{
    const DWORD dwOne = 1;
    for (const wchar_t* name : {L"A", L"B", L"C"}) {
        const std::wstring sub = std::wstring(kTestKey) + L"\\Keys\\" + name;
        // Writing the empty-named default value is what creates each of the subkeys A, B and C.
        ASSERT_EQ(S_OK, WriteRegistryData(HKEY_CURRENT_USER, sub.c_str(), L"", reinterpret_cast<const BYTE*>(&dwOne),
                                          REG_DWORD, sizeof(dwOne), 0));
        // The value names equal the subkey names, so both lists below share one expectation.
        ASSERT_EQ(S_OK, WriteRegistryData(HKEY_CURRENT_USER, kTestKey, name, reinterpret_cast<const BYTE*>(&dwOne),
                                          REG_DWORD, sizeof(dwOne), 0));
    }
    std::vector<std::wstring> names;
    ASSERT_EQ(S_OK, ReadRegistryName(HKEY_CURRENT_USER, (std::wstring(kTestKey) + L"\\Keys").c_str(), names, 0));
    EXPECT_EQ((std::vector<std::wstring>{L"A", L"B", L"C"}), names);
    // names still holds the three subkey names. A result of exactly three, not six, shows the list
    // is replaced. The subkey Keys of kTestKey is not counted among its value names.
    ASSERT_EQ(S_OK, ReadRegistryValue(HKEY_CURRENT_USER, kTestKey, names, 0));
    EXPECT_EQ((std::vector<std::wstring>{L"A", L"B", L"C"}), names);
    // The test key never had this subkey, so listing fails with file not found.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              ReadRegistryName(HKEY_CURRENT_USER, L"Software\\VardenTests\\Missing", names, 0));
}

}  // namespace
