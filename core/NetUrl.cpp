#include "NetUrl.h"

#include "platform/Step.h"

#include <winsock2.h>
#include <cwchar>
#include <cwctype>

namespace {

constexpr size_t kMaxAuthority = 1023;

bool StartsWithNoCase(LPCWSTR lpwText, LPCWSTR lpwPrefix)
{
    return _wcsnicmp(lpwText, lpwPrefix, wcslen(lpwPrefix)) == 0;
}

}  // namespace

HRESULT ParseNetWorkURL(LPCWSTR lpwUrl, std::wstring& host, std::wstring& path, DWORD* pdwPort, DWORD* pdwSecure)
{
    TraceHelper trace("ParseNetWorkURL");
    STEP_IF("Check parameter", lpwUrl == NULL || wcslen(lpwUrl) == 0, E_INVALIDARG);
    STEP_IF("Check parameter", pdwPort == NULL || pdwSecure == NULL, E_INVALIDARG);

    DWORD dwSecure = 0;
    LPCWSTR lpwRest = lpwUrl;
    if (StartsWithNoCase(lpwUrl, L"https://")) {
        dwSecure = 1;
        lpwRest = lpwUrl + 8;
    } else if (StartsWithNoCase(lpwUrl, L"http://")) {
        lpwRest = lpwUrl + 7;
    }

    const std::wstring rest = lpwRest;
    const size_t slash = rest.find(L'/');
    const std::wstring authority = rest.substr(0, slash);
    STEP_IF("Check authority", authority.size() > kMaxAuthority, E_INVALIDARG);

    DWORD dwPort = dwSecure ? 443 : 80;
    const size_t colon = authority.find(L':');
    if (colon != std::wstring::npos) {
        dwPort = 0;
        for (size_t i = colon + 1; i < authority.size() && iswdigit(authority[i]); ++i) {
            dwPort = dwPort * 10 + static_cast<DWORD>(authority[i] - L'0');
            if (dwPort > 0xFFFF) {
                dwPort = 0;  // no such port: the connection will refuse it
                break;
            }
        }
        host = authority.substr(0, colon);
    } else {
        host = authority;
    }
    path = slash == std::wstring::npos ? std::wstring() : rest.substr(slash);
    *pdwPort = dwPort;
    *pdwSecure = dwSecure;
    return S_OK;
}

HRESULT LastInternetErrorResult()
{
    const DWORD dwThreadError = GetLastError();
    const int nSocketError = WSAGetLastError();
    const DWORD dwError = nSocketError != 0 ? static_cast<DWORD>(nSocketError) : dwThreadError;
    const HRESULT hr = HResultFromWin32Error(dwError);
    return hr < 0 ? hr : E_FAIL;
}
