// The floor under "vardenctl download": WinINet alone reading one URL into
// memory (nothing written, no progress), with the same request the program
// makes (GET, secure, certificates verified, revocation not required).
//
//   wininet_read_bench URL      prints "seconds S bytes N"
#include <windows.h>
#include <wininet.h>

#include <cstdio>
#include <vector>

// Times one download of URL and prints only its duration and size. The URL is split into host and
// path before the clock starts, so a malformed one exits with 2 untimed. The timed span runs from
// opening the session to closing the last handle, so connecting, the TLS handshake and the whole
// body all count. The body goes into one reused 1 MiB buffer and is thrown away.
int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        fwprintf(stderr, L"usage: wininet_read_bench URL\n");
        return 2;
    }
    URL_COMPONENTSW parts = {};
    // The lengths are in characters, and they make InternetCrackUrlW copy the host and path into
    // these buffers.
    wchar_t wszHost[256] = {}, wszPath[2048] = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = wszHost;
    parts.dwHostNameLength = 256;
    parts.lpszUrlPath = wszPath;
    parts.dwUrlPathLength = 2048;
    if (!InternetCrackUrlW(argv[1], 0, 0, &parts)) {
        fwprintf(stderr, L"not a URL\n");
        return 2;
    }
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    HINTERNET hSession = InternetOpenW(L"wininet_read_bench", INTERNET_OPEN_TYPE_PRECONFIG, NULL, NULL, 0);
    HINTERNET hConnect = InternetConnectW(hSession, wszHost, parts.nPort, NULL, NULL, INTERNET_SERVICE_HTTP, 0, 0);
    const DWORD dwFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_PRAGMA_NOCACHE |
                          (parts.nScheme == INTERNET_SCHEME_HTTPS ? INTERNET_FLAG_SECURE : 0);
    HINTERNET hRequest = HttpOpenRequestW(hConnect, L"GET", wszPath, L"HTTP/1.1", NULL, NULL, dwFlags, 0);
    DWORD dwSecurity = 0, cbSecurity = sizeof(dwSecurity);
    // The current security flags are read first and only the revocation bit is added, so the other
    // certificate checks stay on.
    if (parts.nScheme == INTERNET_SCHEME_HTTPS &&
        InternetQueryOptionW(hRequest, INTERNET_OPTION_SECURITY_FLAGS, &dwSecurity, &cbSecurity)) {
        dwSecurity |= SECURITY_FLAG_IGNORE_REVOCATION;
        InternetSetOptionW(hRequest, INTERNET_OPTION_SECURITY_FLAGS, &dwSecurity, sizeof(dwSecurity));
    }
    if (hRequest == NULL || !HttpSendRequestW(hRequest, NULL, 0, NULL, 0)) {
        fwprintf(stderr, L"request failed: %lu\n", GetLastError());
        return 1;
    }
    std::vector<BYTE> buffer(1024 * 1024);
    unsigned long long ullTotal = 0;
    DWORD cbRead = 0;
    // The loop ends when a read fails or returns zero bytes, which is the end of the body.
    while (InternetReadFile(hRequest, buffer.data(), static_cast<DWORD>(buffer.size()), &cbRead) && cbRead != 0) {
        ullTotal += cbRead;
    }
    InternetCloseHandle(hRequest);
    InternetCloseHandle(hConnect);
    InternetCloseHandle(hSession);
    QueryPerformanceCounter(&end);
    wprintf(L"seconds %.6f bytes %llu\n", static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart,
            ullTotal);
    return 0;
}
