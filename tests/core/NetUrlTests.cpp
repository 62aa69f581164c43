/*
 * Checks how ParseNetWorkURL splits a wide URL into host and path strings and writes a port and a
 * 0 or 1 secure flag. Each row covers one rule: scheme letter case, the default ports, a missing
 * scheme, an empty or letter-trailed port and an unknown scheme. A second test covers refusal of
 * null, empty and over-long input.
 */
#include "core/NetUrl.h"

#include <gtest/gtest.h>

struct UrlCase {
    const wchar_t* url;
    const wchar_t* host;
    const wchar_t* path;
    DWORD port;
    DWORD secure;
};

TEST(ParseNetWorkURL, SplitsSchemeHostPortAndPath)
{
    // Without a scheme the URL is read as http: port 80, not secure. An empty port gives 0 instead
    // of the scheme's default, a port followed by letters keeps its leading digits (81 from
    // "81abc"), and the query stays part of the path.
    const UrlCase cases[] = {
        {L"HTTPS://h:9444/a/b?x=1", L"h", L"/a/b?x=1", 9444, 1},
        {L"https://ebank.varden.test/perdemo/qmtx", L"ebank.varden.test", L"/perdemo/qmtx", 443, 1},
        {L"http://h", L"h", L"", 80, 0},
        {L"h/x", L"h", L"/x", 80, 0},
        {L"http://h:/p", L"h", L"/p", 0, 0},
        {L"http://h:81abc/p", L"h", L"/p", 81, 0},
        {L"ftp://h/p", L"ftp", L"//h/p", 0, 0},   // no known scheme: taken whole; "ftp:" is a host with an empty port
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::wstring host, path;
        // Seeded with values no row expects, so each row shows that both outputs were written.
        DWORD dwPort = 12345, dwSecure = 7;
        ASSERT_EQ(S_OK, ParseNetWorkURL(c.url, host, path, &dwPort, &dwSecure));
        EXPECT_EQ(c.host, host);
        EXPECT_EQ(c.path, path);
        EXPECT_EQ(c.port, dwPort);
        EXPECT_EQ(c.secure, dwSecure);
    }
}

TEST(ParseNetWorkURL, RefusesEmptyNullAndOverlongAuthorities)
{
    std::wstring host, path;
    DWORD dwPort = 0, dwSecure = 0;
    EXPECT_EQ(E_INVALIDARG, ParseNetWorkURL(NULL, host, path, &dwPort, &dwSecure));
    EXPECT_EQ(E_INVALIDARG, ParseNetWorkURL(L"", host, path, &dwPort, &dwSecure));
    // The authority limit: 1024 characters is refused with E_INVALIDARG, while 1023 is accepted.
    const std::wstring longHost = L"https://" + std::wstring(1024, L'a') + L"/p";
    EXPECT_EQ(E_INVALIDARG, ParseNetWorkURL(longHost.c_str(), host, path, &dwPort, &dwSecure));
    const std::wstring fits = L"https://" + std::wstring(1023, L'a') + L"/p";
    EXPECT_EQ(S_OK, ParseNetWorkURL(fits.c_str(), host, path, &dwPort, &dwSecure));
}
