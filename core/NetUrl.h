// URL splitting and the result code of a failed WinINet call, shared by the
// service transport and the file downloads.
#pragma once

#include <windows.h>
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
