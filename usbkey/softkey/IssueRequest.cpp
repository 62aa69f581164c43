/*
 * Sends a certificate request to an HTTP or HTTPS URL with WinINet and returns the reply body as
 * the certificate when the status is 200. RequestCertificate cracks the URL, then opens the
 * session, connection and request handles in that order. Each handle is owned by an
 * InternetHandle, so they close in reverse order on every return. Step failures go through Failed,
 * which turns the last Win32 error into the message and the result. A non-200 reply is reported
 * with its status and the first line of its body from ReplyText.
 */
#include "usbkey/softkey/IssueRequest.h"

#include <wininet.h>

namespace softkey {
namespace {

// Upper bound on the reply body; reading stops with an error as soon as the next chunk would pass
// it.
constexpr DWORD kMaxReply = 256 * 1024;
// One value is used for the connect, send and receive timeouts.
constexpr DWORD kTimeoutMs = 30000;

// Owns one WinINet handle and closes it on destruction; copying is deleted so each handle is
// closed once.
class InternetHandle {
public:
    explicit InternetHandle(HINTERNET h) : m_h(h) {}
    ~InternetHandle()
    {
        if (m_h) {
            InternetCloseHandle(m_h);
        }
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    HINTERNET get() const { return m_h; }
    explicit operator bool() const { return m_h != NULL; }

private:
    HINTERNET m_h;
};

HRESULT Failed(const std::wstring& url, const wchar_t* step, std::wstring* error)
{
    // Read before any other call can change the thread's last error; a code of 0 falls back to
    // ERROR_INTERNET_INTERNAL_ERROR so the result is never a success code.
    const DWORD code = GetLastError();
    wchar_t text[32] = {};
    _snwprintf(text, 31, L"%lu", code);
    *error = url + L": " + step + L" failed (error " + text + L")";
    return HRESULT_FROM_WIN32(code != 0 ? code : ERROR_INTERNET_INTERNAL_ERROR);
}

// The bank's error text: printable ASCII of the first line, at most 200 characters.
std::wstring ReplyText(const std::vector<BYTE>& body)
{
    std::wstring text;
    for (BYTE b : body) {
        // Stops at the first CR or LF or after 200 characters; bytes outside printable ASCII,
        // including each byte of a multibyte UTF-8 character, become '?'.
        if (b == '\r' || b == '\n' || text.size() >= 200) {
            break;
        }
        text.push_back(b >= 0x20 && b < 0x7F ? static_cast<wchar_t>(b) : L'?');
    }
    return text;
}

}  // namespace

HRESULT RequestCertificate(const std::wstring& url, const std::vector<BYTE>& request,
                           std::vector<BYTE>* certificate, std::wstring* error)
{
    certificate->clear();
    wchar_t host[256] = {};
    wchar_t path[2048] = {};
    URL_COMPONENTSW parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = host;
    parts.dwHostNameLength = ARRAYSIZE(host);
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = ARRAYSIZE(path);
    // The URL must crack into the fixed buffers, use http or https and name a host; nPort comes
    // from the URL or the scheme's default.
    if (!InternetCrackUrlW(url.c_str(), 0, 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) || host[0] == L'\0') {
        *error = url + L": not an http or https URL";
        return E_INVALIDARG;
    }
    InternetHandle session(InternetOpenW(L"softkey", INTERNET_OPEN_TYPE_DIRECT, NULL, NULL, 0));
    if (!session) {
        return Failed(url, L"InternetOpen", error);
    }
    DWORD timeout = kTimeoutMs;
    InternetSetOptionW(session.get(), INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof(timeout));
    InternetSetOptionW(session.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof(timeout));
    InternetSetOptionW(session.get(), INTERNET_OPTION_SEND_TIMEOUT, &timeout, sizeof(timeout));
    InternetHandle connection(
        InternetConnectW(session.get(), host, parts.nPort, NULL, NULL, INTERNET_SERVICE_HTTP, 0, 0));
    if (!connection) {
        return Failed(url, L"InternetConnect", error);
    }
    // Redirects are not followed, so a 3xx answer ends as a non-200 failure.
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_COOKIES |
                  INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_AUTO_REDIRECT;
    if (parts.nScheme == INTERNET_SCHEME_HTTPS) {
        flags |= INTERNET_FLAG_SECURE;  // certificate errors are never waived
    }
    InternetHandle http(HttpOpenRequestW(connection.get(), L"POST", path, NULL, NULL, NULL, flags, 0));
    if (!http) {
        return Failed(url, L"HttpOpenRequest", error);
    }
    const wchar_t headers[] = L"Content-Type: application/pkcs10\r\n";
    // A header length of -1 tells WinINet the header string is zero-terminated.
    if (!HttpSendRequestW(http.get(), headers, static_cast<DWORD>(-1), const_cast<BYTE*>(request.data()),
                          static_cast<DWORD>(request.size()))) {
        return Failed(url, L"HttpSendRequest", error);
    }
    DWORD status = 0;
    DWORD cbStatus = sizeof(status);
    if (!HttpQueryInfoW(http.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &cbStatus, NULL)) {
        return Failed(url, L"HttpQueryInfo", error);
    }
    std::vector<BYTE> body;
    // The body is read even for a non-200 status so its first line can go into the error. Example:
    // 31 full chunks are 253,952 bytes; a 32nd full chunk reaches exactly 262,144 and is accepted,
    // and any byte beyond fails.
    for (;;) {
        BYTE chunk[8192];
        DWORD cbRead = 0;
        if (!InternetReadFile(http.get(), chunk, sizeof(chunk), &cbRead)) {
            return Failed(url, L"InternetReadFile", error);
        }
        if (cbRead == 0) {
            break;
        }
        if (body.size() + cbRead > kMaxReply) {
            *error = url + L": the answer is larger than 256 KiB";
            return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        }
        body.insert(body.end(), chunk, chunk + cbRead);
    }
    if (status != 200) {
        wchar_t code[16] = {};
        _snwprintf(code, 15, L"%lu", status);
        *error = url + L": the bank answered " + code + L": " + ReplyText(body);
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    *certificate = std::move(body);
    return S_OK;
}

}  // namespace softkey
