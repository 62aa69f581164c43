// The network item against the demo bank: its web site (http, port 80), the
// e-banking host (https, port 443) and the service (https, port 9444), with
// the bank's fault switches for refused certificates, bad statuses and a
// server that never answers.
#include <winsock2.h>

#include "inspect/Network.h"

#include "bankservice/HttpsXMLDataProcess.h"
#include "core/NetUrl.h"

#include "support/DemoBank.h"
#include "support/PlainListener.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

const wchar_t kWebUrl[] = L"http://www.varden.test";
const wchar_t kEbankUrl[] = L"https://ebank.varden.test";
const wchar_t kServiceServer[] = L"https://ebank.varden.test:9444";

constexpr HRESULT kCannotConnect = static_cast<HRESULT>(0x80072EFD);

// A port on which nothing listens.
USHORT ClosedPort()
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int cbAddr = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &cbAddr);
    closesocket(s);
    WSACleanup();
    return ntohs(addr.sin_port);
}

class NetworkTest : public testing::Test {
protected:
    // The first TLS connection of a process sets up the TLS library and reads
    // the root store, which takes seconds for a 32-bit process under the
    // emulator: done once here, so that the 8 s limit measures the servers.
    static void SetUpTestSuite()
    {
        FILETIME ft = {};
        GetStandardTime(kServiceServer, &ft, NULL);
    }
    void SetUp() override { ASSERT_EQ(S_OK, ClearDemoBankFaults()) << "is the demo bank running?"; }
    void TearDown() override { ClearDemoBankFaults(); }
};

}  // namespace

TEST(AreAddressesTrusted, EveryAddressMustContainAnEntry)
{
    struct Case {
        std::vector<std::wstring> addresses;
        std::vector<std::wstring> trusted;
        bool want;
    };
    const Case cases[] = {
        {{}, {}, true},  // nothing resolved: trusted
        {{}, {L"10."}, true},
        {{L"127.0.0.1"}, {L"127.0.0.1"}, true},
        {{L"10.1.2.3", L"10.1.9.9"}, {L"10.1."}, true},  // a leading part accepts a range
        {{L"10.1.2.3", L"8.8.8.8"}, {L"10.1."}, false},
        {{L"127.0.0.1"}, {}, false},
        {{L"127.0.0.1"}, {L""}, false},                   // an empty entry trusts nothing
        // An address that holds two entries counts once: it cannot make up
        // for an untrusted one.
        {{L"127.0.0.1", L"8.8.8.8"}, {L"127.0.0.1", L"127."}, false},
        {{L"127.0.0.1", L"10.0.0.1"}, {L"127.", L"10.0."}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.addresses.size() << " addresses, " << c.trusted.size() << " entries");
        EXPECT_EQ(c.want, AreAddressesTrusted(c.addresses, c.trusted));
    }
}

TEST(ResolveIPFromDomainName, TestHostsResolveToLoopback)
{
    std::vector<std::wstring> addresses;
    ASSERT_EQ(S_OK, ResolveIPFromDomainName(L"www.varden.test", addresses));
    ASSERT_EQ(1u, addresses.size());
    EXPECT_EQ(L"127.0.0.1", addresses[0]);
    EXPECT_EQ(E_INVALIDARG, ResolveIPFromDomainName(L"", addresses));
    EXPECT_EQ(E_INVALIDARG, ResolveIPFromDomainName(NULL, addresses));
    EXPECT_TRUE(FAILED(ResolveIPFromDomainName(L"no-such-host.invalid", addresses)));
    EXPECT_TRUE(addresses.empty());
}

TEST(GetAdapterList, ListsAdaptersWithTheirAddresses)
{
    std::vector<AdapterInfo> adapters;
    ASSERT_EQ(S_OK, GetAdapterList(adapters));
    for (const AdapterInfo& adapter : adapters) {
        EXPECT_NE(L'\0', adapter.AdapterName[0]);
        std::wcout << L"adapter " << adapter.AdapterName << L" (" << adapter.Description << L"): "
                   << adapter.IPAddress << L"/" << adapter.SubnetMask << L" gateway " << adapter.DefaultGateway
                   << std::endl;
    }
    std::vector<std::wstring> servers;
    const HRESULT hrDns = GetDNSServerList(servers);
    std::wcout << L"DNS servers: " << servers.size() << L", code " << std::hex << hrDns << std::endl;
    EXPECT_EQ(S_OK, hrDns);
}

TEST(CheckURLConnection, EmptyOrOverlongUrlRefused)
{
    EXPECT_EQ(E_INVALIDARG, CheckURLConnection(L"", CONNECTION_MODE_URL));
    EXPECT_EQ(E_INVALIDARG, CheckURLConnection(NULL, CONNECTION_MODE_URL));
    const std::wstring longUrl = L"http://www.varden.test/" + std::wstring(CONNECTION_URL_CHARS, L'a');
    EXPECT_EQ(E_INVALIDARG, CheckURLConnection(longUrl.c_str(), CONNECTION_MODE_URL));
}

// What the probe makes of each answer. A refused certificate still means the
// host answered; the assistant-server request, which sends data, refuses it.
TEST_F(NetworkTest, ConnectionResultsByAnswer)
{
    const std::wstring closed = L"http://localhost:" + std::to_wstring(ClosedPort()) + L"/";
    struct Case {
        const wchar_t* faults;
        std::wstring url;
        DWORD dwMode;
        HRESULT want;
    };
    const Case cases[] = {
        {L"", kWebUrl, CONNECTION_MODE_URL, S_OK},
        {L"", kEbankUrl, CONNECTION_MODE_URL, S_OK},
        {L"", kServiceServer, CONNECTION_MODE_ASSIST_SERVER, S_OK},
        {L"tls=untrusted\n", kEbankUrl, CONNECTION_MODE_URL, S_OK},
        {L"tls=expired\n", kEbankUrl, CONNECTION_MODE_URL, S_OK},
        {L"tls=wrong-name\n", kEbankUrl, CONNECTION_MODE_URL, S_OK},
        {L"tls=untrusted\n", kServiceServer, CONNECTION_MODE_ASSIST_SERVER, static_cast<HRESULT>(0x80072F0D)},
        {L"/ status=404\n", kWebUrl, CONNECTION_MODE_URL, CONNECTION_E_UNREACHABLE},
        {L"/ status=500\n", kEbankUrl, CONNECTION_MODE_URL, CONNECTION_E_UNREACHABLE},
        {L"", closed, CONNECTION_MODE_URL, kCannotConnect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "faults '" << std::string(c.faults, c.faults + wcslen(c.faults))
                                        << "' url " << std::string(c.url.begin(), c.url.end()) << " mode "
                                        << c.dwMode);
        ASSERT_EQ(S_OK, c.faults[0] ? SetDemoBankFaults(c.faults) : ClearDemoBankFaults());
        EXPECT_EQ(c.want, CheckURLConnection(c.url.c_str(), c.dwMode));
    }
}

// A server that takes the request and never answers: the caller gives up
// after 8 s with 0x800704CF while the worker goes on.
TEST_F(NetworkTest, StalledServerGivesUnreachableAfterEightSeconds)
{
    ASSERT_EQ(S_OK, SetDemoBankFaults(L"/ stall\n"));
    TraceCapture capture;
    const ULONGLONG ullStart = GetTickCount64();
    EXPECT_EQ(CONNECTION_E_UNREACHABLE, CheckURLConnection(kWebUrl, CONNECTION_MODE_URL));
    const ULONGLONG ullElapsed = GetTickCount64() - ullStart;
    EXPECT_GE(ullElapsed, CONNECTION_WAIT_MS - 50);
    // A caller that waited for its worker would wait out the worker's
    // 60 s receive time-out; the margin is for a loaded machine.
    EXPECT_LT(ullElapsed, CONNECTION_WAIT_MS + 12000);
    EXPECT_TRUE(capture.FindStep(L"CheckURLConnection - WaitForSingleObject"));
}

// When the worker that outlived the wait ends at last, it drops its late
// result into its own block and frees it; the caller's later probes are not
// disturbed by it.
TEST_F(NetworkTest, LateWorkerEndsAndFreesItsBlock)
{
    const LONG lBefore = GetLiveConnectionBlockCount();
    TraceCapture capture;
    auto listener = std::make_unique<PlainListener>();  // holds every connection without a byte
    const std::wstring url = listener->Url(L"http", L"/");
    EXPECT_EQ(CONNECTION_E_UNREACHABLE, CheckURLConnection(url.c_str(), CONNECTION_MODE_URL));
    EXPECT_EQ(1, listener->Connections());
    EXPECT_EQ(lBefore + 1, GetLiveConnectionBlockCount()) << "the worker still holds its block";

    EXPECT_EQ(S_OK, CheckURLConnection(kEbankUrl, CONNECTION_MODE_URL));

    listener.reset();  // the connection closes: the worker's request fails now
    // The worker's failed request is its last trace line before it lets go
    // of the block.
    const DWORD dwTestThread = GetCurrentThreadId();
    EXPECT_TRUE(capture.WaitFor(
        [&](const TraceRecord& r) {
            if (r.message != TRACE_MSG_STEP_ERROR || r.threadId == dwTestThread)
                return false;
            for (const wchar_t* step : {L"CheckIPConnection - InternetOpenUrl", L"CheckIPConnection - HttpQueryInfo",
                                        L"CheckIPConnection - Check status"}) {
                if (r.text.find(step) != std::wstring::npos)
                    return true;
            }
            return false;
        },
        120000))
        << "the late worker's request never ended";
    const ULONGLONG ullEnd = GetTickCount64() + 10000;
    while (GetLiveConnectionBlockCount() != lBefore && GetTickCount64() < ullEnd) {
        Sleep(5);
    }
    EXPECT_EQ(lBefore, GetLiveConnectionBlockCount()) << "the late worker never let go of its block";
    EXPECT_EQ(S_OK, CheckURLConnection(kWebUrl, CONNECTION_MODE_URL));
}

TEST_F(NetworkTest, NetworkItemAgainstTheDemoBank)
{
    NetworkCheckResult result;
    ASSERT_EQ(S_OK, CheckNetwork({L"127.0.0.1"}, &result));
    EXPECT_TRUE(result.bSiteReachable);
    EXPECT_TRUE(result.bEbankServiceReachable);
    EXPECT_TRUE(result.bDNSTrusted);
    ASSERT_EQ(1u, result.ResolvedAddresses.size());
    EXPECT_EQ(L"127.0.0.1", result.ResolvedAddresses[0]);

    // The web host resolves outside the trusted list.
    ASSERT_EQ(S_OK, CheckNetwork({L"10."}, &result));
    EXPECT_TRUE(result.bSiteReachable);
    EXPECT_FALSE(result.bDNSTrusted);

    // The web site fails, the e-banking host still answers.
    ASSERT_EQ(S_OK, SetDemoBankFaults(L"/ status=503\n"));
    TraceCapture capture;
    ASSERT_EQ(S_OK, CheckNetwork({L"127.0.0.1"}, {kWebUrl}, L"http://localhost:" + std::to_wstring(ClosedPort()),
                                 &result));
    EXPECT_FALSE(result.bSiteReachable);
    EXPECT_EQ(CONNECTION_E_UNREACHABLE, result.hrSite);
    EXPECT_FALSE(result.bEbankServiceReachable);
    EXPECT_EQ(kCannotConnect, result.hrEbank);
    EXPECT_TRUE(capture.FindStep(L"CheckNetwork - OpenURL-EBANK_SERVICE_URL"));

    // A name that does not resolve is not trusted; an empty URL ends the check.
    ASSERT_EQ(S_OK, ClearDemoBankFaults());
    ASSERT_EQ(S_OK, CheckNetwork({L"127.0.0.1"}, {L"http://no-such-host.invalid"}, kEbankUrl, &result));
    EXPECT_FALSE(result.bDNSTrusted);
    EXPECT_FALSE(result.bSiteReachable);
    EXPECT_TRUE(result.bEbankServiceReachable);
    EXPECT_EQ(E_INVALIDARG, CheckNetwork({L"127.0.0.1"}, {L""}, kEbankUrl, &result));
    EXPECT_FALSE(result.bEbankServiceReachable);
}

TEST_F(NetworkTest, StandardTimeFromTheServiceIsNow)
{
    FILETIME ftStandard = {};
    std::wstring passTime;
    ASSERT_EQ(S_OK, GetStandardTime(kServiceServer, &ftStandard, &passTime));
    EXPECT_FALSE(passTime.empty());
    EXPECT_TRUE(IsLocalTimeCorrect(&ftStandard));

    ASSERT_EQ(S_OK, SetDemoBankFaults(L"tls=untrusted\n"));
    EXPECT_EQ(SERVICE_E_CANNOT_CONNECT, GetStandardTime(kServiceServer, &ftStandard, NULL));
}

TEST(IsLocalTimeCorrect, FiveMinutesEitherWay)
{
    const ULONGLONG ullBase = 130000000000000000ULL;
    auto at = [](ULONGLONG ull) {
        FILETIME ft;
        ft.dwLowDateTime = static_cast<DWORD>(ull);
        ft.dwHighDateTime = static_cast<DWORD>(ull >> 32);
        return ft;
    };
    const FILETIME ftStandard = at(ullBase);
    const ULONGLONG ullSecond = 10000000ULL;
    struct Case {
        LONGLONG llSeconds;
        BOOL want;
    };
    const Case cases[] = {{0, TRUE}, {300, TRUE}, {-300, TRUE}, {301, FALSE}, {-301, FALSE}, {86400, FALSE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.llSeconds);
        const FILETIME ftNow = at(ullBase + static_cast<ULONGLONG>(c.llSeconds) * ullSecond);
        EXPECT_EQ(c.want, IsLocalTimeCorrect(&ftStandard, &ftNow));
    }
    EXPECT_FALSE(IsLocalTimeCorrect(NULL));
}

// Reply check A on the wire: a time reply carrying one of the service's error
// codes fails the exchange with that code's result, while the connection
// probe, which only asks whether the server answers, is content with it.
TEST(GetStandardTime, ServiceCodesReachTheCaller)
{
    struct Case {
        const char* fields;
        DWORD want;
    };
    const Case cases[] = {
        {"<code>2000</code><time>20260101120000</time><passtime>1</passtime>", 0},
        {"<code>ER26</code><message>no</message>", 0xA000FF05},
        {"<code>ER11</code>", 0xA000FF05},
        {"<code>ER99</code>", 0xA000FF07},
        {"<code>er26</code>", 0x80072F78},
        {"<code>2000</code><time>2026010112000</time><passtime>1</passtime>", 0xA0002A02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        PlainListener listener(PlainListener::OkResponse(
            std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><response>") + c.fields + "</response>"));
        const std::wstring server = listener.Url(L"http", L"");
        FILETIME ft = {};
        EXPECT_EQ(static_cast<HRESULT>(c.want), GetStandardTime(server.c_str(), &ft, NULL));
        EXPECT_EQ(S_OK, CheckURLConnection(server.c_str(), CONNECTION_MODE_ASSIST_SERVER));
    }
}
