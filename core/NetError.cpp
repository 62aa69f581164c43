/*
 * Keeps, for each thread, the last failed request's code, HTTP status, URL and redirect target,
 * and turns result codes into help-desk text. Transports call ClearNetworkFailure when a request
 * starts and RecordNetworkFailure when it fails. DescribeNetworkError later reads that record
 * through GetLastNetworkFailure and uses it only when its code matches the one being described;
 * otherwise it works from the code alone through kReasons. Codes marked generic, and the two
 * status-failure codes, are described only when such a matching record exists.
 */
#include "NetError.h"

#include "NetUrl.h"
#include "platform/Result.h"

#include <wininet.h>
#include <cwchar>

namespace {

// The record lives in plain thread storage: no constructor, no destructor.
thread_local NetworkFailure t_failure;
// Kept apart from t_failure so that clearing is a single store. The old texts stay in place, but
// GetLastNetworkFailure ignores them until a new record sets this flag again.
thread_local bool t_bRecorded = false;

// Copies at most 1023 characters and always terminates, so a 2000-character URL keeps only its
// first 1023. A null text leaves the field empty.
void CopyCut(wchar_t (&field)[NETWORK_FAILURE_URL_CHARS], LPCWSTR lpwText)
{
    field[0] = L'\0';
    if (lpwText != NULL) {
        wcsncpy(field, lpwText, NETWORK_FAILURE_URL_CHARS - 1);
        field[NETWORK_FAILURE_URL_CHARS - 1] = L'\0';
    }
}

// The socket layer's codes (winsock2.h), named here without its header.
constexpr DWORD kSocketConnectionReset = 10054;    // WSAECONNRESET
constexpr DWORD kSocketTimedOut = 10060;           // WSAETIMEDOUT
constexpr DWORD kSocketConnectionRefused = 10061;  // WSAECONNREFUSED
constexpr DWORD kSocketHostNotFound = 11001;       // WSAHOST_NOT_FOUND
constexpr DWORD kSocketNoData = 11004;             // WSANO_DATA

// Puts a Win32 or WinINet code into the HRESULT form the transports return, so table rows compare
// directly with their results.
constexpr HRESULT Internet(DWORD dwError)
{
    return HResultFromWin32Error(dwError);
}

// One row of kReasons: a result code and its text. Several codes share one text, and lookups take
// the first row whose code matches.
struct Reason {
    HRESULT hr;
    const wchar_t* text;
    // The code also means other things (a full disk, bad data, a cancel):
    // it is told as a network failure only when a request recorded it.
    bool bGeneric = false;
};

// One table for every front end. The socket layer's codes stand beside
// WinINet's, because a failing WinINet call can leave either behind.
const Reason kReasons[] = {
    {Internet(ERROR_INTERNET_NAME_NOT_RESOLVED), L"cannot resolve the server's name"},
    {Internet(kSocketHostNotFound), L"cannot resolve the server's name"},
    {Internet(kSocketNoData), L"cannot resolve the server's name"},
    {Internet(ERROR_INTERNET_CANNOT_CONNECT), L"connection refused (nothing listens on that host and port)"},
    {Internet(kSocketConnectionRefused), L"connection refused (nothing listens on that host and port)"},
    {Internet(ERROR_INTERNET_TIMEOUT), L"timed out (the server did not answer in time)"},
    {Internet(kSocketTimedOut), L"timed out (the server did not answer in time)"},
    {Internet(ERROR_INTERNET_CONNECTION_ABORTED), L"the connection ended before the whole reply arrived"},
    {Internet(ERROR_INTERNET_CONNECTION_RESET), L"the server closed the connection"},
    {Internet(kSocketConnectionReset), L"the server closed the connection"},
    {Internet(ERROR_HANDLE_EOF), L"the connection ended before the announced length", true},
    {Internet(ERROR_INTERNET_INVALID_CA), L"the server's certificate is not trusted (it does not chain to a trusted root)"},
    {Internet(ERROR_INTERNET_SEC_CERT_CN_INVALID), L"the server's certificate is for another name"},
    {Internet(ERROR_INTERNET_SEC_CERT_DATE_INVALID), L"the server's certificate has expired or is not yet valid"},
    {Internet(ERROR_INTERNET_SEC_CERT_REVOKED), L"the server's certificate is revoked"},
    {Internet(ERROR_INTERNET_SEC_INVALID_CERT), L"the server's certificate is invalid"},
    {Internet(ERROR_INTERNET_SEC_CERT_ERRORS), L"the server's certificate is invalid"},
    {Internet(ERROR_INTERNET_SECURITY_CHANNEL_ERROR), L"the secure connection failed (TLS handshake)"},
    {Internet(12175), L"the secure connection failed (TLS handshake)"},
    {Internet(ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR), L"redirect refused (from https to plain http)"},
    {Internet(ERROR_HTTP_REDIRECT_FAILED), L"redirect refused"},
    {Internet(ERROR_HTTP_INVALID_SERVER_RESPONSE), L"the server's reply is not valid HTTP"},
    {Internet(ERROR_INTERNET_INVALID_URL), L"not a valid URL"},
    {NETWORK_E_NOT_HTTPS, L"refused: not an https URL (files are only fetched from https servers)"},
    {static_cast<HRESULT>(0x800700DF), L"the body is longer than the declared size", true},
    {static_cast<HRESULT>(0x8007000E),
     L"the reply is too large (Content-Length above 1048576 bytes, or more than 10240 bytes without one)", true},
    {static_cast<HRESULT>(0x8007000D), L"the reply's Content-Length is not a number", true},
    {static_cast<HRESULT>(0x800704C7), L"cancelled", true},
};

// The codes that mean "a status other than 200": the downloads' and the
// service transport's.
bool IsStatusFailure(HRESULT hr)
{
    // E_FAIL and ERROR_OBJECT_NOT_FOUND are also returned for failures outside the network, so
    // they never count as network-only.
    return hr == E_FAIL || hr == HRESULT_FROM_WIN32(ERROR_OBJECT_NOT_FOUND);
}

// Whether the code can only come from a request.
bool IsNetworkOnlyCode(HRESULT hr)
{
    if (IsStatusFailure(hr)) {
        return false;
    }
    // A code missing from kReasons is not network-only, so DescribeNetworkError leaves unknown
    // codes to the caller's own text.
    for (const Reason& reason : kReasons) {
        if (reason.hr == hr) {
            return !reason.bGeneric;
        }
    }
    return false;
}

}  // namespace

void ClearNetworkFailure() noexcept
{
    // Only the flag is reset; the stored texts remain but cannot be reached until the next
    // RecordNetworkFailure.
    t_bRecorded = false;
}

void RecordNetworkFailure(LPCWSTR lpwUrl, HRESULT hr, DWORD dwHttpStatus, LPCWSTR lpwLocation) noexcept
{
    t_failure.hr = hr;
    t_failure.dwHttpStatus = dwHttpStatus;
    CopyCut(t_failure.wszUrl, lpwUrl);
    CopyCut(t_failure.wszLocation, lpwLocation);
    // Set last, after every field is written. Only fixed arrays in thread storage are touched,
    // which keeps the function noexcept.
    t_bRecorded = true;
}

bool GetLastNetworkFailure(NetworkFailure* pFailure) noexcept
{
    // A null output pointer is treated the same as having no record.
    if (!t_bRecorded || pFailure == NULL) {
        return false;
    }
    *pFailure = t_failure;
    return true;
}

std::wstring DescribeNetworkReason(HRESULT hr, DWORD dwHttpStatus, LPCWSTR lpwLocation)
{
    if (IsStatusFailure(hr) && dwHttpStatus != 0) {
        std::wstring text = L"HTTP status " + std::to_wstring(dwHttpStatus);
        if (dwHttpStatus >= 300 && dwHttpStatus < 400) {
            text += L": redirect refused";
            if (lpwLocation != NULL && lpwLocation[0] != L'\0') {
                text += L" (to ";
                text += lpwLocation;
                text += L")";
            }
        }
        return text;
    }
    if (hr == E_FAIL) {
        return L"the server did not answer 200 OK";
    }
    if (hr == HRESULT_FROM_WIN32(ERROR_OBJECT_NOT_FOUND)) {
        return L"the server answered with a status other than 200";
    }
    // Reached for every code except the two status failures; a code not in the table yields an
    // empty text.
    for (const Reason& reason : kReasons) {
        if (reason.hr == hr) {
            return reason.text;
        }
    }
    return std::wstring();
}

std::wstring DescribeNetworkError(LPCWSTR lpwUrl, HRESULT hr)
{
    NetworkFailure failure;
    // The record is used only when it holds the same code and a URL, so an earlier record on this
    // thread for another failure does not lend its URL to this one.
    const bool bRecorded = GetLastNetworkFailure(&failure) && failure.hr == hr && failure.wszUrl[0] != L'\0';
    // Without such a record, generic and status codes yield nothing, because they may have a cause
    // outside the network; the caller then uses its own text.
    if (!bRecorded && !IsNetworkOnlyCode(hr)) {
        return std::wstring();
    }
    const std::wstring reason = bRecorded ? DescribeNetworkReason(hr, failure.dwHttpStatus, failure.wszLocation)
                                          : DescribeNetworkReason(hr);
    if (reason.empty()) {
        return std::wstring();
    }
    // The recorded URL wins over lpwUrl, so the failing file of an update is named rather than the
    // server the command was given.
    const std::wstring url = bRecorded ? failure.wszUrl : lpwUrl != NULL ? lpwUrl : L"";
    if (url.empty()) {
        return reason;
    }
    std::wstring text = url;
    std::wstring host, path;
    DWORD dwPort = 0, dwSecure = 0;
    if (SUCCEEDED(ParseNetWorkURL(url.c_str(), host, path, &dwPort, &dwSecure)) && !host.empty()) {
        text += L" (" + host + L":" + std::to_wstring(dwPort) + L")";
    }
    return text + L": " + reason;
}
