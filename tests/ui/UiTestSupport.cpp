/*
 * Shared helpers for the skin and dialog tests. A global test environment starts GDI+ before the
 * first test, and at the very end unloads the theme and shuts GDI+ down. SkinProgramDir puts a
 * copy of the built skin library into a throw-away program folder and resets the theme on entry
 * and exit. It can also corrupt or delete that copy, and DrawnSkinPixel reads one skin pixel back
 * through DrawSkinPart. RegistryValueGuard snapshots one registry value when built and restores or
 * deletes it when destroyed.
 */
#include "UiTestSupport.h"

#include "core/Settings.h"
#include "ui/Theme.h"

#include <gtest/gtest.h>
#include <objidl.h>
#include <algorithm>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

#include <vector>

namespace {

// GDI+ is the entry point's to start; the tests start it themselves.
class GdiplusEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        Gdiplus::GdiplusStartupInput input;
        // m_token is kept for GdiplusShutdown in TearDown; a failed startup stops the whole test
        // program.
        ASSERT_EQ(Gdiplus::Ok, Gdiplus::GdiplusStartup(&m_token, &input, nullptr));
    }
    void TearDown() override
    {
        // UnloadTheme runs while GDI+ is still started, before GdiplusShutdown.
        UnloadTheme();
        Gdiplus::GdiplusShutdown(m_token);
    }

private:
    ULONG_PTR m_token = 0;
};

// Registered during static initialization, so the environment is in place before RUN_ALL_TESTS.
// Google Test takes ownership of the object.
const testing::Environment* const g_gdiplus = testing::AddGlobalTestEnvironment(new GdiplusEnvironment);

}  // namespace

std::wstring ShippedSkinLibrary()
{
    std::wstring path = VARDEN_TEST_DIST_DIR;
    // The build passes the folder with forward slashes; they are turned into backslashes before
    // the library name is appended, so "a/b" becomes "a\b\" plus the name.
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path + L"\\" + kDynamicResLibraryName;
}

SkinProgramDir::SkinProgramDir()
{
    // Unloads any skin and resets the index before copying, so each test starts with no skin
    // loaded and index 0, whatever an earlier test left.
    UnloadTheme();
    SetThemeIndex(0);
    // FALSE lets the copy overwrite an existing file; GetLastError is streamed into the failure
    // message.
    EXPECT_TRUE(CopyFileW(ShippedSkinLibrary().c_str(), Library().c_str(), FALSE)) << GetLastError();
}

SkinProgramDir::~SkinProgramDir()
{
    // The destructor body runs before the TempProgramDir base destructor, so the skin is unloaded
    // while its folder still exists.
    UnloadTheme();
    SetThemeIndex(0);
}

std::wstring SkinProgramDir::Library() const
{
    return File(kDynamicResLibraryName);
}

void SkinProgramDir::TamperLibrary() const
{
    std::string bytes = ReadBytes(kDynamicResLibraryName);
    // The file must be larger than 1000 bytes so that its middle lies inside the skin data.
    ASSERT_GT(bytes.size(), 1000u);
    // XOR with a nonzero mask always changes the byte, so the copy then differs from the shipped
    // library in exactly one byte.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
    WriteBytes(kDynamicResLibraryName, bytes);
}

void SkinProgramDir::RemoveLibrary() const
{
    ASSERT_TRUE(DeleteFileW(Library().c_str())) << GetLastError();
}

COLORREF DrawnSkinPixel(int x, int y)
{
    HDC hdc = CreateCompatibleDC(NULL);
    // A 4 × 4, 32-bit bitmap gives DrawSkinPart a target whose pixel (1, 1) is well inside its
    // bounds.
    HBITMAP hBitmap = CreateBitmap(4, 4, 1, 32, nullptr);
    HGDIOBJ hOld = SelectObject(hdc, hBitmap);
    // A one-pixel source rectangle at (x, y), drawn to (1, 1) and read back from there.
    const RECT rcSkin = {x, y, x + 1, y + 1};
    COLORREF cr = CLR_INVALID;
    if (DrawSkinPart(hdc, 1, 1, rcSkin)) {
        cr = GetPixel(hdc, 1, 1);
    }
    // The old object is selected back before DeleteObject, since GDI does not delete a bitmap
    // still selected into a DC.
    SelectObject(hdc, hOld);
    DeleteObject(hBitmap);
    DeleteDC(hdc);
    return cr;
}

RegistryValueGuard::RegistryValueGuard(HKEY hRoot, std::wstring path, std::wstring name)
    : m_hRoot(hRoot), m_path(std::move(path)), m_name(std::move(name))
{
    HKEY hKey = NULL;
    // A missing key leaves m_bExisted false, so the destructor deletes the value instead of
    // restoring it.
    if (RegOpenKeyExW(m_hRoot, m_path.c_str(), 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS) {
        return;
    }
    DWORD cbData = 0;
    // The first query only learns the size, and the second reads the data into a buffer of that
    // size. m_data is resized again to the byte count actually returned.
    if (RegQueryValueExW(hKey, m_name.c_str(), NULL, &m_dwType, NULL, &cbData) == ERROR_SUCCESS) {
        m_data.resize(cbData);
        m_bExisted = RegQueryValueExW(hKey, m_name.c_str(), NULL, &m_dwType, reinterpret_cast<BYTE*>(m_data.data()),
                                      &cbData) == ERROR_SUCCESS;
        m_data.resize(cbData);
    }
    RegCloseKey(hKey);
}

RegistryValueGuard::~RegistryValueGuard()
{
    HKEY hKey = NULL;
    // RegCreateKeyExW also opens the key when it already exists, so the restore still reaches a
    // key that a test deleted.
    if (RegCreateKeyExW(m_hRoot, m_path.c_str(), 0, NULL, 0, KEY_SET_VALUE, NULL, &hKey, NULL) != ERROR_SUCCESS) {
        return;
    }
    if (m_bExisted) {
        RegSetValueExW(hKey, m_name.c_str(), 0, m_dwType, reinterpret_cast<const BYTE*>(m_data.data()),
                       static_cast<DWORD>(m_data.size()));
    } else {
        // The value did not exist at construction, so whatever the test wrote is removed.
        RegDeleteValueW(hKey, m_name.c_str());
    }
    RegCloseKey(hKey);
}

bool ReadRegistryString(HKEY hRoot, LPCWSTR lpwPath, LPCWSTR lpwName, std::wstring& value, DWORD* pdwType)
{
    HKEY hKey = NULL;
    if (RegOpenKeyExW(hRoot, lpwPath, 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS) {
        return false;
    }
    DWORD dwType = 0;
    DWORD cbData = 0;
    bool bFound = RegQueryValueExW(hKey, lpwName, NULL, &dwType, NULL, &cbData) == ERROR_SUCCESS;
    if (bFound) {
        // One wide char more than the data holds, all zeroed, so a string stored without its
        // terminator still ends in L'\0'. For example, cbData 10 gives 6 chars, the last being
        // zero.
        std::vector<wchar_t> buffer(cbData / sizeof(wchar_t) + 1, L'\0');
        bFound = RegQueryValueExW(hKey, lpwName, NULL, &dwType, reinterpret_cast<BYTE*>(buffer.data()), &cbData) ==
                 ERROR_SUCCESS;
        value.assign(buffer.data());
        if (pdwType != nullptr) {
            *pdwType = dwType;
        }
    }
    RegCloseKey(hKey);
    return bFound;
}
