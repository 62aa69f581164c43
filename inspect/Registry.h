// Registry access shared by the inspection checks: one value through a chosen
// registry view, and the subkey or value names of a key.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// dwView selects the registry view on 64-bit Windows: non-zero opens the
// 64-bit view (KEY_WOW64_64KEY), zero the 32-bit view (KEY_WOW64_32KEY). On
// 32-bit Windows no view flag is used. Reads open with KEY_READ, writes with
// KEY_WRITE (creating the key when it is missing).
//
// ReadRegistryData: *ppData receives a new buffer of *pcbData bytes, freed by
// the caller with FreeRegistryData; string values end with a terminator even
// when the stored value lacks one.
HRESULT ReadRegistryData(HKEY hRoot, LPCWSTR lpwSubKey, LPCWSTR lpwName, BYTE** ppData, DWORD* pcbData, DWORD dwView);
void FreeRegistryData(BYTE* pData);
HRESULT WriteRegistryData(HKEY hRoot, LPCWSTR lpwSubKey, LPCWSTR lpwName, const BYTE* pData, DWORD dwType,
                          DWORD cbData, DWORD dwView);

// Convenience forms over the two above.
HRESULT ReadRegistryDword(HKEY hRoot, LPCWSTR lpwSubKey, LPCWSTR lpwName, DWORD* pdwValue, DWORD dwView);
HRESULT ReadRegistryString(HKEY hRoot, LPCWSTR lpwSubKey, LPCWSTR lpwName, std::wstring& value, DWORD dwView);

// True on 64-bit Windows, whatever this process's own bitness.
bool IsWindows64Bit();

// The names of the subkeys (ReadRegistryName) or of the values
// (ReadRegistryValue) of a key, in the registry's enumeration order, through
// the same view rule.
HRESULT ReadRegistryName(HKEY hRoot, LPCWSTR lpwSubKey, std::vector<std::wstring>& names, DWORD dwView);
HRESULT ReadRegistryValue(HKEY hRoot, LPCWSTR lpwSubKey, std::vector<std::wstring>& names, DWORD dwView);
