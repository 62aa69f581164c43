// A tiny installer for the browser-control tests. Run with "/S" (the silent
// switch the repair passes) it writes "VardenTestSetup.installed" beside
// itself, records its path under HKEY_CURRENT_USER\Software\Varden\TestSetup
// ("InstalledFrom") and exits with 0. Without "/S" it changes nothing and
// exits with 2.
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <string>

namespace {

const char kMarker[] = "installed\r\n";

bool HasSilentSwitch()
{
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    bool bSilent = false;
    for (int i = 1; argv != NULL && i < argc; ++i) {
        if (wcscmp(argv[i], L"/S") == 0) {
            bSilent = true;
        }
    }
    LocalFree(argv);
    return bSilent;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int)
{
    if (!HasSilentSwitch()) {
        return 2;
    }
    wchar_t wszPath[MAX_PATH] = {};
    const DWORD cch = GetModuleFileNameW(NULL, wszPath, MAX_PATH);
    if (cch == 0 || cch >= MAX_PATH) {
        return 1;
    }
    std::wstring marker = wszPath;
    marker.erase(marker.find_last_of(L'\\') + 1);
    marker += L"VardenTestSetup.installed";
    const HANDLE hFile = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE) {
        return 1;
    }
    DWORD cbWritten = 0;
    const BOOL bWritten = WriteFile(hFile, kMarker, sizeof(kMarker) - 1, &cbWritten, NULL);
    CloseHandle(hFile);
    if (!bWritten || cbWritten != sizeof(kMarker) - 1) {
        return 1;
    }
    HKEY hKey = NULL;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Varden\\TestSetup", 0, NULL, 0, KEY_SET_VALUE, NULL, &hKey,
                        NULL) != ERROR_SUCCESS) {
        return 1;
    }
    const LONG lResult = RegSetValueExW(hKey, L"InstalledFrom", 0, REG_SZ, reinterpret_cast<const BYTE*>(wszPath),
                                        (cch + 1) * sizeof(wchar_t));
    RegCloseKey(hKey);
    return lResult == ERROR_SUCCESS ? 0 : 1;
}
