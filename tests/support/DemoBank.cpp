/*
 * Lets a test switch the demo bank's faults over plain HTTP on localhost. SetDemoBankFaults
 * converts the text to UTF-8 and POSTs it, and ClearDemoBankFaults sends an empty DELETE. Both go
 * through SendControl, which opens its own session, connection and request on each call.
 * ScopedDemoBankFaults ties the two calls to a scope and reports a failed call as a non-fatal test
 * failure.
 */
#include "DemoBank.h"

#include "core/Misc.h"
#include "platform/Owners.h"
#include "platform/Result.h"

#include <gtest/gtest.h>

namespace {

// One plain-HTTP request to the control path; any 2xx status is success,
// another status gives 0x800710D8.
HRESULT SendControl(LPCWSTR lpwVerb, const std::string& body)
{
    // Each handle is held by UniqueInternet, so every early return below releases the handles
    // already opened.
    UniqueInternet session(InternetOpenW(L"varden-tests", INTERNET_OPEN_TYPE_DIRECT, NULL, NULL, 0));
    if (!session) {
        return LastErrorResult();
    }
    UniqueInternet connection(InternetConnectW(session.get(), L"localhost", INTERNET_DEFAULT_HTTP_PORT, NULL, NULL,
                                               INTERNET_SERVICE_HTTP, 0, 0));
    if (!connection) {
        return LastErrorResult();
    }
    UniqueInternet request(HttpOpenRequestW(connection.get(), lpwVerb, L"/__control/faults", NULL, NULL, NULL,
                                            INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_RELOAD, 0));
    if (!request) {
        return LastErrorResult();
    }
    static const wchar_t kHeaders[] = L"Content-Type: text/plain; charset=utf-8\r\n";
    // A header length of -1 tells WinINet that the header text ends at its null terminator.
    if (!HttpSendRequestW(request.get(), kHeaders, static_cast<DWORD>(-1), const_cast<char*>(body.data()),
                          static_cast<DWORD>(body.size()))) {
        return LastErrorResult();
    }
    DWORD dwStatus = 0;
    DWORD cbStatus = sizeof(dwStatus);
    if (!HttpQueryInfoW(request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &dwStatus, &cbStatus, NULL)) {
        return LastErrorResult();
    }
    // Drain the answer so the connection closes cleanly.
    char buffer[512];
    DWORD cbRead = 0;
    while (InternetReadFile(request.get(), buffer, sizeof(buffer), &cbRead) && cbRead != 0) {
    }
    return dwStatus >= 200 && dwStatus < 300 ? S_OK : HResultFromWin32Error(ERROR_OBJECT_NOT_FOUND);
}

}  // namespace

HRESULT SetDemoBankFaults(const std::wstring& text)
{
    std::string utf8;
    // A failed conversion is returned as it is, and no request is sent.
    const HRESULT hr = UTF16ToUTF8(text.data(), text.size(), utf8);
    return FAILED(hr) ? hr : SendControl(L"POST", utf8);
}

HRESULT ClearDemoBankFaults()
{
    return SendControl(L"DELETE", std::string());
}

ScopedDemoBankFaults::ScopedDemoBankFaults(const std::wstring& text)
{
    // EXPECT rather than ASSERT records the failure and lets the test go on.
    EXPECT_EQ(S_OK, SetDemoBankFaults(text)) << "cannot set the demo bank's faults";
}

ScopedDemoBankFaults::~ScopedDemoBankFaults()
{
    // Runs however the scope is left, including after a fatal ASSERT in the test body.
    EXPECT_EQ(S_OK, ClearDemoBankFaults()) << "cannot clear the demo bank's faults";
}
