/*
 * Splits and checks server URLs, holds the process-wide network time-out, and sends a WinINet
 * request on a helper thread so that the caller can give up after a deadline. NetworkDeadline
 * combines a connect time-out with the global time-out into the wait that SendHttpRequestWithin
 * uses. SendHttpRequestWithin copies the request into a shared PendingSend, waits for SendThread,
 * and passes the elapsed time to TimeOutOrFailure, which reports a connection that ends only after
 * the whole time-out as a time-out. Failed calls become results through LastInternetErrorResult.
 */
#include "NetUrl.h"

#include "platform/Step.h"

#include <winsock2.h>
#include <cwchar>
#include <cwctype>
#include <new>

namespace {

// The longest host-and-port part that ParseNetWorkURL accepts.
constexpr size_t kMaxAuthority = 1023;

bool StartsWithNoCase(LPCWSTR lpwText, LPCWSTR lpwPrefix)
{
    // Compares only the prefix's length, ignoring case; a shorter text stops at its terminator and
    // does not match.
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
    // The scheme is matched without case. A URL with neither scheme is taken whole as host and
    // path, and treated as plain http on port 80.
    if (StartsWithNoCase(lpwUrl, L"https://")) {
        dwSecure = 1;
        lpwRest = lpwUrl + 8;
    } else if (StartsWithNoCase(lpwUrl, L"http://")) {
        lpwRest = lpwUrl + 7;
    }

    const std::wstring rest = lpwRest;
    const size_t slash = rest.find(L'/');
    // The authority runs to the first '/', or to the end when there is none, since substr with
    // npos takes the rest.
    const std::wstring authority = rest.substr(0, slash);
    STEP_IF("Check authority", authority.size() > kMaxAuthority, E_INVALIDARG);

    DWORD dwPort = dwSecure ? 443 : 80;
    const size_t colon = authority.find(L':');
    if (colon != std::wstring::npos) {
        // Only the digits right after the first ':' count, and reading stops at the first
        // non-digit: "h:8443x" gives 8443, "h:" gives 0.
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
    // Both codes are read together, and a nonzero socket code is preferred, because a failing
    // WinINet call can leave either behind.
    const DWORD dwThreadError = GetLastError();
    const int nSocketError = WSAGetLastError();
    const DWORD dwError = nSocketError != 0 ? static_cast<DWORD>(nSocketError) : dwThreadError;
    const HRESULT hr = HResultFromWin32Error(dwError);
    // A value that is not a failure becomes E_FAIL, so a failed call never reads as success.
    return hr < 0 ? hr : E_FAIL;
}

namespace {

// Shared by every thread of the process and read through GetNetworkTimeout each time it is needed.
DWORD g_dwNetworkTimeout = NETWORK_DEFAULT_TIMEOUT_MS;

bool IsHostCharacter(wchar_t ch)
{
    return (ch >= L'a' && ch <= L'z') || (ch >= L'A' && ch <= L'Z') || (ch >= L'0' && ch <= L'9') || ch == L'-' ||
           ch == L'.';
}

bool IsBracketedAddressCharacter(wchar_t ch)
{
    return (ch >= L'a' && ch <= L'f') || (ch >= L'A' && ch <= L'F') || (ch >= L'0' && ch <= L'9') || ch == L':' ||
           ch == L'.';
}

// "host", "host:port", "[address]" or "[address]:port".
bool IsValidAuthority(const std::wstring& authority)
{
    size_t i = 0;
    if (!authority.empty() && authority[0] == L'[') {
        const size_t close = authority.find(L']');
        // The check close < 2 rejects "[]" and a ']' at the start, so the bracketed address needs
        // at least one character.
        if (close == std::wstring::npos || close < 2) {
            return false;
        }
        for (i = 1; i < close; ++i) {
            if (!IsBracketedAddressCharacter(authority[i])) {
                return false;
            }
        }
        i = close + 1;
    } else {
        while (i < authority.size() && IsHostCharacter(authority[i])) {
            ++i;
        }
        // An empty host, or one that begins with a character outside the set, fails. A bad
        // character later on fails below, because it is not ':'.
        if (i == 0) {
            return false;
        }
    }
    if (i == authority.size()) {
        return true;
    }
    // After the host only ':' followed by one to five digits may come. That caps the loop at
    // 99999, so it cannot overflow, and the range check then allows 1 to 65535.
    if (authority[i] != L':' || i + 1 == authority.size() || authority.size() - i - 1 > 5) {
        return false;
    }
    DWORD dwPort = 0;
    for (++i; i < authority.size(); ++i) {
        if (!iswdigit(authority[i])) {
            return false;
        }
        dwPort = dwPort * 10 + static_cast<DWORD>(authority[i] - L'0');
    }
    return dwPort >= 1 && dwPort <= 0xFFFF;
}

}  // namespace

HRESULT CheckHttpsServerUrl(LPCWSTR lpwUrl)
{
    TraceHelper trace("CheckHttpsServerUrl");
    // A null or empty URL gives NETWORK_E_NOT_HTTPS rather than E_INVALIDARG, so
    // DescribeNetworkReason reports it as a refused non-https URL.
    STEP_IF("Check parameter", lpwUrl == NULL || lpwUrl[0] == L'\0', NETWORK_E_NOT_HTTPS);
    LogValue(trace.Name(), "URL", lpwUrl);
    STEP_IF("Check scheme", !StartsWithNoCase(lpwUrl, L"https://"), NETWORK_E_NOT_HTTPS);
    const std::wstring rest = lpwUrl + 8;
    const size_t slash = rest.find(L'/');
    STEP_IF("Check authority", !IsValidAuthority(rest.substr(0, slash)), NETWORK_E_NOT_HTTPS);
    bool bControl = false;
    // Every character after the scheme is checked, path included: a space, any control character
    // or DEL rejects the URL.
    for (const wchar_t ch : rest) {
        bControl = bControl || ch <= L' ' || ch == 0x7F;
    }
    STEP_IF("Check characters", bControl, NETWORK_E_NOT_HTTPS);
    return S_OK;
}

void SetNetworkTimeout(DWORD dwMilliseconds)
{
    // 0 restores the default; it does not mean no time-out.
    g_dwNetworkTimeout = dwMilliseconds == 0 ? NETWORK_DEFAULT_TIMEOUT_MS : dwMilliseconds;
}

DWORD GetNetworkTimeout()
{
    return g_dwNetworkTimeout;
}

namespace {

// What the sending thread and its caller share; the last of the two to let go
// frees it.
struct PendingSend {
    // One reference for the caller and one for SendThread. Whichever releases last deletes the
    // object, so a caller that gives up does not free what a running send still uses.
    LONG lReferences = 2;
    HINTERNET hRequest = NULL;
    std::string headers;
    std::string body;
    bool bHeaders = false;
    BOOL bResult = FALSE;
    HRESULT hrFailure = S_OK;
};

void ReleasePendingSend(PendingSend* pSend)
{
    if (InterlockedDecrement(&pSend->lReferences) == 0) {
        delete pSend;
    }
}

DWORD WINAPI SendThread(void* pvSend)
{
    PendingSend* pSend = static_cast<PendingSend*>(pvSend);
    // Headers and body are the copies held here, so they stay valid after the caller returns. When
    // no headers were given, NULL is passed with length 0.
    pSend->bResult = HttpSendRequestA(pSend->hRequest, pSend->bHeaders ? pSend->headers.c_str() : NULL,
                                      static_cast<DWORD>(pSend->headers.size()),
                                      pSend->body.empty() ? NULL : &pSend->body[0],
                                      static_cast<DWORD>(pSend->body.size()));
    if (!pSend->bResult) {
        // Read on this thread right after the failed call, which is where the error was set.
        pSend->hrFailure = LastInternetErrorResult();
    }
    ReleasePendingSend(pSend);
    return 0;
}

}  // namespace

HRESULT SendHttpRequestWithin(HINTERNET hRequest, LPCSTR szHeaders, DWORD cchHeaders, const void* pvBody,
                              DWORD cbBody, DWORD dwDeadlineMs)
{
    TraceHelper trace("SendHttpRequestWithin");
    STEP_IF("Check parameter", hRequest == NULL, E_INVALIDARG);
    PendingSend* pSend = new (std::nothrow) PendingSend;
    STEP_IF("new PendingSend", pSend == NULL, E_OUTOFMEMORY);
    try {
        pSend->hRequest = hRequest;
        if (szHeaders != NULL) {
            pSend->bHeaders = true;
            // A count of (DWORD)-1 means the headers are a terminated string.
            pSend->headers = cchHeaders == static_cast<DWORD>(-1) ? std::string(szHeaders)
                                                                   : std::string(szHeaders, cchHeaders);
        }
        if (pvBody != NULL && cbBody != 0) {
            pSend->body.assign(static_cast<const char*>(pvBody), cbBody);
        }
    } catch (const std::bad_alloc&) {
        // The thread does not exist yet, so this single owner deletes the object directly, without
        // the reference count.
        delete pSend;
        return LOG_STEP_FAILURE("Copy request", "std::bad_alloc", E_OUTOFMEMORY);
    }
    HANDLE hThread = CreateThread(NULL, 0, SendThread, pSend, 0, NULL);
    if (hThread == NULL) {
        const HRESULT hr = LastErrorResult();
        delete pSend;
        return LOG_STEP_FAILURE("CreateThread", "hThread == NULL", hr);
    }
    const ULONGLONG ullStart = GetTickCount64();
    const DWORD dwWait = WaitForSingleObject(hThread, dwDeadlineMs);
    const ULONGLONG ullElapsed = GetTickCount64() - ullStart;
    CloseHandle(hThread);
    // On a time-out or a failed wait the thread keeps running. The caller drops only its own
    // reference and reports ERROR_INTERNET_TIMEOUT.
    if (dwWait != WAIT_OBJECT_0) {
        ReleasePendingSend(pSend);
        return LOG_STEP_FAILURE("Wait for the server", "WaitForSingleObject != WAIT_OBJECT_0",
                                HResultFromWin32Error(ERROR_INTERNET_TIMEOUT));
    }
    // The thread has ended, so its result fields are complete, and the caller's reference keeps
    // the object alive until they are read.
    const HRESULT hr = pSend->bResult ? S_OK : pSend->hrFailure;
    ReleasePendingSend(pSend);
    return TimeOutOrFailure(hr, ullElapsed);
}

HRESULT TimeOutOrFailure(HRESULT hr, ULONGLONG ullElapsedMs)
{
    const bool bEnded = hr == HResultFromWin32Error(ERROR_INTERNET_CONNECTION_ABORTED) ||
                        hr == HResultFromWin32Error(ERROR_INTERNET_CONNECTION_RESET);
    // Only an aborted or reset connection is turned into a time-out, and only once the whole
    // time-out has passed. With 30000 ms, a reset after 30500 ms reads as a time-out; after 200 ms
    // it stays a reset.
    if (!bEnded || ullElapsedMs < GetNetworkTimeout()) {
        return hr;
    }
    TraceHelper trace("TimeOutOrFailure");
    return LOG_STEP_FAILURE("Wait for the server", "the connection ended after the whole time-out",
                            HResultFromWin32Error(ERROR_INTERNET_TIMEOUT));
}

DWORD NetworkDeadline(DWORD dwConnectTimeout)
{
    // 0xFFFFFFFF means no connect time-out of its own, so the global one is used; with a global
    // 30000 ms the deadline is 60000. The sum is capped at 0xFFFFFFFE, one below INFINITE, so the
    // wait always ends.
    const ULONGLONG ullConnect = dwConnectTimeout != 0xFFFFFFFF ? dwConnectTimeout : GetNetworkTimeout();
    const ULONGLONG ullDeadline = ullConnect + GetNetworkTimeout();
    return ullDeadline >= 0xFFFFFFFEULL ? 0xFFFFFFFE : static_cast<DWORD>(ullDeadline);
}
