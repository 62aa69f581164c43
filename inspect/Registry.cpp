/*
 * Wraps the Win32 registry calls for the inspection code: opening keys in a chosen 32-bit or
 * 64-bit view, reading values into buffers the caller frees, writing values, and listing subkey or
 * value names. ViewFlag turns the callers' dwView number into the WOW64 access flag added to every
 * open. ReadRegistryData is the shared reader; ReadRegistryString builds on it and depends on its
 * zero padding to end the text.
 */
#include "Registry.h"

#include "platform/Owners.h"
#include "platform/Step.h"

#include <cstring>

namespace {

REGSAM ViewFlag(DWORD dwView)
{
    // 32-bit Windows has a single registry view, so no WOW64 flag is added; elsewhere a nonzero
    // view picks the 64-bit view and 0 the 32-bit one.
    if (!IsWindows64Bit()) {
        return 0;
    }
    return dwView != 0 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
}

// Names longer than the registry allows do not exist; 16,384 characters
// covers both key and value names.
constexpr DWORD kMaxNameChars = 16384;

}  // namespace

bool IsWindows64Bit()
{
    SYSTEM_INFO info{};
    // The native call reports the machine's architecture even to a 32-bit process on 64-bit
    // Windows.
    GetNativeSystemInfo(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
           info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64;
}

HRESULT ReadRegistryData(HKEY hRoot, LPCWSTR lpwSubKey, LPCWSTR lpwName, BYTE** ppData, DWORD* pcbData, DWORD dwView)
{
    TraceHelper trace("ReadRegistryData");
    STEP_IF("Check parameter", ppData == NULL || pcbData == NULL || lpwSubKey == NULL, E_INVALIDARG);
    *ppData = NULL;
    *pcbData = 0;
    UniqueHKey key;
    STEP_WIN32("RegOpenKeyEx", RegOpenKeyExW(hRoot, lpwSubKey, 0, KEY_READ | ViewFlag(dwView), key.put()));
    DWORD dwType = 0;
    DWORD cbData = 0;
    STEP_WIN32("RegQueryValueEx(size)", RegQueryValueExW(key.get(), lpwName, NULL, &dwType, NULL, &cbData));
    // The value may grow between the two calls; room for a terminator is
    // always added so that a stored string without one still ends.
    std::vector<BYTE> data;
    LONG lResult = ERROR_MORE_DATA;
    // On ERROR_MORE_DATA, cbRoom carries the size now needed; if it is not larger, the size is
    // doubled so the loop still makes progress.
    while (lResult == ERROR_MORE_DATA) {
        // Two zeroed wide characters past the data give any string a terminator. Example: REG_SZ
        // "ab" stored without one is 4 bytes in an 8-byte buffer whose last 4 bytes are zero.
        data.assign(static_cast<size_t>(cbData) + 2 * sizeof(wchar_t), 0);
        DWORD cbRoom = cbData;
        lResult = RegQueryValueExW(key.get(), lpwName, NULL, &dwType, data.data(), &cbRoom);
        if (lResult == ERROR_MORE_DATA) {
            cbData = cbRoom > cbData ? cbRoom : cbData * 2;
        } else {
            cbData = cbRoom;
        }
    }
    STEP_WIN32("RegQueryValueEx", lResult);
    // The copy keeps the same zero padding; the caller owns it and must release it with
    // FreeRegistryData, which frees from the same process heap.
    BYTE* pData = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, cbData + 2 * sizeof(wchar_t)));
    STEP_IF("HeapAlloc", pData == NULL, E_OUTOFMEMORY);
    memcpy(pData, data.data(), cbData);
    *ppData = pData;
    *pcbData = cbData;
    return S_OK;
}

void FreeRegistryData(BYTE* pData)
{
    if (pData != NULL) {
        HeapFree(GetProcessHeap(), 0, pData);
    }
}

HRESULT WriteRegistryData(HKEY hRoot, LPCWSTR lpwSubKey, LPCWSTR lpwName, const BYTE* pData, DWORD dwType,
                          DWORD cbData, DWORD dwView)
{
    TraceHelper trace("WriteRegistryData");
    STEP_IF("Check parameter", lpwSubKey == NULL || (pData == NULL && cbData != 0), E_INVALIDARG);
    UniqueHKey key;
    STEP_WIN32("RegCreateKeyEx", RegCreateKeyExW(hRoot, lpwSubKey, 0, NULL, REG_OPTION_NON_VOLATILE,
                                                 KEY_WRITE | ViewFlag(dwView), NULL, key.put(), NULL));
    STEP_WIN32("RegSetValueEx", RegSetValueExW(key.get(), lpwName, 0, dwType, pData, cbData));
    return S_OK;
}

HRESULT ReadRegistryDword(HKEY hRoot, LPCWSTR lpwSubKey, LPCWSTR lpwName, DWORD* pdwValue, DWORD dwView)
{
    TraceHelper trace("ReadRegistryDword");
    STEP_IF("Check parameter", pdwValue == NULL, E_INVALIDARG);
    UniqueHKey key;
    STEP_WIN32("RegOpenKeyEx", RegOpenKeyExW(hRoot, lpwSubKey, 0, KEY_READ | ViewFlag(dwView), key.put()));
    DWORD dwType = 0;
    DWORD dwValue = 0;
    DWORD cbData = sizeof(dwValue);
    STEP_WIN32("RegQueryValueEx",
               RegQueryValueExW(key.get(), lpwName, NULL, &dwType, reinterpret_cast<BYTE*>(&dwValue), &cbData));
    // The value is accepted only when it is a REG_DWORD of exactly four bytes.
    STEP_IF("Check type", dwType != REG_DWORD || cbData != sizeof(dwValue), HRESULT_FROM_WIN32(ERROR_DATATYPE_MISMATCH));
    *pdwValue = dwValue;
    return S_OK;
}

HRESULT ReadRegistryString(HKEY hRoot, LPCWSTR lpwSubKey, LPCWSTR lpwName, std::wstring& value, DWORD dwView)
{
    TraceHelper trace("ReadRegistryString");
    BYTE* pData = NULL;
    DWORD cbData = 0;
    STEP_HR("ReadRegistryData", ReadRegistryData(hRoot, lpwSubKey, lpwName, &pData, &cbData, dwView));
    // The text ends at the first zero wide character, which the padding of ReadRegistryData always
    // supplies.
    value.assign(reinterpret_cast<const wchar_t*>(pData));
    FreeRegistryData(pData);
    return S_OK;
}

namespace {

HRESULT EnumerateNames(HKEY hRoot, LPCWSTR lpwSubKey, std::vector<std::wstring>& names, DWORD dwView, bool bKeys)
{
    TraceHelper trace(bKeys ? "ReadRegistryName" : "ReadRegistryValue");
    names.clear();
    UniqueHKey key;
    STEP_WIN32("RegOpenKeyEx", RegOpenKeyExW(hRoot, lpwSubKey, 0, KEY_READ | ViewFlag(dwView), key.put()));
    std::vector<wchar_t> name(kMaxNameChars + 1);
    for (DWORD dwIndex = 0;; ++dwIndex) {
        // Reset each pass because the enumeration call overwrites it with the length of the name
        // it wrote.
        DWORD cchName = static_cast<DWORD>(name.size());
        const LONG lResult = bKeys ? RegEnumKeyExW(key.get(), dwIndex, name.data(), &cchName, NULL, NULL, NULL, NULL)
                                   : RegEnumValueW(key.get(), dwIndex, name.data(), &cchName, NULL, NULL, NULL, NULL);
        if (lResult == ERROR_NO_MORE_ITEMS) {
            break;
        }
        STEP_WIN32(bKeys ? "RegEnumKeyEx" : "RegEnumValue", lResult);
        // The length returned excludes the terminator, so it gives the exact name; indexes run
        // from 0 until ERROR_NO_MORE_ITEMS.
        names.emplace_back(name.data(), cchName);
    }
    return S_OK;
}

}  // namespace

HRESULT ReadRegistryName(HKEY hRoot, LPCWSTR lpwSubKey, std::vector<std::wstring>& names, DWORD dwView)
{
    return EnumerateNames(hRoot, lpwSubKey, names, dwView, true);
}

HRESULT ReadRegistryValue(HKEY hRoot, LPCWSTR lpwSubKey, std::vector<std::wstring>& names, DWORD dwView)
{
    return EnumerateNames(hRoot, lpwSubKey, names, dwView, false);
}
