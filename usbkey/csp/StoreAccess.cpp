#include "usbkey/csp/StoreAccess.h"

#include <shlobj.h>
#include <algorithm>

namespace softkeycsp::store {
namespace {

std::wstring Root()
{
    wchar_t buffer[MAX_PATH * 2] = {};
    const DWORD cch = GetEnvironmentVariableW(L"VARDEN_SOFTKEY_STORE", buffer, ARRAYSIZE(buffer));
    if (cch > 0 && cch < ARRAYSIZE(buffer)) {
        return buffer;
    }
    wchar_t common[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(NULL, CSIDL_COMMON_APPDATA, NULL, SHGFP_TYPE_CURRENT, common))) {
        return L"";
    }
    return std::wstring(common) + L"\\Varden\\SoftKey";
}

}  // namespace

bool IsValidSerial(const std::wstring& serial)
{
    return !serial.empty() && serial.size() <= 32 && std::all_of(serial.begin(), serial.end(), [](wchar_t c) {
        return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'-' ||
               c == L'_';
    });
}

std::wstring KeyFolder(const std::wstring& serial)
{
    return Root() + L"\\Keys\\" + serial;
}

DWORD ReadKey(const std::wstring& serial, KeyState& key)
{
    if (!IsValidSerial(serial)) {
        return ERROR_INVALID_NAME;
    }
    const std::wstring ini = KeyFolder(serial) + L"\\Key.ini";
    if (GetFileAttributesW(ini.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return ERROR_FILE_NOT_FOUND;
    }
    key.Serial = serial;
    key.Inserted = GetPrivateProfileIntW(L"Key", L"Inserted", 0, ini.c_str()) == 1;
    return ERROR_SUCCESS;
}

void ListKeys(std::vector<KeyState>& keys)
{
    keys.clear();
    WIN32_FIND_DATAW data = {};
    HANDLE hFind = FindFirstFileW((Root() + L"\\Keys\\*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        KeyState key;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && ReadKey(data.cFileName, key) == ERROR_SUCCESS) {
            keys.push_back(key);
        }
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    std::sort(keys.begin(), keys.end(), [](const KeyState& a, const KeyState& b) { return a.Serial < b.Serial; });
}

}  // namespace softkeycsp::store
