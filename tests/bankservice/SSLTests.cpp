// The certificate service's transport against the demo bank over real TLS,
// with its fault switches, and against a one-shot loopback listener where the
// exact bytes on the wire matter.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "bankservice/SSL.h"

#include "core/NetError.h"
#include "core/NetUrl.h"

#include "support/DemoBank.h"
#include "support/PlainListener.h"
#include "support/TraceCapture.h"
#include "platform/Memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

// The target of the demo-bank tests. ServiceRule keys its fault rules on the path part,
// kServicePath.
const wchar_t kServiceUrl[] = L"https://ebank.varden.test:9444/per/cfcacomm.do";
// The e-banking host's port: no service there, but the same certificate.
const wchar_t kEbankUrl[] = L"https://www.varden.test/per/cfcacomm.do";
const wchar_t kServicePath[] = L"/per/cfcacomm.do";
// The same bytes that ComposeFixedRequestXML produces for the standard-time type.
const char kTimeRequest[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><request><type>1001</type></request>";

// Results the transport is expected to return, written as raw HRESULTs in the Win32 facility
// (0x8007 prefix).
constexpr HRESULT kStatusNot200 = static_cast<HRESULT>(0x800710D8);
constexpr HRESULT kInvalidData = static_cast<HRESULT>(0x8007000D);
constexpr HRESULT kCannotConnect = static_cast<HRESULT>(0x80072EFD);
constexpr HRESULT kConnectionAborted = static_cast<HRESULT>(0x80072EFE);
constexpr HRESULT kInvalidCA = static_cast<HRESULT>(0x80072F0D);
constexpr HRESULT kCertNameInvalid = static_cast<HRESULT>(0x80072F06);
constexpr HRESULT kCertExpired = static_cast<HRESULT>(0x80072F05);
constexpr HRESULT kTimedOut = static_cast<HRESULT>(0x80072EE2);

// What one Post produced. The reply is filled only on success, and bReplied records whether the
// reply pointer came back non-null at all.
struct PostOutcome {
    HRESULT hr = E_FAIL;
    bool bReplied = false;  // a reply buffer was handed out
    std::string reply;
};

// Calls HttpsCommuicatePOST with the reply pointer preset to a non-null dummy, so a failure that
// leaves the pointer untouched shows up as bReplied. On success the text is copied and the buffer
// is handed back through FreeBuffer.
PostOutcome Post(LPCWSTR lpwUrl, const char* pchRequest = kTimeRequest)
{
    PostOutcome outcome;
    char* pchReply = reinterpret_cast<char*>(1);  // must come back null on failure
    outcome.hr = HttpsCommuicatePOST(lpwUrl, pchRequest, &pchReply);
    if (pchReply != NULL) {
        outcome.bReplied = true;
        if (SUCCEEDED(outcome.hr)) {
            outcome.reply = pchReply;
            FreeBuffer(pchReply);
        }
    }
    return outcome;
}

// One fault rule for the service path.
std::wstring ServiceRule(const std::wstring& switches)
{
    // For example, "fill=100" becomes "/per/cfcacomm.do fill=100\n", one rule line for the demo
    // bank.
    return std::wstring(kServicePath) + L" " + switches + L"\n";
}

std::string Text(const std::wstring& wide)
{
    // Narrows each wide character by truncation; it is used only for ASCII trace labels.
    return std::string(wide.begin(), wide.end());
}

// A port on which nothing listens: bound once to learn it, then released.
USHORT ClosedPort()
{
    // sin_port is zero, so bind lets the stack choose a free port, which getsockname then reports.
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int cbAddr = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &cbAddr);
    closesocket(s);
    return ntohs(addr.sin_port);
}

// Accepts one plain-HTTP connection on 127.0.0.1, keeps the request as it
// arrived and answers with a fixed response.
class OneShotHttpServer {
public:
    explicit OneShotHttpServer(std::string response) : m_response(std::move(response))
    {
        m_listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        EXPECT_EQ(0, listen(m_listener, 1));
        int cbAddr = sizeof(addr);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &cbAddr);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }

    // Closing the listener before join makes a pending accept fail. Serve then returns, so join
    // cannot hang in a test whose client never connected.
    ~OneShotHttpServer()
    {
        closesocket(m_listener);  // ends a wait in accept
        m_thread.join();
    }

    // Plain http on the chosen port, with the given path and query appended unchanged.
    std::wstring Url(const wchar_t* lpwPath) const
    {
        return L"http://localhost:" + std::to_wstring(m_port) + lpwPath;
    }

    // Valid after the exchange: the destructor or a client's completed read.
    const std::string& Request() const { return m_request; }

private:
    // Reads until the header block plus the announced body has arrived. With headers ending at
    // offset 150 and Content-Length: 33, cbExpected is 150 + 4 + 33 = 187. It then stores the
    // request, sends the canned response, half-closes and drains.
    void Serve()
    {
        SOCKET s = accept(m_listener, NULL, NULL);
        if (s == INVALID_SOCKET) {
            return;
        }
        std::string data;
        char buffer[4096];
        size_t cbExpected = std::string::npos;
        // The loop also stops on end of stream or an error, keeping whatever arrived.
        while (cbExpected == std::string::npos || data.size() < cbExpected) {
            const int cb = recv(s, buffer, sizeof(buffer), 0);
            if (cb <= 0) {
                break;
            }
            data.append(buffer, cb);
            const size_t end = data.find("\r\n\r\n");
            if (cbExpected == std::string::npos && end != std::string::npos) {
                size_t cbBody = 0;
                // The match is case-sensitive, and its 16 characters are skipped before strtoul
                // reads the number. A request without the header is taken to have no body.
                const size_t at = data.find("Content-Length: ");
                // The at < end check keeps a match inside the body from being taken as the header.
                if (at != std::string::npos && at < end) {
                    cbBody = strtoul(data.c_str() + at + 16, NULL, 10);
                }
                cbExpected = end + 4 + cbBody;
            }
        }
        m_request = data;
        send(s, m_response.data(), static_cast<int>(m_response.size()), 0);
        // Half-closing the send side gives the client end of stream after the response. The loop
        // below then waits for the client to close before this socket is closed.
        shutdown(s, SD_SEND);
        while (recv(s, buffer, sizeof(buffer), 0) > 0) {
        }
        closesocket(s);
    }

    std::string m_response;
    SOCKET m_listener = INVALID_SOCKET;
    USHORT m_port = 0;
    std::thread m_thread;
    std::string m_request;
};

// Starts Winsock 2.2 once for the whole program, before any test opens a socket, and cleans it up
// after the last test.
class WinsockEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        WSADATA data;
        ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
    }
    void TearDown() override { WSACleanup(); }
};

// Registering at static initialization runs the environment before the tests start, and Google
// Test takes ownership of the object.
const testing::Environment* const kWinsock = testing::AddGlobalTestEnvironment(new WinsockEnvironment);

// Every test starts and ends with the demo bank answering normally.
class ServiceTransport : public testing::Test {
protected:
    // Clears any fault rules left from earlier. If this fails, the demo bank could not be reached
    // and the test stops.
    void SetUp() override { ASSERT_EQ(S_OK, ClearDemoBankFaults()) << "is the demo bank running?"; }
};

}  // namespace

// ---- Arguments and the Content-Length rule -----------------------------------

TEST(ParseReplyContentLength, AcceptsPlainDecimalUpToOneMebibyte)
{
    // Only plain decimal digits are accepted, leading zeros included. Values above 1048576 (2^20)
    // give E_OUTOFMEMORY, so the 10- and 20-digit cases prove the value does not wrap to 1. A
    // sign, space, hex prefix or other non-digit gives invalid data, even when the digits alone
    // exceed the limit, as "99999999999x" shows.
    struct Case {
        const char* text;
        HRESULT want;
        DWORD length;
    };
    const Case cases[] = {
        {"0", S_OK, 0},
        {"10241", S_OK, 10241},
        {"1048576", S_OK, 1048576},
        {"0001048576", S_OK, 1048576},
        {"1048577", E_OUTOFMEMORY, 0},
        {"4294967297", E_OUTOFMEMORY, 0},  // 1 if it wrapped at 32 bits
        {"18446744073709551617", E_OUTOFMEMORY, 0},  // 1 if it wrapped at 64 bits
        {"", kInvalidData, 0},
        {"-1", kInvalidData, 0},
        {"+5", kInvalidData, 0},
        {"12a", kInvalidData, 0},
        {"99999999999x", kInvalidData, 0},
        {" 5", kInvalidData, 0},
        {"0x10", kInvalidData, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Preset to 77 so that each failing case proves a failure writes 0.
        DWORD dwLength = 77;
        EXPECT_EQ(c.want, ParseReplyContentLength(c.text, &dwLength));
        EXPECT_EQ(c.length, dwLength);
    }
}

// Each null or empty argument is refused before any network work, and a reply pointer that was
// given comes back null.
TEST(HttpsCommuicatePOST, RefusesNullArguments)
{
    char* pchReply = reinterpret_cast<char*>(1);
    EXPECT_EQ(E_INVALIDARG, HttpsCommuicatePOST(NULL, kTimeRequest, &pchReply));
    EXPECT_EQ(E_INVALIDARG, HttpsCommuicatePOST(kServiceUrl, NULL, &pchReply));
    EXPECT_EQ(E_INVALIDARG, HttpsCommuicatePOST(kServiceUrl, kTimeRequest, NULL));
    EXPECT_EQ(E_INVALIDARG, HttpsCommuicatePOST(L"", kTimeRequest, &pchReply));
    EXPECT_EQ(NULL, pchReply);
}

// ConnectbyForm needs a verb, a host, a path and a port no higher than 0xFFFF. Until it succeeds,
// sending or reading gives E_HANDLE, and reading also zeroes both outputs.
TEST(CSSLConnection, RefusesMissingArgumentsAndCallsOutOfOrder)
{
    CSSLConnection connection;
    EXPECT_EQ(E_INVALIDARG, connection.ConnectbyForm(NULL, "localhost", "/", 80, 0, SSL_DEFAULT_TIMEOUT));
    EXPECT_EQ(E_INVALIDARG, connection.ConnectbyForm("POST", NULL, "/", 80, 0, SSL_DEFAULT_TIMEOUT));
    EXPECT_EQ(E_INVALIDARG, connection.ConnectbyForm("POST", "localhost", NULL, 80, 0, SSL_DEFAULT_TIMEOUT));
    EXPECT_EQ(E_INVALIDARG, connection.ConnectbyForm("POST", "localhost", "/", 0x10000, 0, SSL_DEFAULT_TIMEOUT));
    EXPECT_EQ(E_HANDLE, connection.SendHttpsRequestbyForm(NULL, 0, "", 0, SSL_DEFAULT_TIMEOUT));
    LPBYTE pbReply = reinterpret_cast<LPBYTE>(1);
    DWORD cbReply = 5;
    EXPECT_EQ(E_HANDLE, connection.GetRequestResultbyForm(&pbReply, &cbReply));
    EXPECT_EQ(NULL, pbReply);
    EXPECT_EQ(0u, cbReply);

    // Opening sends nothing, so a closed port does not matter yet.
    ASSERT_EQ(S_OK, connection.ConnectbyForm("POST", "localhost", "/", ClosedPort(), 0, SSL_DEFAULT_TIMEOUT));
    // Once connected, the handle check passes, so the null third argument is what gets refused.
    EXPECT_EQ(E_INVALIDARG, connection.SendHttpsRequestbyForm(NULL, 0, NULL, 0, SSL_DEFAULT_TIMEOUT));
    EXPECT_EQ(S_OK, connection.Disconnect());
    // Disconnect returns the object to its unconnected state, where sending gives E_HANDLE again.
    EXPECT_EQ(E_HANDLE, connection.SendHttpsRequestbyForm(NULL, 0, "", 0, SSL_DEFAULT_TIMEOUT));
}

// ---- The bytes on the wire ---------------------------------------------------

TEST(HttpsCommuicatePOST, SendsTheMessageAsLowerCaseHexFormField)
{
    // The server answers with a sized body and Connection: close, so the client reads the reply
    // whole.
    const std::string reply = "<reply><code>2000</code></reply>";
    OneShotHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) +
                             "\r\nConnection: close\r\n\r\n" + reply);
    // Bytes above 0x7F and below 0x10 show that every byte becomes two
    // lower-case digits.
    const char request[] = "abc\xE4\xB8\xAD\x0A\x7F";
    // Plain http to the loopback server lets the raw request be inspected, and the query string
    // must survive into the request line.
    const PostOutcome outcome = Post(server.Url(L"/per/cfcacomm.do?x=1").c_str(), request);

    ASSERT_EQ(S_OK, outcome.hr);
    EXPECT_EQ(reply, outcome.reply);
    const std::string& wire = server.Request();
    // rfind from position 0 returns 0 only when the wire starts with this request line.
    EXPECT_EQ(0u, wire.rfind("POST /per/cfcacomm.do?x=1 HTTP/1.1\r\n", 0)) << wire;
    EXPECT_NE(std::string::npos, wire.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n")) << wire;
    // "abc" becomes 616263 and 0x0A becomes 0a with its leading zero. The body is prefixed with
    // the field name AssistantMessage=.
    const std::string body = "AssistantMessage=616263e4b8ad0a7f";
    // Content-Length must equal the body length, 33 here.
    EXPECT_NE(std::string::npos, wire.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n")) << wire;
    // The body is the last bytes on the wire, so nothing follows it.
    EXPECT_EQ(body, wire.substr(wire.size() - body.size())) << wire;
}

// Each header is refused before a buffer is made. The server sends 11 body bytes anyway, yet
// bReplied stays false and no Allocate step is traced.
TEST(HttpsCommuicatePOST, RefusesMalformedOrEndlessContentLengthsBeforeReading)
{
    struct Case {
        const char* length;
        HRESULT want;
    };
    const Case cases[] = {
        {"12a", kInvalidData},
        {"-5", kInvalidData},
        {"18446744073709551617", E_OUTOFMEMORY},  // 1 if it wrapped at 64 bits; too long for the header buffer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        OneShotHttpServer server(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + c.length +
                                 "\r\nConnection: close\r\n\r\n12345678901");
        TraceCapture capture;
        const PostOutcome outcome = Post(server.Url(L"/per/cfcacomm.do").c_str());
        EXPECT_EQ(c.want, outcome.hr);
        EXPECT_FALSE(outcome.bReplied);
        EXPECT_FALSE(capture.FindStep(L"Allocate"));
    }
}

// ---- Against the demo bank -----------------------------------------------------

TEST_F(ServiceTransport, TimeRequestRoundTrips)
{
    // A real TLS round trip with no faults set. Only markers are checked, because the time in the
    // reply changes.
    const PostOutcome outcome = Post(kServiceUrl);
    ASSERT_EQ(S_OK, outcome.hr);
    // The bank decoded the hex message: it answered type 1001.
    EXPECT_NE(std::string::npos, outcome.reply.find("<code>2000</code>")) << outcome.reply;
    EXPECT_NE(std::string::npos, outcome.reply.find("<time>")) << outcome.reply;
    EXPECT_NE(std::string::npos, outcome.reply.find("<passtime>")) << outcome.reply;
}

TEST_F(ServiceTransport, RepliesNeverLandInTheUrlCache)
{
    // Removing any earlier entry first means the absence afterwards is due to this request. With a
    // NULL buffer, GetUrlCacheEntryInfoW fails with ERROR_FILE_NOT_FOUND only when there is no
    // entry.
    DeleteUrlCacheEntryW(kServiceUrl);
    ASSERT_EQ(S_OK, Post(kServiceUrl).hr);
    DWORD cbInfo = 0;
    EXPECT_FALSE(GetUrlCacheEntryInfoW(kServiceUrl, NULL, &cbInfo));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

// 201 and 302 fail just like 404 and 500, because only exactly 200 is accepted. The failure trace
// quotes the source text of the check.
TEST_F(ServiceTransport, AnyStatusButTwoHundredFailsBeforeTheBodyIsRead)
{
    struct Case {
        const wchar_t* switches;
        HRESULT want;
    };
    const Case cases[] = {
        {L"status=200", S_OK},
        {L"status=404", kStatusNot200},
        {L"status=500", kStatusNot200},
        {L"status=201", kStatusNot200},
        {L"status=302", kStatusNot200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Text(c.switches));
        // The rule lasts for this iteration only, so each case starts from a normal bank.
        ScopedDemoBankFaults faults(ServiceRule(c.switches));
        TraceCapture capture;
        const PostOutcome outcome = Post(kServiceUrl);
        EXPECT_EQ(c.want, outcome.hr);
        EXPECT_EQ(SUCCEEDED(c.want), outcome.bReplied);
        // The reading function ran only for the 200.
        EXPECT_EQ(SUCCEEDED(c.want), capture.AllText().find(L"GetRequestResultbyForm") != std::wstring::npos);
        if (FAILED(c.want)) {
            TraceRecord record;
            // The failing step is found by its text and must hold the comparison that rejected the
            // status.
            ASSERT_TRUE(capture.FindStep(L"object not found", &record));
            EXPECT_NE(std::wstring::npos, record.text.find(L"atoi(szStatusCode) != 200")) << record.text;
        }
    }
}

// The limit is inclusive: 1048576 bytes arrive whole, while one more byte fails with E_OUTOFMEMORY
// and hands out no buffer. The 10241 case shows that the 10240-byte cap on unsized replies does
// not apply when a length is given.
TEST_F(ServiceTransport, SizedRepliesAreReadWholeUpToOneMebibyte)
{
    struct Case {
        DWORD fill;
        HRESULT want;
    };
    const Case cases[] = {
        {0, S_OK}, {1, S_OK}, {4096, S_OK}, {4097, S_OK}, {10241, S_OK}, {1048576, S_OK}, {1048577, E_OUTOFMEMORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fill);
        ScopedDemoBankFaults faults(ServiceRule(L"fill=" + std::to_wstring(c.fill)));
        const PostOutcome outcome = Post(kServiceUrl);
        EXPECT_EQ(c.want, outcome.hr);
        if (SUCCEEDED(c.want)) {
            EXPECT_EQ(std::string(c.fill, 'x'), outcome.reply);
        } else {
            EXPECT_FALSE(outcome.bReplied);
        }
    }
}

// Without Content-Length, the reply may hold at most 10240 bytes. 10241 bytes and beyond fail with
// E_OUTOFMEMORY and hand out no buffer.
TEST_F(ServiceTransport, UnsizedRepliesStopAt10240Bytes)
{
    struct Case {
        DWORD fill;
        HRESULT want;
    };
    const Case cases[] = {{0, S_OK}, {5000, S_OK}, {10240, S_OK}, {10241, E_OUTOFMEMORY}, {50000, E_OUTOFMEMORY}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fill);
        ScopedDemoBankFaults faults(ServiceRule(L"fill=" + std::to_wstring(c.fill) + L" no-length"));
        const PostOutcome outcome = Post(kServiceUrl);
        EXPECT_EQ(c.want, outcome.hr);
        if (SUCCEEDED(c.want)) {
            EXPECT_EQ(std::string(c.fill, 'x'), outcome.reply);
        } else {
            EXPECT_FALSE(outcome.bReplied);
        }
    }
}

TEST_F(ServiceTransport, HugeContentLengthIsRefusedBeforeAnyAllocation)
{
    // 4294967297 and 2^40 would be 1 and 0 if the length wrapped at 32 bits.
    for (const wchar_t* length : {L"1048577", L"2000000000", L"4294967297", L"1099511627776"}) {
        SCOPED_TRACE(Text(length));
        ScopedDemoBankFaults faults(ServiceRule(L"fill=16 length=" + std::wstring(length)));
        TraceCapture capture;
        const PostOutcome outcome = Post(kServiceUrl);
        EXPECT_EQ(E_OUTOFMEMORY, outcome.hr);
        EXPECT_FALSE(outcome.bReplied);
        // The length check is traced and the Allocate step is not, so the refusal comes before any
        // memory is requested.
        EXPECT_TRUE(capture.FindStep(L"Check content length"));
        EXPECT_FALSE(capture.FindStep(L"Allocate"));
    }
}

TEST_F(ServiceTransport, ReadingStopsAtTheAnnouncedLength)
{
    // The reply is what the header announced; bytes behind it are never read.
    struct Case {
        const wchar_t* switches;
        size_t want;
    };
    // extra=5000 appends bytes after the announced 100. length=10 and length=4096 announce less
    // than is sent, and the reply still has exactly the announced number of bytes.
    const Case cases[] = {
        {L"fill=100 extra=5000", 100},
        {L"fill=100 length=10", 10},
        {L"fill=9000 length=4096", 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Text(c.switches));
        ScopedDemoBankFaults faults(ServiceRule(c.switches));
        const PostOutcome outcome = Post(kServiceUrl);
        ASSERT_EQ(S_OK, outcome.hr);
        EXPECT_EQ(std::string(c.want, 'x'), outcome.reply);
    }
}

// A body cut short of its announced length fails with kConnectionAborted, whether the bank
// truncates it or length=200 overstates it. A reset may fail with any code. In every case no
// buffer is handed out.
TEST_F(ServiceTransport, ShortBodiesAndResetsFailCleanly)
{
    struct Case {
        const wchar_t* switches;
        HRESULT want;  // S_OK: any failure
    };
    const Case cases[] = {
        {L"fill=100 truncate=40", kConnectionAborted},
        {L"fill=100 truncate=0", kConnectionAborted},
        {L"fill=9000 truncate=5000", kConnectionAborted},
        {L"fill=10 length=200", kConnectionAborted},
        {L"reset", S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Text(c.switches));
        ScopedDemoBankFaults faults(ServiceRule(c.switches));
        const PostOutcome outcome = Post(kServiceUrl);
        EXPECT_TRUE(FAILED(outcome.hr));
        if (c.want != S_OK) {
            EXPECT_EQ(c.want, outcome.hr);
        }
        EXPECT_FALSE(outcome.bReplied);
    }
    // The bank is well again and so is the transport.
    EXPECT_EQ(S_OK, Post(kServiceUrl).hr);
}

// Each URL is tried, and the service URL twice, so a refused certificate is refused again on the
// next request rather than being remembered as accepted. The HttpSendRequest trace step carries
// the same code.
TEST_F(ServiceTransport, RefusedCertificatesFailEveryRequest)
{
    struct Case {
        const wchar_t* tls;
        HRESULT want;
    };
    const Case cases[] = {{L"untrusted", kInvalidCA}, {L"wrong-name", kCertNameInvalid}, {L"expired", kCertExpired}};
    for (const auto& c : cases) {
        SCOPED_TRACE(Text(c.tls));
        {
            ScopedDemoBankFaults faults(L"tls=" + std::wstring(c.tls) + L"\n");
            for (const wchar_t* url : {kServiceUrl, kEbankUrl, kServiceUrl}) {
                SCOPED_TRACE(Text(url));
                TraceCapture capture;
                const PostOutcome outcome = Post(url);
                EXPECT_EQ(c.want, outcome.hr);
                EXPECT_FALSE(outcome.bReplied);
                TraceRecord record;
                ASSERT_TRUE(capture.FindStep(L"HttpSendRequest", &record));
                EXPECT_EQ(c.want, record.code);
            }
        }
        // Once the fault's scope ends, the same URL succeeds again, so a refusal does not persist
        // either.
        EXPECT_EQ(S_OK, Post(kServiceUrl).hr) << "the good certificate is accepted again";
    }
}

// Both schemes give kCannotConnect on a port with no listener and hand out no buffer.
TEST_F(ServiceTransport, ClosedPortFailsWithCannotConnect)
{
    const std::wstring port = std::to_wstring(ClosedPort());
    for (const std::wstring& url : {L"https://localhost:" + port + L"/per/cfcacomm.do",
                                    L"http://localhost:" + port + L"/per/cfcacomm.do"}) {
        SCOPED_TRACE(Text(url));
        const PostOutcome outcome = Post(url.c_str());
        EXPECT_EQ(kCannotConnect, outcome.hr);
        EXPECT_FALSE(outcome.bReplied);
    }
}

// A redirect is a status other than 200: the server it names, plain http
// here, is never contacted, and the failure records where it pointed.
TEST_F(ServiceTransport, RedirectsAreNeverFollowed)
{
    // A plain listener that would answer 200 if contacted; its connection count shows whether the
    // redirect was followed.
    PlainListener plain(PlainListener::OkResponse("<response>from elsewhere</response>"));
    const std::wstring target = plain.Url(L"http", L"/per/cfcacomm.do");
    // The redirect is tried with no status switch, then with 301 and with 307.
    for (const wchar_t* status : {L"", L" status=301", L" status=307"}) {
        SCOPED_TRACE(Text(status));
        ScopedDemoBankFaults faults(ServiceRule(L"redirect=" + target + status));
        const PostOutcome outcome = Post(kServiceUrl);
        EXPECT_EQ(kStatusNot200, outcome.hr);
        EXPECT_FALSE(outcome.bReplied);
        // DescribeNetworkError must name the refused target, so the text is checked for the exact
        // URL.
        const std::wstring text = DescribeNetworkError(kServiceUrl, outcome.hr);
        EXPECT_NE(std::wstring::npos, text.find(L"redirect refused (to " + target + L")")) << Text(text);
    }
    EXPECT_EQ(0, plain.Connections());
}

// A server that takes the connection and then says nothing ends the exchange
// with a time-out: at the handshake, or after the request was sent.
TEST_F(ServiceTransport, AServerThatNeverAnswersTimesOut)
{
    // A 1500 ms time-out is set, so an elapsed time between 1 and 20 seconds shows it was applied.
    // Using EXPECT rather than ASSERT in the loop keeps the reset at the end reachable.
    SetNetworkTimeout(1500);
    PlainListener silent;
    const std::wstring silentUrl = silent.Url(L"https", L"/per/cfcacomm.do");
    struct Case {
        const char* name;
        const wchar_t* url;
        std::wstring faults;
    };
    const Case cases[] = {
        {"no TLS handshake", silentUrl.c_str(), L""},
        {"no answer to the request", kServiceUrl, ServiceRule(L"stall")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty rule string sets no faults for the handshake case.
        ScopedDemoBankFaults faults(c.faults);
        const ULONGLONG ullStart = GetTickCount64();
        const PostOutcome outcome = Post(c.url);
        const ULONGLONG ullElapsed = GetTickCount64() - ullStart;
        EXPECT_EQ(kTimedOut, outcome.hr);
        EXPECT_FALSE(outcome.bReplied);
        EXPECT_GE(ullElapsed, 1000u);
        EXPECT_LT(ullElapsed, 20000u);
    }
    SetNetworkTimeout(0);
    // The listener saw at least one connection, so the time-out came from its silence and not from
    // a failed connect.
    EXPECT_GE(silent.Connections(), 1);
}

// ---- What the trace may hold --------------------------------------------------

TEST_F(ServiceTransport, TraceHoldsSizesButNeverTheMessageOrTheReply)
{
    // A recognisable marker inside the message, searched for below in both raw and hex form.
    const std::string secret = "MARKER-7f3a-SECRET";
    const std::string request = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><request><type>1001</type><password>" +
                                secret + "</password></request>";
    const std::wstring secretHex = L"4de1fba124a9faa2c435664ae452de070bec";  // the marker as it goes on the wire

    // Success, an error status and a truncated body each take a different path through the
    // transport, and none of them may trace the message.
    for (const wchar_t* switches : {L"", L"status=500", L"fill=64 truncate=10"}) {
        SCOPED_TRACE(Text(switches));
        // An empty switch string gives no rule at all, rather than a rule with an empty switch
        // list.
        ScopedDemoBankFaults faults(*switches ? ServiceRule(switches) : std::wstring());
        TraceCapture capture;
        const PostOutcome outcome = Post(kServiceUrl, request.c_str());
        const std::wstring all = capture.AllText();

        EXPECT_EQ(std::wstring::npos, all.find(std::wstring(secret.begin(), secret.end())));
        EXPECT_EQ(std::wstring::npos, all.find(secretHex));
        // The form field name would appear only if the encoded body itself were traced.
        EXPECT_EQ(std::wstring::npos, all.find(L"AssistantMessage"));
        // The trace is recording: the request's size is there.
        EXPECT_NE(std::wstring::npos, all.find(std::to_wstring(request.size()))) << "no size line recorded";
        if (SUCCEEDED(outcome.hr)) {
            ASSERT_FALSE(outcome.reply.empty());
            EXPECT_EQ(std::wstring::npos, all.find(std::wstring(outcome.reply.begin(), outcome.reply.end())));
            const size_t at = outcome.reply.find("<time>");
            ASSERT_NE(std::string::npos, at);
            // The six characters of "<time>" are skipped, and the next 14 are the time value,
            // which must not appear in the trace either.
            const std::string time = outcome.reply.substr(at + 6, 14);
            EXPECT_EQ(std::wstring::npos, all.find(std::wstring(time.begin(), time.end())));
        }
    }
}
