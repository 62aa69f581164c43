// The certificate service's transport: one HTTP(S) POST per message, the
// request hex-encoded behind "AssistantMessage=", the reply read back whole.
//
// The peer is always verified: a secure request waives nothing but an
// unavailable revocation check, so an untrusted, expired or wrong-name server
// certificate fails the request with WinINet's own error as the result code.
// No redirect is followed (a 3xx is a status other than 200), and every
// request has the send and receive time-out of GetNetworkTimeout (NetUrl.h),
// so a server that stops answering fails it with 0x80072EE2. A failed
// exchange records its URL and status for DescribeNetworkError (NetError.h).
#pragma once

#include <windows.h>
#include <wininet.h>

#include <string>

class TraceHelper;

// Replies without a Content-Length are read up to this many bytes; one more
// fails with 0x8007000E.
constexpr DWORD SSL_UNSIZED_REPLY_LIMIT = 10240;
// A Content-Length above this is refused with 0x8007000E before anything is
// allocated.
constexpr DWORD SSL_MAX_REPLY_LENGTH = 1024 * 1024;
// Bytes asked of InternetReadFile at a time.
constexpr DWORD SSL_READ_CHUNK = 4096;
// Leaves the library's connect time-out as it is.
constexpr DWORD SSL_DEFAULT_TIMEOUT = 0xFFFFFFFF;

// Owns the three WinINet handles of one exchange. Use one object for one
// exchange at a time, in the order ConnectbyForm, SendHttpsRequestbyForm,
// GetRequestResultbyForm, Disconnect; the destructor closes whatever is left.
// Every string is narrow, zero-terminated UTF-8.
class CSSLConnection {
public:
    CSSLConnection() = default;
    ~CSSLConnection();
    CSSLConnection(const CSSLConnection&) = delete;
    CSSLConnection& operator=(const CSSLConnection&) = delete;

    // Opens root, connection and request handles for szVerb on
    // szServer:dwPort/szObjectPage, HTTPS when dwSecure is 1. A null string
    // gives 0x80070057, a port above 65535 too. dwTimeout (ms) is the connect
    // time-out, SSL_DEFAULT_TIMEOUT to keep the default. Handles left from an
    // earlier exchange are closed first; on failure none stay open.
    HRESULT ConnectbyForm(LPCSTR szVerb, LPCSTR szServer, LPCSTR szObjectPage, DWORD dwPort, DWORD dwSecure,
                          DWORD dwTimeout);

    // Sends the form body (dwContextLength bytes of szContext) with optional
    // extra headers and checks the status: anything but 200 fails with
    // 0x800710D8 before the body is read. A refused server certificate or
    // an unreachable server fails with WinINet's error (0x80072F0D, 0x80072F06,
    // 0x80072EFD, ...). Null body: 0x80070057; called before ConnectbyForm:
    // 0x80070006.
    HRESULT SendHttpsRequestbyForm(LPCSTR szHeaders, DWORD dwHeadersLength, LPCSTR szContext, DWORD dwContextLength,
                                   DWORD dwTimeout);

    // Reads the reply body into a new zero-terminated buffer that the caller
    // frees with FreeBuffer; *pdwLength is its length without the terminator.
    // With a Content-Length: above SSL_MAX_REPLY_LENGTH (or not a plain
    // decimal number) the reply is refused before any allocation; reading
    // stops at the announced length (bytes behind it are never read), and a
    // body that ends short of it fails with 0x80072EFE. Without one: more than
    // SSL_UNSIZED_REPLY_LIMIT bytes fail with 0x8007000E. On failure
    // *ppbBuffer is null and *pdwLength 0.
    HRESULT GetRequestResultbyForm(LPBYTE* ppbBuffer, DWORD* pdwLength);

    // The HTTP status of the last reply that SendHttpsRequestbyForm received
    // (also when it was not 200); 0 when none arrived.
    DWORD StatusCode() const { return m_dwStatus; }
    // The Location of that reply when it was a (refused) redirect, else empty.
    const std::wstring& RedirectTarget() const { return m_location; }

    // Close the handles that are open (request, connection, root) and null them.
    HRESULT Disconnect();
    void ClearHttpHandles();

private:
    HRESULT OpenHandles(const TraceHelper& trace, LPCSTR szVerb, LPCSTR szServer, LPCSTR szObjectPage, DWORD dwPort,
                        DWORD dwTimeout);

    HINTERNET m_hSession = NULL;  // root, from InternetOpenA
    HINTERNET m_hConnect = NULL;  // connection, from InternetConnectA
    HINTERNET m_hRequest = NULL;  // request, from HttpOpenRequestA
    DWORD m_dwSecure = 0;         // 1 when the request was opened for HTTPS
    DWORD m_dwStatus = 0;         // the last reply's HTTP status, 0 before one arrived
    std::wstring m_location;      // the last reply's Location, for a 3xx
};

// The value of a Content-Length header: one or more decimal digits, nothing
// else (0x8007000D otherwise), at most SSL_MAX_REPLY_LENGTH (0x8007000E
// otherwise, however long the number: it never wraps).
HRESULT ParseReplyContentLength(LPCSTR szLength, DWORD* pdwLength);

// One exchange with the certificate service: POSTs
// "AssistantMessage=<hex of the request's UTF-8 bytes>" to pwchServerURL and
// hands out the reply as it came, zero-terminated, in a buffer that the caller
// frees with FreeBuffer (null on failure). Null arguments give 0x80070057;
// every other failure is the failed step's code. Only sizes are traced, never
// the request or the reply.
HRESULT HttpsCommuicatePOST(LPCWSTR pwchServerURL, const char* pchRequestXMLDataUTF8, char** ppchXMLDataResponseUTF8);
