// Self-registration: regsvr32 (or softkey.exe register) enters the provider
// under the machine's provider list. From a 32-bit process on 64-bit Windows
// the key lands in the 32-bit view (Wow6432Node), where 32-bit callers look.

#include "usbkey/csp/CspInterface.h"

#include <string>

namespace {

const wchar_t kProviderKey[] = L"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Varden Soft Key CSP";

std::wstring ModulePath()
{
    HMODULE hModule = NULL;
    // GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS finds the module that holds this function, so the
    // path is this DLL's and not the host executable's.
    // GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT means no FreeLibrary is owed.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&ModulePath), &hModule)) {
        return L"";
    }
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD cch = GetModuleFileNameW(hModule, path.data(), static_cast<DWORD>(path.size()));
        if (cch == 0) {
            return L"";
        }
        // A result equal to the buffer size means the path was cut off. For example, a
        // 300-character path returns 260 for a MAX_PATH buffer, so the buffer grows to 520, and
        // the next call returns 300, which is kept.
        if (cch < path.size()) {
            path.resize(cch);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace

HRESULT WINAPI DllRegisterServer()
{
    const std::wstring image = ModulePath();
    // An empty path stands for a failed lookup, and the error is read from GetLastError.
    if (image.empty()) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    HKEY hKey = NULL;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProviderKey, 0, NULL, 0, KEY_SET_VALUE, NULL, &hKey, NULL);
    if (status != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(status);
    }
    const DWORD type = SOFTKEY_CSP_TYPE;
    const DWORD sigInFile = 0;
    // The byte count includes the terminating null: (length + 1) * 2 bytes.
    status = RegSetValueExW(hKey, L"Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                            static_cast<DWORD>((image.size() + 1) * sizeof(wchar_t)));
    if (status == ERROR_SUCCESS) {
        // Each later value is written only while the earlier ones succeeded. The first failing
        // status is returned after the key is closed.
        status = RegSetValueExW(hKey, L"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof(type));
    }
    if (status == ERROR_SUCCESS) {
        status = RegSetValueExW(hKey, L"SigInFile", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&sigInFile),
                                sizeof(sigInFile));
    }
    RegCloseKey(hKey);
    return HRESULT_FROM_WIN32(status);
}

HRESULT WINAPI DllUnregisterServer()
{
    const LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kProviderKey);
    // A key that is already gone counts as success, so unregistering twice does not fail.
    return status == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(status);
}
