// Result codes: 32-bit HRESULT-style values, 0 for success, negative for failure.
#pragma once

#include <windows.h>

// Codes of our own that the system's tables do not name.
constexpr HRESULT VARDEN_E_NOT_FOUND = static_cast<HRESULT>(0xA0001A30);
constexpr HRESULT VARDEN_E_BAD_DOCUMENT = static_cast<HRESULT>(0xA0002A00);
constexpr HRESULT VARDEN_E_DOM = static_cast<HRESULT>(0x800705B9);
constexpr HRESULT VARDEN_E_FILE_TOO_LARGE = static_cast<HRESULT>(0x800700DF);
constexpr HRESULT VARDEN_E_CANCELLED = static_cast<HRESULT>(0x800704C7);

// A Win32 error e > 0 becomes 0x8007xxxx, or 0xA007xxxx when the customer bit
// (bit 29) of e is set; 0 and values that are negative as 32-bit numbers pass
// through unchanged.
constexpr HRESULT HResultFromWin32Error(DWORD dwError)
{
    if (static_cast<LONG>(dwError) <= 0) {
        return static_cast<HRESULT>(dwError);
    }
    const DWORD dwBase = (dwError & 0x20000000) ? 0xA0070000 : 0x80070000;
    return static_cast<HRESULT>(dwBase | (dwError & 0xFFFF));
}

// The code of the thread's last error, for use right after a system call
// failed. A call that failed without setting an error still fails: the
// result is then E_FAIL, never success.
inline HRESULT LastErrorResult()
{
    const HRESULT hr = HResultFromWin32Error(GetLastError());
    return hr < 0 ? hr : E_FAIL;
}

// The code for an LSTATUS returned by the registry functions and their kin.
constexpr HRESULT HResultFromStatus(LONG lStatus)
{
    return HResultFromWin32Error(static_cast<DWORD>(lStatus));
}
