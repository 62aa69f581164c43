// URL splitting, the secure-server rule, the time-outs and the result code
// of a failed WinINet call, shared by the service transport and the file
// downloads.
#pragma once

#include <windows.h>
#include <wininet.h>
#include <string>

// Splits a URL into host, path (from the first '/' after the authority, query
// kept, or empty), port and secure flag. "https://" (any case) gives secure 1
// and port 443 by default, "http://" secure 0 and port 80; without a scheme
// the whole text is host and path, secure 0. "host:port" takes the leading
// digits of the port (none gives 0). Null or empty: 0x80070057. An authority
// longer than 1023 characters is refused with 0x80070057 too.
HRESULT ParseNetWorkURL(LPCWSTR lpwUrl, std::wstring& host, std::wstring& path, DWORD* pdwPort, DWORD* pdwSecure);

// The code for a failed WinINet call, taken right after it: the socket
// layer's last error when it is non-zero, else the thread's last error; never
// success.
HRESULT LastInternetErrorResult();

// A server URL that is not https (or has no host): files and the service are
// only ever fetched from verified https servers.
constexpr HRESULT NETWORK_E_NOT_HTTPS = static_cast<HRESULT>(0x80072EE6);  // ERROR_INTERNET_UNRECOGNIZED_SCHEME

// Whether lpwUrl may be used as a download or service server: "https://" (any
// case), a host of letters, digits, '-', '.' (or a bracketed address), an
// optional port of 1 to 65535, then nothing or a path starting with '/'.
// 0, or NETWORK_E_NOT_HTTPS for a null, empty, plain-http, other-scheme or
// malformed URL. The refusal is traced with the URL.
HRESULT CheckHttpsServerUrl(LPCWSTR lpwUrl);

// The send and receive time-out of every request (downloads and the service),
// so that a server that accepts and never answers ends the request with
// 0x80072EE2 instead of holding it forever.
constexpr DWORD NETWORK_DEFAULT_TIMEOUT_MS = 60000;
// Sets it for the process (0: the default). Call before other threads start.
void SetNetworkTimeout(DWORD dwMilliseconds);
DWORD GetNetworkTimeout();

// HttpSendRequestA(hRequest, szHeaders, cchHeaders, body, cbBody) with a
// deadline of dwDeadlineMs. Some WinINet implementations apply no time-out to
// the TLS handshake, so a server that accepts and never answers would hold
// the call forever: the call runs on a thread of its own, and when the
// deadline passes first the caller gets 0x80072EE2 while the thread is left
// to end whenever the call returns (closing the request handle, which the
// caller does next, ends it where the system allows). The headers and the
// body are copied for the thread. Returns 0 or the failed call's code
// (LastInternetErrorResult of that thread).
HRESULT SendHttpRequestWithin(HINTERNET hRequest, LPCSTR szHeaders, DWORD cchHeaders, const void* pvBody,
                              DWORD cbBody, DWORD dwDeadlineMs);

// Some WinINet implementations report a receive time-out as an aborted or
// reset connection. A server that closes early does so at once; a call that
// failed so after waiting the whole network time-out (ullElapsedMs) timed
// out: 0x80072EE2 then, hr otherwise.
HRESULT TimeOutOrFailure(HRESULT hr, ULONGLONG ullElapsedMs);

// The deadline for sending a request and receiving its answer's head: the
// connect time-out (0xFFFFFFFF: the network time-out) plus the network
// time-out.
DWORD NetworkDeadline(DWORD dwConnectTimeout);
