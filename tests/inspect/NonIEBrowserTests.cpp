/*
 * Tests the readers that find Firefox, Opera, Safari and Chrome through the machine's uninstall
 * entries and report their install folders and program versions. It also tests the two helpers
 * those readers use. The fixture writes its own uninstall entries into the registry view chosen by
 * m_dwPlatform and deletes them in TearDown. TempDir folders hold copies of a system DLL under
 * each browser's program name, so a real version resource is found. Tests must add entries through
 * AddEntry so that cleanup knows about them.
 */
#include "inspect/NonIEBrowser.h"
#include "inspect/Registry.h"

#include "support/TempDir.h"
#include "support/WindowsBits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Uninstall entries of the test's own, in the view that the platform
// argument chooses, removed again afterwards.
class NonIEBrowserTest : public ::testing::Test {
protected:
    // 1 on 64-bit Windows and 0 otherwise; the same value goes to WriteRegistryData and to the
    // readers, so entries are written and searched in one view.
    const DWORD m_dwPlatform = WindowsIs64BitByEnvironment() ? 1 : 0;
    std::vector<std::wstring> m_entries;

    void TearDown() override
    {
        HKEY hUninstall = NULL;
        // On 64-bit Windows the view flag must match the view AddEntry wrote to; on 32-bit Windows
        // there is only one view and no flag is passed.
        const REGSAM view = WindowsIs64BitByEnvironment() ? (m_dwPlatform ? KEY_WOW64_64KEY : KEY_WOW64_32KEY) : 0;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_ALL_ACCESS | view, &hUninstall) == ERROR_SUCCESS) {
            for (const std::wstring& entry : m_entries) {
                // Failures of both deletes are ignored, so an entry that was never fully written
                // is simply passed over; the tree delete clears what lies beneath and
                // RegDeleteKeyW removes the entry's own key.
                RegDeleteTreeW(hUninstall, entry.c_str());
                RegDeleteKeyW(hUninstall, entry.c_str());
            }
            RegCloseKey(hUninstall);
        }
    }

    void AddEntry(const std::wstring& entry, const wchar_t* lpwDisplayName, const std::wstring& location)
    {
        // Recorded before any write, so TearDown removes the entry even when a write below fails.
        m_entries.push_back(entry);
        const std::wstring key = std::wstring(kUninstallKey) + L"\\" + entry;
        auto write = [&](LPCWSTR lpwName, const std::wstring& value) {
            // ASSERT_EQ inside the lambda leaves only the lambda, but the failure still fails the
            // test. The byte count includes the terminator: L"Opera" is 6 wide characters, 12
            // bytes.
            ASSERT_EQ(S_OK, WriteRegistryData(HKEY_LOCAL_MACHINE, key.c_str(), lpwName,
                                              reinterpret_cast<const BYTE*>(value.c_str()), REG_SZ,
                                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)), m_dwPlatform));
        };
        // A null display name leaves the entry without a DisplayName value.
        if (lpwDisplayName != NULL) {
            write(L"DisplayName", lpwDisplayName);
        }
        write(L"InstallLocation", location);
    }
};

// A file with a version resource to stand in for each browser's program.
std::wstring VersionedSystemFile()
{
    wchar_t folder[MAX_PATH] = {};
    GetSystemDirectoryW(folder, MAX_PATH);
    // kernel32.dll carries a version resource, so its copies give a known, non-empty version text.
    return std::wstring(folder) + L"\\kernel32.dll";
}

TEST_F(NonIEBrowserTest, UninstallEntriesGiveTheVersions)
{
    const std::wstring source = VersionedSystemFile();
    std::wstring expected;
    ASSERT_EQ(S_OK, GetFileVersionText(source.c_str(), expected));
    ASSERT_FALSE(expected.empty());

    TempDir firefox, opera, safari, chrome, decoy;
    // Each copy sits in its own folder under the file name its reader looks for; Opera's is
    // launcher.exe.
    ASSERT_TRUE(CopyFileW(source.c_str(), firefox.File(L"firefox.exe").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(source.c_str(), opera.File(L"launcher.exe").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(source.c_str(), safari.File(L"Safari.exe").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(source.c_str(), chrome.File(L"chrome.exe").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(source.c_str(), decoy.File(L"firefox.exe").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(source.c_str(), decoy.File(L"Safari.exe").c_str(), FALSE));

    // Decoys first in the enumeration order of most registries: a name that
    // differs in letter case, and a display name that only contains "Safari".
    AddEntry(L"AAA mozilla firefox (VardenTest)", L"Mozilla Firefox", decoy.Path());
    AddEntry(L"AAA Safari Helper (VardenTest)", L"Safari Tools", decoy.Path());
    AddEntry(L"Mozilla Firefox 115.0 (x86 en-US) VardenTest", L"Mozilla Firefox", firefox.Path());
    // Opera's location already ends with a backslash while the others do not; the checks below
    // expect exactly one either way.
    AddEntry(L"Opera 12.16.1860 VardenTest", L"Opera", opera.Path() + L"\\");
    AddEntry(L"{VardenTest-5A9E-4B2C-8F3E-SAFARI}", L"SAFARI", safari.Path());
    AddEntry(L"Google Chrome", L"Google Chrome", chrome.Path());

    NonIEBrowserList locations;
    ASSERT_EQ(S_OK, GetNonIEBrowsersInstallLocation(locations, m_dwPlatform));
    // Each result must point at the browser's own folder, not at decoy's, so the decoy entries
    // must have been passed over.
    EXPECT_EQ(firefox.Path() + L"\\", locations[NON_IE_FIREFOX]);
    EXPECT_EQ(opera.Path() + L"\\", locations[NON_IE_OPERA]);
    EXPECT_EQ(safari.Path() + L"\\", locations[NON_IE_SAFARI]);
    EXPECT_EQ(chrome.Path() + L"\\", locations[NON_IE_CHROME]);

    NonIEBrowserList versions;
    ASSERT_EQ(S_OK, GetNonIEBrowsersVersion(versions, m_dwPlatform));
    for (size_t i = 0; i < NON_IE_BROWSER_COUNT; ++i) {
        // Every program is a copy of the same DLL, so each slot must hold its version; streaming i
        // names the failing slot.
        EXPECT_EQ(expected, versions[i]) << i;
    }
}

// A browser whose program is missing, and no Chrome entry: empty versions,
// still success.
TEST_F(NonIEBrowserTest, MissingProgramsGiveEmptyVersions)
{
    TempDir empty;
    // The folder is empty, so the entry is found but no program file exists in it.
    AddEntry(L"Mozilla Firefox 3.6 (VardenTest)", L"Mozilla Firefox", empty.Path());
    NonIEBrowserList versions;
    ASSERT_EQ(S_OK, GetNonIEBrowsersVersion(versions, m_dwPlatform));
    EXPECT_EQ(L"", versions[NON_IE_FIREFOX]);
    // No Chrome entry is added here, so this holds only where the machine has no Chrome entry of
    // its own.
    EXPECT_EQ(L"", versions[NON_IE_CHROME]);
    // The fixture only ever uses the platform values 0 and 1; 2 is refused with E_INVALIDARG.
    EXPECT_EQ(E_INVALIDARG, GetNonIEBrowsersVersion(versions, 2));
}

TEST(NonIEBrowserHelpers, BackslashAndFileVersion)
{
    const struct {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {{L"", L""}, {L"C:\\a", L"C:\\a\\"}, {L"C:\\a\\", L"C:\\a\\"}};
    for (const auto& c : cases) {
        std::wstring path = c.in;
        AddBackSlantAtEndofString(path);
        EXPECT_EQ(c.out, path);
    }
    std::wstring version;
    TempDir empty;
    // The folder is empty, so this file does not exist; the reader fails and the text ends empty.
    EXPECT_TRUE(FAILED(GetFileVersionText(empty.File(L"firefox.exe").c_str(), version)));
    EXPECT_EQ(L"", version);
    EXPECT_EQ(E_INVALIDARG, GetFileVersionText(L"", version));
}

}  // namespace
