// Fetching one URL into a local file.
//
// The request follows the browser's settings (its user agent, the system's
// proxy configuration) and asks every cache on the way for a fresh copy. The
// body is copied in blocks until a read returns nothing. Availability is not
// asked first: some WinINet implementations answer with what their small
// internal buffer holds, which turns a download into thousands of small reads.
#include "core/Download.h"

#include "core/Misc.h"
#include "core/NetError.h"
#include "core/NetUrl.h"
#include "core/StagedFile.h"
#include "platform/Owners.h"
#include "platform/Step.h"

#include <wininet.h>
#include <cwchar>
#include <cwctype>
#include <vector>

namespace {

constexpr wchar_t kInternetSettingsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\";
constexpr wchar_t kUserAgentValue[] = L"User Agent";
constexpr wchar_t kNoStoreHeader[] = L"Cache-Control: no-store";

// Request flags. A fresh request that is never redirected: a 3xx answer is
// a failure like any status other than 200, so a download cannot be sent to
// plain http or to another host. For https: secure, without waiving any
// certificate check.
constexpr DWORD kHttpRequestFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_AUTO_REDIRECT;
constexpr DWORD kHttpsRequestFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_SECURE | INTERNET_FLAG_NO_AUTO_REDIRECT |
                                     INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS | INTERNET_FLAG_PRAGMA_NOCACHE |
                                     INTERNET_FLAG_CACHE_ASYNC;
static_assert(kHttpsRequestFlags == 0x80A04180, "no certificate waiver among the request flags");
static_assert((kHttpsRequestFlags & (INTERNET_FLAG_IGNORE_CERT_CN_INVALID | INTERNET_FLAG_IGNORE_CERT_DATE_INVALID)) == 0,
              "certificate names and dates are always checked");

// The only security flag we add: a revocation server that cannot be reached
// does not fail the request. Unknown authorities, names and dates stay checked.
static_assert(SECURITY_FLAG_IGNORE_REVOCATION == 0x80, "the revocation waiver");

// The announced body length, when the response carries a Content-Length of
// decimal digits. Values too large for 64 bits saturate.
bool QueryContentLength(HINTERNET hRequest, ULONGLONG* pullLength)
{
    WCHAR wszLength[64] = {};
    DWORD cbLength = sizeof(wszLength) - sizeof(WCHAR);
    if (!HttpQueryInfoW(hRequest, HTTP_QUERY_CONTENT_LENGTH, wszLength, &cbLength, NULL)) {
        return false;
    }
    ULONGLONG ullLength = 0;
    size_t i = 0;
    for (; iswdigit(wszLength[i]); ++i) {
        const ULONGLONG ullDigit = static_cast<ULONGLONG>(wszLength[i] - L'0');
        ullLength = ullLength > (~0ULL - ullDigit) / 10 ? ~0ULL : ullLength * 10 + ullDigit;
    }
    if (i == 0 || wszLength[i] != L'\0') {
        return false;
    }
    *pullLength = ullLength;
    return true;
}

// Block-size bounds of the adaptation, in milliseconds per block.
constexpr ULONGLONG kFastBlockTicks = 100;
constexpr ULONGLONG kSlowBlockTicks = 400;

// Step 7: the body into the open file, read until a read returns nothing.
// Only failures are traced here: a line per block would drown the trace.
HRESULT CopyResponseBody(HINTERNET hRequest, HANDLE hFile, ULONGLONG ullMaxBytes, ULONGLONG ullAnnounced,
                         PFN_DOWNLOAD_PROGRESS pfnProgress, void* pvContext, ULONGLONG* pullWritten)
{
    TraceHelper trace("CopyResponseBody");
    std::vector<BYTE> buffer(DOWNLOAD_MAX_READ_BLOCK);
    DWORD cbBlock = DOWNLOAD_MIN_READ_BLOCK;
    ULONGLONG ullWritten = 0;
    for (;;) {
        DWORD cbRead = 0;
        const ULONGLONG ullStart = GetTickCount64();
        if (!InternetReadFile(hRequest, buffer.data(), cbBlock, &cbRead)) {
            const HRESULT hrRead = LastInternetErrorResult();
            return LOG_STEP_FAILURE("InternetReadFile", "bResult == FALSE",
                                    TimeOutOrFailure(hrRead, GetTickCount64() - ullStart));
        }
        if (cbRead == 0) {
            break;
        }
        const ULONGLONG ullTicks = GetTickCount64() - ullStart;
        if (ullTicks < kFastBlockTicks && cbRead == cbBlock && cbBlock < DOWNLOAD_MAX_READ_BLOCK) {
            cbBlock *= 2;
        } else if (ullTicks > kSlowBlockTicks && cbBlock > DOWNLOAD_MIN_READ_BLOCK) {
            cbBlock /= 2;
        }
        if (ullMaxBytes != 0 && cbRead > ullMaxBytes - ullWritten) {
            return LOG_STEP_FAILURE("Check size", "dwBytesRead > ullMaxBytes - ullWritten", VARDEN_E_FILE_TOO_LARGE);
        }
        DWORD cbWritten = 0;
        if (!WriteFile(hFile, buffer.data(), cbRead, &cbWritten, NULL) || cbWritten != cbRead) {
            return LOG_STEP_FAILURE("WriteFile", "bResult == FALSE", LastErrorResult());
        }
        ullWritten += cbRead;
        if (pfnProgress != NULL) {
            const HRESULT hr = pfnProgress(pvContext, cbRead, ullAnnounced);
            if (FAILED(hr)) {
                return LOG_STEP_FAILURE("Progress callback", "FAILED(hResult)", hr);
            }
        }
    }
    *pullWritten = ullWritten;
    return S_OK;
}

}  // namespace

void GetInternetUserAgent(std::wstring& agent)
{
    agent = DOWNLOAD_FALLBACK_USER_AGENT;
    UniqueHKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettingsKey, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) {
        return;
    }
    WCHAR wszAgent[1024] = {};
    DWORD dwType = 0;
    DWORD cbAgent = sizeof(wszAgent) - sizeof(WCHAR);
    if (RegQueryValueExW(key.get(), kUserAgentValue, NULL, &dwType, reinterpret_cast<BYTE*>(wszAgent), &cbAgent) ==
            ERROR_SUCCESS &&
        (dwType == REG_SZ || dwType == REG_EXPAND_SZ) && wszAgent[0] != L'\0') {
        agent = wszAgent;
    }
}

namespace {

// The answer's status, and where a redirect pointed, for the failure record.
struct ResponseStatus {
    DWORD dwCode = 0;
    std::wstring location;
};

void QueryRedirectTarget(HINTERNET hRequest, std::wstring& location)
{
    WCHAR wszLocation[NETWORK_FAILURE_URL_CHARS] = {};
    DWORD cbLocation = sizeof(wszLocation) - sizeof(WCHAR);
    if (HttpQueryInfoW(hRequest, HTTP_QUERY_LOCATION, wszLocation, &cbLocation, NULL)) {
        location = wszLocation;
    }
}

HRESULT SetRequestTimeouts(const TraceHelper& trace, HINTERNET hRequest)
{
    DWORD dwTimeout = GetNetworkTimeout();
    BOOL bResult = InternetSetOptionW(hRequest, INTERNET_OPTION_SEND_TIMEOUT, &dwTimeout, sizeof(dwTimeout));
    STEP_IF("InternetSetOption(INTERNET_OPTION_SEND_TIMEOUT)", bResult == FALSE, LastInternetErrorResult());
    bResult = InternetSetOptionW(hRequest, INTERNET_OPTION_RECEIVE_TIMEOUT, &dwTimeout, sizeof(dwTimeout));
    STEP_IF("InternetSetOption(INTERNET_OPTION_RECEIVE_TIMEOUT)", bResult == FALSE, LastInternetErrorResult());
    return S_OK;
}

HRESULT FetchUrlToFile(LPCWSTR lpwUrl, LPCWSTR lpwLocalPath, DWORD dwConnectTimeout, ULONGLONG ullMaxBytes,
                       PFN_DOWNLOAD_PROGRESS pfnProgress, void* pvContext, ResponseStatus& status)
{
    TraceHelper trace("DownloadUrlToFile");
    STEP_IF("Check parameter(lpwDownloadUrl)", lpwUrl == NULL || lpwUrl[0] == L'\0', E_INVALIDARG);
    STEP_IF("Check parameter(lpwRecordFile)", lpwLocalPath == NULL || lpwLocalPath[0] == L'\0', E_INVALIDARG);
    LogValue(trace.Name(), "URL", lpwUrl);
    LogValue(trace.Name(), "File", lpwLocalPath);

    std::wstring host, path;
    DWORD dwPort = 0, dwSecure = 0;
    STEP_HR("ParseNetWorkURL", ParseNetWorkURL(lpwUrl, host, path, &dwPort, &dwSecure));
    std::wstring agent;
    GetInternetUserAgent(agent);

    UniqueInternet session(InternetOpenW(agent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, NULL, NULL, 0));
    STEP_IF("InternetOpen", !session, LastInternetErrorResult());
    UniqueInternet connection(InternetConnectW(session.get(), host.c_str(), static_cast<INTERNET_PORT>(dwPort), NULL,
                                               NULL, INTERNET_SERVICE_HTTP, 0, 0));
    STEP_IF("InternetConnect", !connection, LastInternetErrorResult());
    if (dwConnectTimeout != DOWNLOAD_DEFAULT_TIMEOUT) {
        const BOOL bResult =
            InternetSetOptionW(connection.get(), INTERNET_OPTION_CONNECT_TIMEOUT, &dwConnectTimeout, sizeof(DWORD));
        STEP_IF("InternetSetOption(INTERNET_OPTION_CONNECT_TIMEOUT)", bResult == FALSE, LastInternetErrorResult());
    }

    UniqueInternet request(HttpOpenRequestW(connection.get(), L"GET", path.empty() ? L"/" : path.c_str(),
                                            L"HTTP/1.1", NULL, NULL,
                                            dwSecure ? kHttpsRequestFlags : kHttpRequestFlags, 0));
    STEP_IF("HttpOpenRequest", !request, LastInternetErrorResult());
    STEP_HR("Set time-outs", SetRequestTimeouts(trace, request.get()));
    if (dwSecure) {
        DWORD dwFlags = 0;
        DWORD cbFlags = sizeof(dwFlags);
        BOOL bResult = InternetQueryOptionW(request.get(), INTERNET_OPTION_SECURITY_FLAGS, &dwFlags, &cbFlags);
        STEP_IF("InternetQueryOption(INTERNET_OPTION_SECURITY_FLAGS)", bResult == FALSE, LastInternetErrorResult());
        dwFlags |= SECURITY_FLAG_IGNORE_REVOCATION;
        bResult = InternetSetOptionW(request.get(), INTERNET_OPTION_SECURITY_FLAGS, &dwFlags, sizeof(dwFlags));
        STEP_IF("InternetSetOption(INTERNET_OPTION_SECURITY_FLAGS)", bResult == FALSE, LastInternetErrorResult());
    }
    BOOL bResult = HttpAddRequestHeadersW(request.get(), kNoStoreHeader, static_cast<DWORD>(-1),
                                          HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
    STEP_IF("HttpAddRequestHeaders", bResult == FALSE, LastInternetErrorResult());
    STEP_HR("HttpSendRequest",
            SendHttpRequestWithin(request.get(), NULL, 0, NULL, 0, NetworkDeadline(dwConnectTimeout)));

    alignas(WCHAR) BYTE lpBuffer[4096] = {};
    DWORD cbBuffer = sizeof(lpBuffer) - sizeof(WCHAR);
    bResult = HttpQueryInfoW(request.get(), HTTP_QUERY_STATUS_CODE, lpBuffer, &cbBuffer, NULL);
    STEP_IF("HttpQueryInfo(HTTP_QUERY_STATUS_CODE)", bResult == FALSE, LastInternetErrorResult());
    const int nStatus = _wtoi((LPWSTR)lpBuffer);
    status.dwCode = nStatus > 0 ? static_cast<DWORD>(nStatus) : 0;
    LogValue(trace.Name(), "Status", (LPWSTR)lpBuffer);
    if (nStatus >= 300 && nStatus < 400) {
        QueryRedirectTarget(request.get(), status.location);
        LogValue(trace.Name(), "Redirect refused", status.location.c_str());
    }
    STEP_IF("object not found", _wtoi((LPWSTR)lpBuffer) != 200, E_FAIL);

    ULONGLONG ullAnnounced = 0;
    const bool bAnnounced = QueryContentLength(request.get(), &ullAnnounced);
    STEP_IF("Check Content-Length", bAnnounced && ullMaxBytes != 0 && ullAnnounced > ullMaxBytes,
            VARDEN_E_FILE_TOO_LARGE);

    // The body goes into a new file beside the target, which takes the
    // target's name only when the whole body is there: a failed or cut
    // download leaves an existing file as it was.
    std::wstring stagedPath;
    STEP_HR("MakeUniqueSiblingPath", MakeUniqueSiblingPath(lpwLocalPath, STAGED_FILE_SUFFIX, stagedPath));
    TemporaryFile staged(stagedPath);
    UniqueFile file(CreateFileW(staged.Path(), GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, NULL));
    STEP_IF("CreateFile", !file, LastErrorResult());
    ULONGLONG ullWritten = 0;
    STEP_HR("CopyResponseBody", CopyResponseBody(request.get(), file.get(), ullMaxBytes,
                                                 bAnnounced ? ullAnnounced : 0, pfnProgress, pvContext,
                                                 &ullWritten));
    STEP_IF("Check received length", bAnnounced && ullWritten != ullAnnounced, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
    STEP_BOOL("SetEndOfFile", SetEndOfFile(file.get()));
    STEP_BOOL("FlushFileBuffers", FlushFileBuffers(file.get()));
    file.reset();
    STEP_HR("CommitStagedFile", CommitStagedFile(staged.Path(), lpwLocalPath));
    staged.Keep();
    return S_OK;
}

}  // namespace

HRESULT DownloadUrlToFile(LPCWSTR lpwUrl, LPCWSTR lpwLocalPath, DWORD dwConnectTimeout, ULONGLONG ullMaxBytes,
                          PFN_DOWNLOAD_PROGRESS pfnProgress, void* pvContext)
{
    ClearNetworkFailure();
    ResponseStatus status;
    const HRESULT hr =
        FetchUrlToFile(lpwUrl, lpwLocalPath, dwConnectTimeout, ullMaxBytes, pfnProgress, pvContext, status);
    if (FAILED(hr)) {
        RecordNetworkFailure(lpwUrl, hr, status.dwCode, status.location.c_str());
    }
    return hr;
}

HRESULT DownloadFile(LPCWSTR lpwDownloadUrl, LPCWSTR lpwRecordFile, DWORD dwConnectTimeout)
{
    TraceHelper trace("DownloadFile");
    STEP_IF("Check parameter(lpwDownloadUrl)", lpwDownloadUrl == NULL || lpwDownloadUrl[0] == L'\0', E_INVALIDARG);
    STEP_IF("Check parameter(lpwRecordFile)", lpwRecordFile == NULL || lpwRecordFile[0] == L'\0', E_INVALIDARG);
    STEP_HR("DownloadUrlToFile", DownloadUrlToFile(lpwDownloadUrl, lpwRecordFile, dwConnectTimeout, 0, NULL, NULL));
    return S_OK;
}
