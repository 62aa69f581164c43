/*
 * Posts one XML message to the service over WinINet and hands back the reply. ExchangeMessage
 * splits the URL and sends the request's UTF-8 bytes as hex digits in the AssistantMessage form
 * field. It uses a CSSLConnection strictly in order: ConnectbyForm opens the session, connection
 * and request handles; SendHttpsRequestbyForm sets the security flags, headers and time-outs,
 * sends, and accepts only status 200; GetRequestResultbyForm reads a body bounded by
 * Content-Length or by a fixed limit. Handles are closed on any failed connect and by the
 * destructor. HttpsCommuicatePOST records each failed exchange with its HTTP status and any
 * refused redirect target.
 */
#include "SSL.h"

#include "core/Misc.h"
#include "core/NetError.h"
#include "core/NetUrl.h"
#include "platform/Memory.h"
#include "platform/Step.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Replies carry session ids and, in later messages, personal data: they are
// never written to the URL cache on disk. No redirect is ever followed.
constexpr DWORD kPlainRequestFlags = INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_AUTO_REDIRECT;
// https requests add INTERNET_FLAG_SECURE on top of the no-cache, no-redirect flags.
constexpr DWORD kSecureRequestFlags = INTERNET_FLAG_SECURE | kPlainRequestFlags;

// Of the problems a request can be told to overlook (SECURITY_SET_MASK), only
// an unavailable revocation check is: any other that the handle carried is
// cleared before the flags are written back.
constexpr DWORD kOnlyWaiver = SECURITY_FLAG_IGNORE_REVOCATION;
// The weak-signature waiver lies outside SECURITY_SET_MASK, so it is listed here to be cleared as
// well.
constexpr DWORD kSettableWaivers = SECURITY_SET_MASK | SECURITY_FLAG_IGNORE_WEAK_SIGNATURE;

// A time-out in milliseconds, passed as the send step's dwTimeout.
constexpr DWORD kServiceRequestTimeout = 8000;

const char kFormContentType[] = "Content-Type: application/x-www-form-urlencoded";
// sizeof counts the terminator, so the reserve in ExchangeMessage has one byte to spare.
const char kMessageField[] = "AssistantMessage=";

// LogValue takes wide text, so the count is formatted as a wstring.
void LogByteCount(const char* lpFunction, const char* lpName, size_t cbCount)
{
    LogValue(lpFunction, lpName, std::to_wstring(cbCount).c_str());
}

}  // namespace

// Closing here means an early return after a failed step leaves no open handle.
CSSLConnection::~CSSLConnection()
{
    ClearHttpHandles();
}

// The request is closed before the connection and the connection before the session, children
// before their parent. Each handle is nulled, so a second call does nothing.
void CSSLConnection::ClearHttpHandles()
{
    if (m_hRequest != NULL) {
        InternetCloseHandle(m_hRequest);
        m_hRequest = NULL;
    }
    if (m_hConnect != NULL) {
        InternetCloseHandle(m_hConnect);
        m_hConnect = NULL;
    }
    if (m_hSession != NULL) {
        InternetCloseHandle(m_hSession);
        m_hSession = NULL;
    }
}

HRESULT CSSLConnection::Disconnect()
{
    ClearHttpHandles();
    return S_OK;
}

HRESULT CSSLConnection::ConnectbyForm(LPCSTR szVerb, LPCSTR szServer, LPCSTR szObjectPage, DWORD dwPort,
                                      DWORD dwSecure, DWORD dwTimeout)
{
    TraceHelper trace("CSSLConnection::ConnectbyForm");
    STEP_IF("Check parameter", szVerb == NULL || szServer == NULL || szObjectPage == NULL, E_INVALIDARG);
    // The port is cast to the 16-bit INTERNET_PORT below, so a larger value is rejected before the
    // cast.
    STEP_IF("Check parameter", dwPort > 0xFFFF, E_INVALIDARG);

    // Handles from an earlier connect are closed first, so one object can be connected again.
    ClearHttpHandles();
    // Any nonzero flag is stored as 1, because later code compares m_dwSecure against 1.
    m_dwSecure = dwSecure != 0 ? 1 : 0;
    const HRESULT hr = OpenHandles(trace, szVerb, szServer, szObjectPage, dwPort, dwTimeout);
    if (FAILED(hr)) {
        ClearHttpHandles();
    }
    return hr;
}

// The steps of ConnectbyForm that acquire handles; the caller closes them all
// when one fails.
HRESULT CSSLConnection::OpenHandles(const TraceHelper& trace, LPCSTR szVerb, LPCSTR szServer,
                                    LPCSTR szObjectPage, DWORD dwPort, DWORD dwTimeout)
{
    // An empty agent name is used, with the system's preconfigured proxy settings.
    m_hSession = InternetOpenA("", INTERNET_OPEN_TYPE_PRECONFIG, NULL, NULL, 0);
    STEP_IF("InternetOpen", m_hSession == NULL, LastInternetErrorResult());

    m_hConnect = InternetConnectA(m_hSession, szServer, static_cast<INTERNET_PORT>(dwPort), NULL, NULL,
                                  INTERNET_SERVICE_HTTP, 0, 1);
    STEP_IF("InternetConnect", m_hConnect == NULL, LastInternetErrorResult());

    // The connect time-out is changed only on request. A failure to set it is logged and does not
    // stop the connect.
    if (dwTimeout != SSL_DEFAULT_TIMEOUT) {
        if (!InternetSetOptionA(m_hConnect, INTERNET_OPTION_CONNECT_TIMEOUT, &dwTimeout, sizeof(dwTimeout))) {
            LOG_STEP_FAILURE("InternetSetOption", "INTERNET_OPTION_CONNECT_TIMEOUT", LastInternetErrorResult());
        }
    }

    // The accept-types array must end with NULL.
    LPCSTR rgszAcceptTypes[] = {"*/*", NULL};
    const DWORD dwFlags = m_dwSecure == 1 ? kSecureRequestFlags : kPlainRequestFlags;
    m_hRequest = HttpOpenRequestA(m_hConnect, szVerb, szObjectPage, NULL, NULL, rgszAcceptTypes, dwFlags, 1);
    STEP_IF("HttpOpenRequest", m_hRequest == NULL, LastInternetErrorResult());
    return S_OK;
}

HRESULT CSSLConnection::SendHttpsRequestbyForm(LPCSTR szHeaders, DWORD dwHeadersLength, LPCSTR szContext,
                                               DWORD dwContextLength, DWORD dwTimeout)
{
    TraceHelper trace("CSSLConnection::SendHttpsRequestbyForm");
    STEP_IF("Check parameter", szContext == NULL, E_INVALIDARG);
    STEP_IF("Check handle", m_hRequest == NULL, E_HANDLE);

    // Only https requests carry certificate checks. The handle's current flags are read so that
    // the ignore-problem bits can be rewritten without touching the rest.
    if (m_dwSecure == 1) {
        DWORD dwSecurityFlags = 0;
        DWORD cbSecurityFlags = sizeof(dwSecurityFlags);
        BOOL bResult = InternetQueryOptionA(m_hRequest, INTERNET_OPTION_SECURITY_FLAGS, &dwSecurityFlags,
                                            &cbSecurityFlags);
        STEP_IF("InternetQueryOption", bResult == FALSE, LastInternetErrorResult());
        dwSecurityFlags = (dwSecurityFlags & ~kSettableWaivers) | kOnlyWaiver;
        bResult = InternetSetOptionA(m_hRequest, INTERNET_OPTION_SECURITY_FLAGS, &dwSecurityFlags,
                                     sizeof(dwSecurityFlags));
        STEP_IF("InternetSetOption", bResult == FALSE, LastInternetErrorResult());
    }

    // A length of -1 makes WinINet read the header as a null-terminated string. REPLACE keeps a
    // single Content-Type line when the handle is sent again.
    BOOL bResult = HttpAddRequestHeadersA(m_hRequest, kFormContentType, static_cast<DWORD>(-1),
                                          HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
    STEP_IF("HttpAddRequestHeadersA", bResult == FALSE, LastInternetErrorResult());

    if (dwTimeout != SSL_DEFAULT_TIMEOUT) {
        if (!InternetSetOptionA(m_hRequest, INTERNET_OPTION_CONNECT_TIMEOUT, &dwTimeout, sizeof(dwTimeout))) {
            LOG_STEP_FAILURE("InternetSetOption", "INTERNET_OPTION_CONNECT_TIMEOUT", LastInternetErrorResult());
        }
    }

    // A server that accepts and never answers ends the exchange with a time-out.
    DWORD dwIoTimeout = GetNetworkTimeout();
    bResult = InternetSetOptionA(m_hRequest, INTERNET_OPTION_SEND_TIMEOUT, &dwIoTimeout, sizeof(dwIoTimeout));
    STEP_IF("InternetSetOption(INTERNET_OPTION_SEND_TIMEOUT)", bResult == FALSE, LastInternetErrorResult());
    bResult = InternetSetOptionA(m_hRequest, INTERNET_OPTION_RECEIVE_TIMEOUT, &dwIoTimeout, sizeof(dwIoTimeout));
    STEP_IF("InternetSetOption(INTERNET_OPTION_RECEIVE_TIMEOUT)", bResult == FALSE, LastInternetErrorResult());

    // Cleared before sending, so a failed send does not leave the previous exchange's status or
    // redirect target behind.
    m_dwStatus = 0;
    m_location.clear();
    LogByteCount(trace.Name(), "Body bytes", dwContextLength);
    // The send runs through SendHttpRequestWithin under the deadline that NetworkDeadline derives
    // from dwTimeout.
    STEP_HR("HttpSendRequest", SendHttpRequestWithin(m_hRequest, szHeaders, dwHeadersLength, szContext,
                                                     dwContextLength, NetworkDeadline(dwTimeout)));

    // The status is queried as text into 16 bytes; strnlen bounds the logged copy at 15
    // characters.
    char szStatusCode[16] = {};
    DWORD cbStatusCode = sizeof(szStatusCode);
    bResult = HttpQueryInfoA(m_hRequest, HTTP_QUERY_STATUS_CODE, szStatusCode, &cbStatusCode, NULL);
    STEP_IF("HttpQueryInfo", bResult == FALSE, LastInternetErrorResult());
    LogValue(trace.Name(), "Status", std::wstring(szStatusCode, szStatusCode + strnlen(szStatusCode, 15)).c_str());
    const int nStatus = atoi(szStatusCode);
    // A status that is not a positive number is stored as 0.
    m_dwStatus = nStatus > 0 ? static_cast<DWORD>(nStatus) : 0;
    // Redirects are never followed, because the flags include INTERNET_FLAG_NO_AUTO_REDIRECT. The
    // Location header is kept only so that the failure record can name the target.
    if (nStatus >= 300 && nStatus < 400) {
        WCHAR wszLocation[NETWORK_FAILURE_URL_CHARS] = {};
        // One WCHAR is held back so the zero-initialised buffer always stays terminated.
        DWORD cbLocation = sizeof(wszLocation) - sizeof(WCHAR);
        if (HttpQueryInfoW(m_hRequest, HTTP_QUERY_LOCATION, wszLocation, &cbLocation, NULL)) {
            m_location = wszLocation;
        }
        LogValue(trace.Name(), "Redirect refused", m_location.c_str());
    }
    // Every status other than 200 fails, 3xx included.
    STEP_IF("object not found", atoi(szStatusCode) != 200, HResultFromWin32Error(ERROR_OBJECT_NOT_FOUND));
    return S_OK;
}

// Accepts decimal digits only. An empty text, a sign or a space gives ERROR_INVALID_DATA. A value
// above SSL_MAX_REPLY_LENGTH gives E_OUTOFMEMORY, and *pdwLength then stays 0.
HRESULT ParseReplyContentLength(LPCSTR szLength, DWORD* pdwLength)
{
    TraceHelper trace("ParseReplyContentLength");
    STEP_IF("Check parameter", szLength == NULL || pdwLength == NULL, E_INVALIDARG);
    *pdwLength = 0;
    STEP_IF("Check digits", szLength[0] == '\0', HResultFromWin32Error(ERROR_INVALID_DATA));

    // The value stops growing once it is past the limit, so no length wraps.
    DWORD dwValue = 0;
    bool bTooLarge = false;
    // Scanning continues past a too-large value, so a later non-digit still reports invalid data
    // rather than the size.
    for (const char* p = szLength; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return LOG_STEP_FAILURE("Check digits", "not a decimal digit", HResultFromWin32Error(ERROR_INVALID_DATA));
        }
        if (!bTooLarge) {
            dwValue = dwValue * 10 + static_cast<DWORD>(*p - '0');
            bTooLarge = dwValue > SSL_MAX_REPLY_LENGTH;
        }
    }
    STEP_IF("Check content length", bTooLarge, E_OUTOFMEMORY);
    *pdwLength = dwValue;
    return S_OK;
}

// On success the caller owns *ppbBuffer, which comes from AllocateBuffer and is released from the
// UniqueBuffer. On any failure both outputs stay NULL and 0.
HRESULT CSSLConnection::GetRequestResultbyForm(LPBYTE* ppbBuffer, DWORD* pdwLength)
{
    TraceHelper trace("CSSLConnection::GetRequestResultbyForm");
    STEP_IF("Check parameter", ppbBuffer == NULL || pdwLength == NULL, E_INVALIDARG);
    *ppbBuffer = NULL;
    *pdwLength = 0;
    STEP_IF("Check handle", m_hRequest == NULL, E_HANDLE);

    char szContentLength[16] = {};
    DWORD cbContentLength = sizeof(szContentLength);
    const BOOL bSized = HttpQueryInfoA(m_hRequest, HTTP_QUERY_CONTENT_LENGTH, szContentLength, &cbContentLength, NULL);
    // The error is captured at once, before any other call can overwrite it.
    const DWORD dwQueryError = bSized ? ERROR_SUCCESS : GetLastError();
    // Sixteen characters or more cannot name a length we accept.
    STEP_IF("Check content length", dwQueryError == ERROR_INSUFFICIENT_BUFFER, E_OUTOFMEMORY);
    // A missing Content-Length is not an error: the reply is then read up to
    // SSL_UNSIZED_REPLY_LIMIT.
    STEP_IF("HttpQueryInfo", dwQueryError != ERROR_SUCCESS && dwQueryError != ERROR_HTTP_HEADER_NOT_FOUND,
            HResultFromWin32Error(dwQueryError));

    DWORD dwCapacity = SSL_UNSIZED_REPLY_LIMIT;
    if (bSized) {
        STEP_HR("Check content length", ParseReplyContentLength(szContentLength, &dwCapacity));
    }
    LogByteCount(trace.Name(), bSized ? "Content-Length" : "No Content-Length, limit", dwCapacity);

    UniqueBuffer<BYTE> lpReadBuffer(static_cast<BYTE*>(AllocateBuffer(static_cast<size_t>(dwCapacity) + 1)));
    STEP_IF("Allocate", !lpReadBuffer, E_OUTOFMEMORY);

    DWORD dwTotal = 0;
    for (;;) {
        // Bytes behind the announced length are never read: the reply ends there.
        if (bSized && dwTotal == dwCapacity) {
            break;
        }
        DWORD dwAvailable = 0;
        if (!InternetQueryDataAvailable(m_hRequest, &dwAvailable, 0, 0)) {
            return LOG_STEP_FAILURE("InternetQueryDataAvailable", "bResult == FALSE", LastInternetErrorResult());
        }
        if (dwAvailable == 0) {
            break;
        }
        // Without a length, a reply that would pass the limit fails rather than being cut short.
        // dwTotal never exceeds the limit, so the subtraction cannot wrap.
        if (!bSized && dwAvailable > SSL_UNSIZED_REPLY_LIMIT - dwTotal) {
            return LOG_STEP_FAILURE("Check reply size", "dwTotal + dwAvailable > 10240", E_OUTOFMEMORY);
        }
        // Each read is capped at SSL_READ_CHUNK and at the room left, so dwTotal never passes
        // dwCapacity.
        DWORD dwWanted = dwAvailable < SSL_READ_CHUNK ? dwAvailable : SSL_READ_CHUNK;
        if (dwWanted > dwCapacity - dwTotal) {
            dwWanted = dwCapacity - dwTotal;
        }
        DWORD dwRead = 0;
        if (!InternetReadFile(m_hRequest, lpReadBuffer.get() + dwTotal, dwWanted, &dwRead)) {
            return LOG_STEP_FAILURE("InternetReadFile", "bResult == FALSE", LastInternetErrorResult());
        }
        // A successful read of zero bytes marks the end of the body.
        if (dwRead == 0) {
            break;
        }
        dwTotal += dwRead;
    }
    LogByteCount(trace.Name(), "Bytes read", dwTotal);
    // Fewer bytes than announced counts as an aborted connection. For example, Content-Length 500
    // with 480 bytes read fails.
    STEP_IF("Check reply length", bSized && dwTotal < dwCapacity,
            HResultFromWin32Error(ERROR_INTERNET_CONNECTION_ABORTED));

    *ppbBuffer = lpReadBuffer.release();
    *pdwLength = dwTotal;
    return S_OK;
}

namespace {

// Performs one exchange. *pdwStatus and location receive the status and redirect target even when
// the send fails, so the caller can record them.
HRESULT ExchangeMessage(LPCWSTR pwchServerURL, const char* pchRequestXMLDataUTF8, char** ppchXMLDataResponseUTF8,
                        DWORD* pdwStatus, std::wstring& location)
{
    TraceHelper trace("HttpsCommuicatePOST");
    STEP_IF("Check parameter",
            pwchServerURL == NULL || pchRequestXMLDataUTF8 == NULL || ppchXMLDataResponseUTF8 == NULL, E_INVALIDARG);
    *ppchXMLDataResponseUTF8 = NULL;

    std::wstring host, path;
    DWORD dwPort = 0, dwSecure = 0;
    // ParseNetWorkURL splits the URL into host, path, port and whether it is https; WinINet's ANSI
    // calls then need UTF-8 copies.
    STEP_HR("ParseNetWorkURL", ParseNetWorkURL(pwchServerURL, host, path, &dwPort, &dwSecure));
    std::string szHost, szPath;
    STEP_HR("UTF16ToUTF8", UTF16ToUTF8(host.data(), host.size(), szHost));
    STEP_HR("UTF16ToUTF8", UTF16ToUTF8(path.data(), path.size(), szPath));

    // The message travels as hex digits of its UTF-8 bytes; it needs no further
    // form encoding.
    const size_t cbRequest = strlen(pchRequestXMLDataUTF8);
    LogByteCount(trace.Name(), "Request bytes", cbRequest);
    std::wstring hex;
    STEP_HR("ConvertHexDataToString",
            ConvertHexDataToString(reinterpret_cast<const BYTE*>(pchRequestXMLDataUTF8), cbRequest, hex));
    // Keeps the body length within a DWORD for the cast in the send call.
    STEP_IF("AppendContenttoXMLFile", hex.size() > MAXDWORD - sizeof(kMessageField), E_OUTOFMEMORY);
    std::string body;
    body.reserve(sizeof(kMessageField) + hex.size());
    body += kMessageField;
    // The hex digits are ASCII, so narrowing each character loses nothing.
    for (const wchar_t ch : hex) {
        body += static_cast<char>(ch);
    }

    CSSLConnection connection;
    STEP_HR("SSLConnection Connect",
            connection.ConnectbyForm("POST", szHost.c_str(), szPath.c_str(), dwPort, dwSecure, SSL_DEFAULT_TIMEOUT));
    // The status and redirect target are taken before hrSend is checked, so a refused reply still
    // reports them.
    const HRESULT hrSend = connection.SendHttpsRequestbyForm(NULL, 0, body.c_str(), static_cast<DWORD>(body.size()),
                                                             kServiceRequestTimeout);
    *pdwStatus = connection.StatusCode();
    location = connection.RedirectTarget();
    STEP_HR("SSLConnection SendHttpsRequestbyForm", hrSend);
    LPBYTE pbReply = NULL;
    DWORD cbReply = 0;
    // If reading fails, the connection's destructor closes the handles on return.
    STEP_HR("SSLConnection GetRequestResult", connection.GetRequestResultbyForm(&pbReply, &cbReply));
    UniqueBuffer<BYTE> reply(pbReply);
    connection.Disconnect();

    // The reply is copied into a separate cbReply + 1 byte array handed to the caller, and the
    // read buffer is freed when reply goes out of scope.
    char* pchReply = AllocateArray<char>(static_cast<size_t>(cbReply) + 1);
    STEP_IF("Allocate", pchReply == NULL, E_OUTOFMEMORY);
    memcpy(pchReply, reply.get(), cbReply);
    LogByteCount(trace.Name(), "Reply bytes", cbReply);
    *ppchXMLDataResponseUTF8 = pchReply;
    return S_OK;
}

}  // namespace

// The recorded failure is cleared first, so after the call it describes only this exchange, and
// only when it failed.
HRESULT HttpsCommuicatePOST(LPCWSTR pwchServerURL, const char* pchRequestXMLDataUTF8, char** ppchXMLDataResponseUTF8)
{
    ClearNetworkFailure();
    DWORD dwStatus = 0;
    std::wstring location;
    const HRESULT hr =
        ExchangeMessage(pwchServerURL, pchRequestXMLDataUTF8, ppchXMLDataResponseUTF8, &dwStatus, location);
    if (FAILED(hr)) {
        RecordNetworkFailure(pwchServerURL, hr, dwStatus, location.c_str());
    }
    return hr;
}
