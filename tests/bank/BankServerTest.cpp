// varden-bank over the wire: the real program on free ports, read with raw
// TCP and TLS clients that verify against the test root, so what a client
// would see (status, headers, framing, certificate errors) is what is checked.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include <openssl/x509_vfy.h>

#include "BankProcess.h"
#include "TemplateFixture.h"
#include "TestSupport.h"

namespace {

using namespace varden::testing;
using std::chrono::milliseconds;

// Plain substring search used on bodies, logs and error messages; an empty part would match any
// text.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Copies the bytes one for one into a std::string, so file contents read from disk compare
// directly with a parsed response body, binary or not.
std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Every framed response: its Content-Length is present and is the number of
// body bytes that followed before the close.
void ExpectFramed(const HttpMessage& message)
{
    // An ASSERT in a void helper returns only from this helper: the calling test goes on, and the
    // length comparison below is skipped when the header is missing.
    ASSERT_TRUE(message.Has("content-length")) << "no Content-Length, status " << message.status;
    // Compared as text, so a 5000-byte body needs the header value "5000"; a server that sent more
    // or fewer bytes than it announced fails here.
    EXPECT_EQ(std::to_string(message.body.size()), message.Header("content-length"));
}

// Each test gets a fresh temporary tree and its own varden-bank process serving it; the helpers
// reach the service and ebank ports over TLS, the web port in plain HTTP, and the fault-control
// endpoint on the web port.
class BankServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Creating root/sub also creates root itself, since root is base/"root".
        std::filesystem::create_directories(root / "sub");
        // 5000 bytes, kept in filePattern so the fault cases can compare bodies against it without
        // rereading the file.
        filePattern = PatternBytes(5000, 7);
        WriteBytes(root / "f.bin", filePattern);
        // 300000 bytes: the HEAD test expects exactly this number as Content-Length.
        WriteBytes(root / "sub" / "nested.dll", PatternBytes(300000, 3));
        // A zero-length file, which the download test expects as an empty body with a text type.
        WriteBytes(root / "empty.txt", {});
        WriteBytes(root / "with space.ini", ToBytes("[ComponentsUpdate]\r\nCount=0\r\n"));
        // secret.txt lies beside root, outside it; the traversal tests pass only if its text never
        // shows in a reply.
        WriteBytes(base / "secret.txt", ToBytes("the secret"));
        // A link inside root that resolves outside it: /perdemo/qmtx/escape must be refused
        // although its name has no dots or slashes.
        std::filesystem::create_symlink(base / "secret.txt", root / "escape");
        BankStartOptions options;
        options.root = root;
        // faults.txt is named but not written here, so the bank starts with no faults ("# source:
        // none") until a test writes the file or posts to the control endpoint.
        options.faults = faultsFile;
        // Started last, once the served tree exists; a failure to start throws, as the busy-port
        // test shows.
        bank = std::make_unique<BankProcess>(options);
    }

    // Sends one request to the service port over TLS, with host as the name the client asks for
    // and verifies against; localhost is the default.
    WireResult Service(const std::string& request, const std::string& host = "localhost")
    {
        return Exchange(bank->ports().service, request, {.tls = true, .hostName = host});
    }
    // Same as Service, but on the ebank (https) port.
    WireResult Ebank(const std::string& request, const std::string& host = "localhost")
    {
        return Exchange(bank->ports().https, request, {.tls = true, .hostName = host});
    }
    // Plain HTTP on the web port; no handshake or certificate is involved.
    WireResult Web(const std::string& request) { return Exchange(bank->ports().http, request); }

    // Reads or changes the fault set through /__control/faults on the web port; a body, when
    // given, is sent as text/plain.
    HttpMessage Control(const std::string& method, const std::optional<std::string>& body = std::nullopt)
    {
        const WireResult result = Web(MakeRequest(method, "/__control/faults", body, "text/plain"));
        // EXPECT rather than ASSERT, so the reply is still parsed and the caller can check its
        // status even after an unclean close.
        EXPECT_EQ(Closure::Clean, result.closure) << result.error;
        return ParseResponse(result.bytes);
    }

    void SetFaults(const std::string& text)
    {
        // Replaces the whole fault set: the control endpoint shows only the last posted set, as
        // the control test checks.
        const HttpMessage reply = Control("POST", text);
        // The body is printed on failure, since a refused set comes back as 400 with the line and
        // reason in it.
        ASSERT_EQ(200, reply.status) << reply.body;
    }

    // Declared before root and faultsFile, which are built from it in their initializers; members
    // initialize in declaration order, so moving it below them would use an unbuilt path.
    TempDir base;
    std::filesystem::path root = base / "root";
    std::filesystem::path faultsFile = base / "faults.txt";
    Bytes filePattern;
    // Held by pointer so it is built in SetUp after the files exist, not when the fixture is
    // constructed.
    std::unique_ptr<BankProcess> bank;
};

// One GET per entry: each result must report a completed handshake and X509_V_OK, close cleanly
// and answer 200 with an HTML page and a correct length.
TEST_F(BankServerTest, EveryPortAnswersOverVerifiedTlsWithALength)
{
    struct PortCase {
        const char* name;
        std::function<WireResult(const std::string&)> send;
        std::string path;
    };
    // The ebank port is asked under three host names and for two log-in pages; the service port
    // only for its root page under ca.varden.test.
    const PortCase cases[] = {
        {"web", [&](const std::string& r) { return Web(r); }, "/"},
        {"ebank as localhost", [&](const std::string& r) { return Ebank(r); }, "/"},
        {"ebank as ebank.varden.test", [&](const std::string& r) { return Ebank(r, "ebank.varden.test"); }, "/"},
        {"ebank as www.varden.test", [&](const std::string& r) { return Ebank(r, "www.varden.test"); }, "/"},
        {"ebank log-in page", [&](const std::string& r) { return Ebank(r, "ebank.varden.test"); },
         "/per/prelogin.do?_locale=zh_CN"},
        {"ebank enterprise log-in", [&](const std::string& r) { return Ebank(r); }, "/ent/prelogin.do"},
        {"service as ca.varden.test", [&](const std::string& r) { return Service(r, "ca.varden.test"); }, "/"},
    };
    for (const PortCase& c : cases) {
        // SCOPED_TRACE names the case in any failure, since all cases share the same assertions.
        SCOPED_TRACE(c.name);
        const WireResult result = c.send(MakeRequest("GET", c.path));
        // ASSERT ends the whole test, not just this case: without a handshake the checks after it
        // would only report noise.
        ASSERT_TRUE(result.handshakeOk) << result.error;
        EXPECT_EQ(X509_V_OK, result.verifyResult);
        EXPECT_EQ(Closure::Clean, result.closure) << result.error;
        const HttpMessage reply = ParseResponse(result.bytes);
        EXPECT_EQ(200, reply.status);
        ExpectFramed(reply);
        EXPECT_TRUE(Contains(reply.body, "<html>")) << reply.body;
    }
}

TEST_F(BankServerTest, ErrorsCarryALengthToo)
{
    struct ErrorCase {
        const char* name;
        std::function<WireResult(const std::string&)> send;
        std::string request;
        int status;
    };
    // Lambdas over the fixture helpers, so each fits the std::function slot in ErrorCase.
    const auto service = [&](const std::string& r) { return Service(r); };
    const auto web = [&](const std::string& r) { return Web(r); };
    const auto ebank = [&](const std::string& r) { return Ebank(r); };
    // Where the HTTP layer cannot read the request it answers but keeps the
    // connection for its keep-alive time; the answer is all that counts.
    const auto webBriefly = [&](const std::string& r) {
        // Plain web port; the 1500 ms timeout ends the wait for a server close, and the case then
        // judges only the bytes already received.
        return Exchange(bank->ports().http, r, {.timeout = milliseconds(1500)});
    };

    // Covers 404, 405, 403, 400 and 413. Traversal here must be exactly 403, while the broader
    // traversal test accepts 403 or 404; the 413 case posts over 2 MiB of form data to the service
    // endpoint.
    const ErrorCase cases[] = {
        {"unknown page on web", web, MakeRequest("GET", "/nothing"), 404},
        {"unknown page on ebank", ebank, MakeRequest("GET", "/per/cfcacomm.do"), 404},
        {"missing download", service, MakeRequest("GET", "/perdemo/qmtx/missing.bin"), 404},
        {"download folder", service, MakeRequest("GET", "/perdemo/qmtx/sub"), 404},
        {"service read with GET", service, MakeRequest("GET", "/per/cfcacomm.do"), 405},
        {"download posted", service, MakeRequest("POST", "/perdemo/qmtx/f.bin", "x"), 405},
        {"page deleted", web, MakeRequest("DELETE", "/"), 405},
        {"control on the service port", service, MakeRequest("GET", "/__control/faults"), 404},
        {"traversal", service, MakeRequest("GET", "/perdemo/qmtx/../secret.txt"), 403},
        {"request line the server cannot read", webBriefly, "BOGUS\r\nConnection: close\r\n\r\n", 400},
        {"body above the limit", service,
         MakeRequest("POST", "/per/cfcacomm.do", "AssistantMessage=" + std::string(2 * 1024 * 1024, '0')), 413},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Closure is not checked: the webBriefly case ends by timeout, and the others only need a
        // full reply.
        const WireResult result = c.send(c.request);
        const HttpMessage reply = ParseResponse(result.bytes);
        EXPECT_EQ(c.status, reply.status) << result.bytes;
        ExpectFramed(reply);
        // A non-empty body makes the length check meaningful; a bare status with Content-Length 0
        // would pass ExpectFramed alone.
        EXPECT_FALSE(reply.body.empty());
    }
}

TEST_F(BankServerTest, HeadAnnouncesTheLengthWithoutABody)
{
    // HEAD on the service download path for the 300000-byte file made in SetUp.
    const WireResult result = Service(MakeRequest("HEAD", "/perdemo/qmtx/sub/nested.dll"));
    const HttpMessage reply = ParseResponse(result.bytes);
    EXPECT_EQ(200, reply.status);
    // The announced size is the file's, while the connection carries no body.
    EXPECT_EQ("300000", reply.Header("content-length"));
    EXPECT_TRUE(reply.body.empty());
}

TEST_F(BankServerTest, DownloadsServeTheTreeByteForByte)
{
    struct FileCase {
        const char* target;
        std::filesystem::path file;
        const char* contentType;
    };
    // An encoded backslash (%5C) must reach the same file as a forward slash and a query string is
    // ignored; .bin and .dll go out as octet-stream, .txt and .ini as UTF-8 text.
    const FileCase cases[] = {
        {"/perdemo/qmtx/f.bin", root / "f.bin", "application/octet-stream"},
        {"/perdemo/qmtx/sub/nested.dll", root / "sub" / "nested.dll", "application/octet-stream"},
        {"/perdemo/qmtx/sub%5Cnested.dll", root / "sub" / "nested.dll", "application/octet-stream"},
        {"/perdemo/qmtx/empty.txt", root / "empty.txt", "text/plain; charset=utf-8"},
        {"/perdemo/qmtx/with%20space.ini?x=1", root / "with space.ini", "text/plain; charset=utf-8"},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.target);
        // Asked as ebank.varden.test, a name the service certificate verifies under, as the TLS
        // test also shows.
        const WireResult result = Service(MakeRequest("GET", c.target), "ebank.varden.test");
        EXPECT_EQ(Closure::Clean, result.closure) << result.error;
        const HttpMessage reply = ParseResponse(result.bytes);
        EXPECT_EQ(200, reply.status);
        ExpectFramed(reply);
        // Expected bytes are read back from disk rather than from filePattern, so every case, the
        // nested and empty files included, compares with what was written.
        EXPECT_EQ(Text(ReadBytes(c.file)), reply.body);
        EXPECT_EQ(c.contentType, reply.Header("content-type"));
    }
}

// Reads a process's peak resident set size in KiB from the VmHWM line of /proc/<pid>/status; -1
// when the file or the line is missing.
long PeakResidentKib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // substr(6) drops "VmHWM:"; std::stol skips the spaces and stops at " kB", so "VmHWM:
        // 12345 kB" gives 12345.
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    }
    return -1;
}

TEST_F(BankServerTest, LargeDownloadsAreStreamedNotHeldInMemory)
{
    // 96 MiB, twice the memory ceiling checked at the end.
    constexpr std::uint64_t kSize = 96ull * 1024 * 1024;
    {
        // Seeking to the last offset and writing a single byte gives a file of kSize bytes whose
        // final byte is known; the bytes before it read back as zeros.
        std::ofstream big(root / "big.bin", std::ios::binary);
        big.seekp(static_cast<std::streamoff>(kSize - 1));
        big.put('\x5A');
    }
    // Exchange is called directly to raise the timeout to 60 s for the 96 MiB transfer.
    const WireResult result = Exchange(bank->ports().service, MakeRequest("GET", "/perdemo/qmtx/big.bin"),
                                       {.tls = true, .timeout = milliseconds(60000)});
    EXPECT_EQ(Closure::Clean, result.closure) << result.error;
    const HttpMessage reply = ParseResponse(result.bytes);
    EXPECT_EQ(std::to_string(kSize), reply.Header("content-length"));
    // ASSERT before back(): on an empty body back() is undefined, so the test stops first.
    ASSERT_EQ(kSize, reply.body.size());
    EXPECT_EQ('\x5A', reply.body.back());
    // VmHWM is the high-water mark over the process's life, so reading it after the transfer
    // catches the largest resident size reached while sending.
    const long peak = PeakResidentKib(bank->pid());
    ASSERT_GT(peak, 0);
    // 48 * 1024 KiB is 48 MiB, half the 96 MiB file; a server holding the whole file in memory
    // would pass this mark.
    EXPECT_LT(peak, 48 * 1024) << "the server's peak memory suggests the file was read whole";
}

TEST_F(BankServerTest, PathsLeadingOutOfTheRootAreRefused)
{
    // Dot segments plain, percent-encoded in either case, hidden behind encoded slashes or
    // backslashes, raw backslashes, an empty segment before .., and the symlink from SetUp; each
    // aims at secret.txt outside the root.
    const char* targets[] = {
        "/perdemo/qmtx/../secret.txt",
        "/perdemo/qmtx/%2e%2e/secret.txt",
        "/perdemo/qmtx/sub/%2E%2E/%2E%2E/secret.txt",
        "/perdemo/qmtx/sub%2f..%2f..%2fsecret.txt",
        "/perdemo/qmtx/..%5csecret.txt",
        "/perdemo/qmtx/sub\\..\\..\\secret.txt",
        "/perdemo/qmtx/escape",
        "/perdemo/qmtx//../secret.txt",
    };
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        const HttpMessage reply = ParseResponse(Service(MakeRequest("GET", target)).bytes);
        // Either refusal is accepted; the body check below is the one that shows nothing leaked.
        EXPECT_TRUE(reply.status == 403 || reply.status == 404) << reply.status;
        EXPECT_FALSE(Contains(reply.body, "the secret"));
        ExpectFramed(reply);
    }
}


TEST_F(BankServerTest, ServiceAnswersTimeAndIdentifyingCodeOverTheWire)
{
    // Posts one XML request as the AssistantMessage form body to /per/cfcacomm.do and checks the
    // common reply frame before returning the body.
    const auto post = [&](const std::string& xml) {
        const WireResult result = Service(MakeRequest("POST", "/per/cfcacomm.do", AssistantBody(xml)),
                                          "ebank.varden.test");
        EXPECT_EQ(Closure::Clean, result.closure) << result.error;
        const HttpMessage reply = ParseResponse(result.bytes);
        EXPECT_EQ(200, reply.status);
        ExpectFramed(reply);
        // Every reply, success or ER01, opens with the same declaration and a code element first.
        EXPECT_TRUE(reply.body.starts_with(R"(<?xml version="1.0" encoding="UTF-8"?><response><code>)")) << reply.body;
        return reply.body;
    };
    const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

    // Type 1001: code 2000, with time and passtime elements.
    const std::string time = post(declaration + "<request><type>1001</type></request>");
    EXPECT_TRUE(Contains(time, "<code>2000</code><time>")) << time;
    EXPECT_TRUE(Contains(time, "<passtime>")) << time;

    const std::string code = post(declaration + "<request><type>2001</type></request>");
    EXPECT_TRUE(Contains(code, "<code>2000</code><sessionId>")) << code;
    // 11 is the length of "<sessionId>", so idStart is the id's first character; for
    // "<sessionId>ab12</sessionId>" the substr yields "ab12".
    const std::size_t idStart = code.find("<sessionId>") + 11;
    const std::string id = code.substr(idStart, code.find("</sessionId>") - idStart);
    // 13 is the length of "<imageBase64>"; the text up to the closing tag is decoded into the
    // picture bytes.
    const std::size_t imageStart = code.find("<imageBase64>") + 13;
    const Bytes picture = Base64Decode(code.substr(imageStart, code.find("</imageBase64>") - imageStart));
    ASSERT_GT(picture.size(), 2u);
    // A BMP file starts with the two bytes "BM"; the size check before it keeps the two-byte slice
    // in range.
    EXPECT_EQ("BM", std::string(picture.begin(), picture.begin() + 2));

    // The session remembers the code; the control endpoint tells it.
    const HttpMessage session = ParseResponse(Web(MakeRequest("GET", "/__control/sessions/" + id)).bytes);
    EXPECT_EQ(200, session.status);
    // The control endpoint answers with what the session stored; its body is expected to be
    // exactly 4 bytes.
    EXPECT_EQ(4u, session.body.size()) << session.body;
    // An id the bank never issued is 404, not an empty 200.
    EXPECT_EQ(404, ParseResponse(Web(MakeRequest("GET", "/__control/sessions/nope")).bytes).status);

    const std::string unknown = post(declaration + "<request><type>7777</type></request>");
    EXPECT_TRUE(Contains(unknown, "<code>ER01</code><message>")) << unknown;
    // Not a request document at all, sent under the default localhost name; it still gets an ER01
    // reply rather than an HTTP error.
    const std::string garbage = [&] {
        const WireResult result =
            Service(MakeRequest("POST", "/per/cfcacomm.do", std::string("AssistantMessage=xyz")));
        return ParseResponse(result.bytes).body;
    }();
    EXPECT_TRUE(Contains(garbage, "<code>ER01</code>")) << garbage;

    // The log records each service call with its request type and the code answered.
    const std::string log = bank->Log();
    EXPECT_TRUE(Contains(log, "POST /per/cfcacomm.do -> 200 (type 1001, code 2000)")) << log;
    EXPECT_TRUE(Contains(log, "(type 7777, code ER01)")) << log;
}

// One row of the fault table: the rule text posted to the control endpoint, the path then
// requested on the service port, and a check given the result and the 5000 bytes of f.bin.
struct WireFaultCase {
    const char* rule;
    const char* target;
    std::function<void(const WireResult&, const Bytes& file)> check;
};

TEST_F(BankServerTest, EveryFaultSwitchShowsOnTheWire)
{
    // First n bytes of the file as text, the form in which ParseResponse gives the body.
    const auto body = [](const Bytes& file, std::size_t n) { return std::string(file.begin(), file.begin() + n); };
    // Where header and bytes disagree (length=10, length=2000000, extra=7, truncate=100), the
    // checks expect the body to be everything that arrived before the close, not what the header
    // announced.
    const WireFaultCase cases[] = {
        {"/perdemo/qmtx/f.bin status=500", "/perdemo/qmtx/f.bin",
         [](const WireResult& r, const Bytes&) {
             const HttpMessage m = ParseResponse(r.bytes);
             EXPECT_EQ(500, m.status);
             ExpectFramed(m);
             EXPECT_TRUE(Contains(m.body, "500 Internal Server Error"));
             // The fault reply names the rule that caused it in x-varden-fault.
             EXPECT_EQ("/perdemo/qmtx/f.bin status=500", m.Header("x-varden-fault"));
         }},
        {"/perdemo/qmtx/* status=404", "/perdemo/qmtx/f.bin",
         [](const WireResult& r, const Bytes&) { EXPECT_EQ(404, ParseResponse(r.bytes).status); }},
        {"/perdemo/qmtx/f.bin no-length", "/perdemo/qmtx/f.bin",
         [&](const WireResult& r, const Bytes& file) {
             const HttpMessage m = ParseResponse(r.bytes);
             EXPECT_EQ(200, m.status);
             // no-length: neither Content-Length nor chunked encoding, so the client can only find
             // the end by the close announced in Connection: close.
             EXPECT_FALSE(m.Has("content-length"));
             EXPECT_FALSE(m.Has("transfer-encoding"));
             EXPECT_EQ("close", m.Header("connection"));
             EXPECT_EQ(body(file, file.size()), m.body);
             EXPECT_EQ(Closure::Clean, r.closure);
         }},
        {"/perdemo/qmtx/f.bin length=10", "/perdemo/qmtx/f.bin",
         [&](const WireResult& r, const Bytes& file) {
             const HttpMessage m = ParseResponse(r.bytes);
             EXPECT_EQ("10", m.Header("content-length"));
             // length=10 misstates the size, yet all 5000 bytes are sent; the parsed body is
             // everything received, not the first 10.
             EXPECT_EQ(body(file, file.size()), m.body);
             EXPECT_EQ(Closure::Clean, r.closure);
         }},
        {"/perdemo/qmtx/f.bin length=2000000", "/perdemo/qmtx/f.bin",
         [&](const WireResult& r, const Bytes& file) {
             const HttpMessage m = ParseResponse(r.bytes);
             EXPECT_EQ("2000000", m.Header("content-length"));
             // length=2000000 announces far more than exists; only the 5000 real bytes arrive.
             EXPECT_EQ(file.size(), m.body.size());
         }},
        {"/perdemo/qmtx/f.bin extra=7", "/perdemo/qmtx/f.bin",
         [&](const WireResult& r, const Bytes& file) {
             const HttpMessage m = ParseResponse(r.bytes);
             EXPECT_EQ(std::to_string(file.size()), m.Header("content-length"));
             // extra=7 sends 7 bytes past the announced 5000, so 5007 arrive, and the first 5000
             // must still be the file.
             ASSERT_EQ(file.size() + 7, m.body.size());
             EXPECT_EQ(body(file, file.size()), m.body.substr(0, file.size()));
             EXPECT_EQ(Closure::Clean, r.closure);
         }},
        {"/perdemo/qmtx/f.bin truncate=100", "/perdemo/qmtx/f.bin",
         [&](const WireResult& r, const Bytes& file) {
             const HttpMessage m = ParseResponse(r.bytes);
             EXPECT_EQ(std::to_string(file.size()), m.Header("content-length"));
             // truncate=100 keeps the true Content-Length of 5000 but sends 100 bytes, then closes
             // cleanly rather than resetting.
             EXPECT_EQ(body(file, 100), m.body);
             EXPECT_EQ(Closure::Clean, r.closure);
         }},
        {"/perdemo/qmtx/f.bin reset", "/perdemo/qmtx/f.bin",
         [](const WireResult& r, const Bytes&) {
             // reset comes after the handshake: TLS completes, then the connection is reset before
             // any byte of a reply.
             EXPECT_TRUE(r.handshakeOk);
             EXPECT_EQ("", r.bytes);
             EXPECT_EQ(Closure::Reset, r.closure) << r.error;
         }},
        {"/perdemo/qmtx/f.bin delay=600", "/perdemo/qmtx/f.bin",
         [&](const WireResult& r, const Bytes& file) {
             // delay=600 holds the reply at least 600 ms; the body is unchanged.
             EXPECT_GE(r.elapsed, milliseconds(600));
             const HttpMessage m = ParseResponse(r.bytes);
             EXPECT_EQ(200, m.status);
             EXPECT_EQ(body(file, file.size()), m.body);
         }},
        {"/perdemo/qmtx/f.bin fill=0", "/perdemo/qmtx/f.bin",
         [](const WireResult& r, const Bytes&) {
             const HttpMessage m = ParseResponse(r.bytes);
             // fill=0 replaces the body with nothing and announces 0.
             EXPECT_EQ("0", m.Header("content-length"));
             EXPECT_EQ("", m.body);
         }},
        {"/perdemo/qmtx/f.bin fill=10240 no-length", "/perdemo/qmtx/f.bin",
         [](const WireResult& r, const Bytes&) {
             const HttpMessage m = ParseResponse(r.bytes);
             EXPECT_FALSE(m.Has("content-length"));
             // fill=10240 gives 10240 'x' bytes in place of the file; with no-length, no header
             // frames them.
             EXPECT_EQ(std::string(10240, 'x'), m.body);
         }},
        {"/perdemo/qmtx/f.bin status=503 delay=300 truncate=20", "/perdemo/qmtx/f.bin",
         [](const WireResult& r, const Bytes&) {
             EXPECT_GE(r.elapsed, milliseconds(300));
             const HttpMessage m = ParseResponse(r.bytes);
             // Switches combine on one line: a 503 after at least 300 ms, cut to 20 body bytes
             // under a larger announced length.
             EXPECT_EQ(503, m.status);
             EXPECT_EQ(20u, m.body.size());
             EXPECT_GT(std::stoul(m.Header("content-length")), 20u);
         }},
        {"/perdemo/qmtx/f.bin redirect=http://localhost:81/f.bin", "/perdemo/qmtx/f.bin",
         [](const WireResult& r, const Bytes&) {
             const HttpMessage m = ParseResponse(r.bytes);
             EXPECT_EQ(302, m.status);
             // redirect alone answers 302 with the target in Location, still framed.
             EXPECT_EQ("http://localhost:81/f.bin", m.Header("location"));
             ExpectFramed(m);
         }},
        {"/perdemo/qmtx/f.bin status=301 redirect=https://ca.varden.test:9444/x", "/perdemo/qmtx/f.bin",
         [](const WireResult& r, const Bytes&) {
             const HttpMessage m = ParseResponse(r.bytes);
             EXPECT_EQ(301, m.status);
             // An explicit status replaces the 302 for a redirect.
             EXPECT_EQ("https://ca.varden.test:9444/x", m.Header("location"));
         }},
        // A rule for another path leaves this one alone.
        {"/perdemo/qmtx/other.bin reset", "/perdemo/qmtx/f.bin",
         [&](const WireResult& r, const Bytes& file) {
             const HttpMessage m = ParseResponse(r.bytes);
             // The reset rule for other.bin must not touch f.bin.
             EXPECT_EQ(200, m.status);
             EXPECT_EQ(body(file, file.size()), m.body);
         }},
    };
    // Each rule is posted before its request and replaces the previous one, so cases do not stack.
    for (const WireFaultCase& c : cases) {
        SCOPED_TRACE(c.rule);
        SetFaults(c.rule);
        // Requested under the default localhost name on the service port.
        c.check(Service(MakeRequest("GET", c.target)), filePattern);
    }
    const std::string log = bank->Log();
    // The log line for a truncated reply records the announced length, the bytes actually sent and
    // the rule applied.
    EXPECT_TRUE(Contains(log, "GET /perdemo/qmtx/f.bin -> 200, Content-Length 5000, 100 body bytes sent, closed "
                              "[fault: /perdemo/qmtx/f.bin truncate=100]"))
        << log;
    // A reset reply is logged as such, with its rule.
    EXPECT_TRUE(Contains(log, "GET /perdemo/qmtx/f.bin -> connection reset [fault: /perdemo/qmtx/f.bin reset]")) << log;
}

// A stalled request gets not a byte; the bank lets the connection go as soon
// as the client gives up, so stalls do not pile up in its workers.
TEST_F(BankServerTest, AStallAnswersNothingUntilTheClientGoes)
{
    // stall: the request is held without any answer.
    SetFaults("/perdemo/qmtx/f.bin stall");
    const WireResult stalled = Exchange(bank->ports().service, MakeRequest("GET", "/perdemo/qmtx/f.bin"),
                                        {.tls = true, .timeout = milliseconds(1500)});
    EXPECT_TRUE(stalled.handshakeOk);
    EXPECT_EQ("", stalled.bytes);
    // Zero bytes and a client timeout after the full 1500 ms: a stall, not a close or reset from
    // the bank.
    EXPECT_EQ(Closure::TimedOut, stalled.closure) << stalled.error;
    EXPECT_GE(stalled.elapsed, milliseconds(1500));
    // The bank notices the client's close within its polling step.
    bool released = false;
    // Polls the log every 100 ms for up to 50 rounds, 5 s in all, for the line the bank writes
    // once it sees the client go.
    for (int i = 0; i < 50 && !released; ++i) {
        std::this_thread::sleep_for(milliseconds(100));
        released = Contains(bank->Log(), "GET /perdemo/qmtx/f.bin -> no answer, the client closed the connection after");
    }
    EXPECT_TRUE(released) << bank->Log();
    // Other paths are served meanwhile.
    EXPECT_EQ(200, ParseResponse(Service(MakeRequest("GET", "/")).bytes).status);
}

TEST_F(BankServerTest, FaultsWorkOnPlainHttpAndOnServiceReplies)
{
    // Four rules in one post, one per line: each applies to its own path, so the rule for / does
    // not reach /index.html, and /nothing keeps its 404.
    SetFaults("/ truncate=10\n/index.html reset\n/nothing no-length\n/per/cfcacomm.do fill=10241 no-length\n");
    const HttpMessage truncated = ParseResponse(Web(MakeRequest("GET", "/")).bytes);
    // truncate=10 on the web page: 10 bytes arrive under a larger announced length.
    EXPECT_EQ(10u, truncated.body.size());
    EXPECT_GT(std::stoul(truncated.Header("content-length")), 10u);

    // reset works without TLS too: nothing is received and the connection is reset.
    const WireResult reset = Web(MakeRequest("GET", "/index.html"));
    EXPECT_EQ(Closure::Reset, reset.closure) << reset.error;
    EXPECT_EQ("", reset.bytes);

    const WireResult unframed = Web(MakeRequest("GET", "/nothing"));
    const HttpMessage notFound = ParseResponse(unframed.bytes);
    // no-length applies to an error reply as well: the 404 page comes unframed and the close ends
    // it.
    EXPECT_EQ(404, notFound.status);
    EXPECT_FALSE(notFound.Has("content-length"));
    EXPECT_TRUE(Contains(notFound.body, "404 Not Found"));
    EXPECT_EQ(Closure::Clean, unframed.closure);

    // fill=10241 replaces the XML reply with 10241 bytes sent without a length; this request body
    // carries no XML declaration and is still answered 200.
    const HttpMessage service = ParseResponse(
        Service(MakeRequest("POST", "/per/cfcacomm.do", AssistantBody("<request><type>1001</type></request>"))).bytes);
    EXPECT_EQ(200, service.status);
    EXPECT_FALSE(service.Has("content-length"));
    EXPECT_EQ(10241u, service.body.size());
}

TEST_F(BankServerTest, ControlPathsAreNeverFaulted)
{
    // A wildcard reset, which the last check confirms for /.
    SetFaults("* reset");
    // The control GET still answers and shows the rule in force, so even a rule matching every
    // path leaves the endpoint usable.
    const HttpMessage shown = Control("GET");
    EXPECT_EQ(200, shown.status);
    EXPECT_TRUE(Contains(shown.body, "* reset"));
    EXPECT_EQ(Closure::Reset, Web(MakeRequest("GET", "/")).closure);
}

TEST_F(BankServerTest, TlsFaultsFailVerificationForTheRightReason)
{
    struct TlsCase {
        const char* faults;
        long verifyResult;
    };
    // Each tls= switch changes the certificate the TLS ports present and maps to the verification
    // error a client checking against the test root gets; tls=normal brings back a passing chain.
    const TlsCase cases[] = {
        {"tls=untrusted", X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN},
        {"tls=wrong-name", X509_V_ERR_HOSTNAME_MISMATCH},
        {"tls=expired", X509_V_ERR_CERT_HAS_EXPIRED},
        {"tls=normal", X509_V_OK},
    };
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.faults);
        SetFaults(c.faults);
        // Both TLS ports under both host names must give the same result, so the switch reaches
        // every TLS listener regardless of the name asked for; the web port is checked afterwards
        // to still answer 200.
        for (const int port : {bank->ports().https, bank->ports().service}) {
            for (const char* host : {"localhost", "ebank.varden.test"}) {
                SCOPED_TRACE(std::string(host) + ":" + std::to_string(port));
                const WireResult result =
                    Exchange(port, MakeRequest("GET", "/"), {.tls = true, .hostName = host});
                EXPECT_EQ(c.verifyResult, result.verifyResult) << result.error;
                // handshakeOk is expected exactly when the verify result is X509_V_OK.
                EXPECT_EQ(c.verifyResult == X509_V_OK, result.handshakeOk);
            }
        }
        // Plain HTTP carries on.
        EXPECT_EQ(200, ParseResponse(Web(MakeRequest("GET", "/")).bytes).status);
    }
}

TEST_F(BankServerTest, AConnectionFromBeforeACertificateSwitchIsClosedUnanswered)
{
    // One TLS connection kept open across the switch; the request has no Connection: close, so the
    // connection stays open after the first answer.
    TlsConnection connection(bank->ports().service);
    const std::string keepAlive = "GET /perdemo/qmtx/f.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_TRUE(connection.Send(keepAlive));
    const auto first = connection.ReadResponse();
    // ASSERT: without the first response there is no reused connection to test.
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(200, first->status);

    // The switch comes while that connection is idle.
    SetFaults("tls=wrong-name");
    ASSERT_TRUE(connection.Send(keepAlive));
    // The second request on the old connection gets no response at all: a connection made under a
    // certificate no longer in force is closed.
    EXPECT_FALSE(connection.ReadResponse().has_value());
    // A new connection meets the certificate in force.
    EXPECT_EQ(X509_V_ERR_HOSTNAME_MISMATCH, Service(MakeRequest("GET", "/")).verifyResult);
    // The log gives the reason for the unanswered close.
    EXPECT_TRUE(Contains(bank->Log(), "closed unanswered: the connection was made with the normal certificate"));
}

TEST_F(BankServerTest, ControlEndpointShowsReplacesAndClears)
{
    // The faults file from SetUp does not exist, so the bank starts with no source and no rules.
    HttpMessage shown = Control("GET");
    EXPECT_EQ(200, shown.status);
    EXPECT_EQ("# source: none\n", shown.body);

    // The comment line is dropped, and the tls switch is listed before the path rule although
    // posted after it.
    const HttpMessage set = Control("POST", "# comment\n/per/cfcacomm.do delay=3000\ntls=untrusted\n");
    EXPECT_EQ(200, set.status);
    EXPECT_EQ("tls=untrusted\n/per/cfcacomm.do delay=3000\n", set.body);
    shown = Control("GET");
    // GET shows the same set, headed by its source: control.
    EXPECT_EQ("# source: control\ntls=untrusted\n/per/cfcacomm.do delay=3000\n", shown.body);

    // The second rule has an unknown switch, so the whole post is refused with 400, its valid
    // first rule included, and the set shown before stays in force.
    const HttpMessage refused = Control("POST", "/a status=500\n/b sideways\n");
    EXPECT_EQ(400, refused.status);
    ExpectFramed(refused);
    EXPECT_TRUE(Contains(refused.body, "error: line 2: unknown switch 'sideways'")) << refused.body;
    EXPECT_EQ(shown.body, Control("GET").body);

    // DELETE empties the set, but the source stays control.
    EXPECT_EQ(200, Control("DELETE").status);
    EXPECT_EQ("# source: control\n", Control("GET").body);
    // PUT is not a control method: 405.
    EXPECT_EQ(405, Control("PUT", "x").status);
}

TEST_F(BankServerTest, FaultsFileIsFollowedRequestByRequest)
{
    // Each status() call is a fresh request and the faults file is rewritten between calls; the
    // bank picks up the new text for the next request with no signal or control call.
    const auto status = [&] { return ParseResponse(Service(MakeRequest("GET", "/perdemo/qmtx/f.bin")).bytes).status; };
    const auto write = [&](const std::string& text) { WriteBytes(faultsFile, ToBytes(text)); };
    EXPECT_EQ(200, status());
    write("/perdemo/qmtx/f.bin status=503\n");
    EXPECT_EQ(503, status());
    write("/perdemo/qmtx/f.bin status=502\n");
    EXPECT_EQ(502, status());
    write("/perdemo/qmtx/f.bin status=9999\n"); // refused, the 502 stays
    EXPECT_EQ(502, status());
    // A refused file is logged with its reason, and the rules from before stay in force.
    EXPECT_TRUE(Contains(bank->Log(), "refused, the faults in force stay: line 1: status=9999 is larger than 599"));
    write("tls=untrusted\n");
    // tls switches in the file take effect too.
    EXPECT_EQ(X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, Service(MakeRequest("GET", "/")).verifyResult);
    // Removing the file clears its rules: f.bin answers 200 again, and the control GET shows the
    // source as removed.
    std::filesystem::remove(faultsFile);
    EXPECT_EQ(200, status());
    EXPECT_TRUE(Contains(Control("GET").body, "(removed)"));
}

TEST(BankProcessTest, StopsCleanlyOnTermAndInterrupt)
{
    // Both stop signals are tried, each on a fresh process with a pid file in its own directory.
    for (const int signalNumber : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signalNumber);
        TempDir dir;
        BankStartOptions options;
        options.pidFile = dir / "bank.pid";
        BankProcess bank(options);
        // The pid file holds the process id and a newline while the bank runs.
        EXPECT_EQ(std::to_string(bank.pid()) + "\n", Text(ReadBytes(dir / "bank.pid")));
        // A delayed answer in progress does not hold the stop up.
        const auto post = [&] {
            const WireResult set =
                Exchange(bank.ports().http, MakeRequest("POST", "/__control/faults", "/ delay=60000", "text/plain"));
            ASSERT_EQ(200, ParseResponse(set.bytes).status);
        };
        post();
        // A service request waits in the delay on its own thread; its 20 s timeout bounds the join
        // below if the bank never closes it.
        std::thread waiting([&] {
            Exchange(bank.ports().service, MakeRequest("GET", "/"), {.tls = true, .timeout = milliseconds(20000)});
        });
        // 300 ms for the request to reach the bank and enter the delay before the signal.
        std::this_thread::sleep_for(milliseconds(300));
        const auto start = std::chrono::steady_clock::now();
        ::kill(bank.pid(), signalNumber);
        // Stop() sends SIGTERM again, which is harmless, and reaps the exit status.
        const int exitCode = bank.Stop(std::chrono::seconds(12));
        // Joined after Stop, so the thread ends either by the bank closing the connection or by
        // its own timeout.
        waiting.join();
        EXPECT_EQ(0, exitCode) << bank.Log();
        // Under 8 s although the delayed answer had most of a minute left: the stop does not wait
        // for it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
        // The pid file is removed on a clean stop.
        EXPECT_FALSE(std::filesystem::exists(dir / "bank.pid"));
        EXPECT_TRUE(Contains(bank.Log(), "stopped")) << bank.Log();
    }
}

TEST(BankProcessTest, ABusyPortIsReportedAndNothingStarts)
{
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(blocker, 1));
    socklen_t length = sizeof address;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    BankStartOptions options;
    // Only the web port is set to the busy one.
    options.ports.http = port;
    try {
        BankProcess bank(options);
        // Reached only if the constructor returns; a busy port must make it throw.
        ADD_FAILURE() << "started on a busy port";
    } catch (const std::runtime_error& error) {
        // The message names the address, the port and which listener, web, failed.
        EXPECT_TRUE(Contains(error.what(), "cannot listen on 127.0.0.1:" + std::to_string(port) + " (web)"))
            << error.what();
    }
    ::close(blocker);
}

TEST(BankProcessTest, CommandLineMistakesFailWithAMessage)
{
    // Usage mistakes: the synopsis and a hint, exit status 2.
    const std::vector<std::vector<std::string>> usage = {
        {},
        {"run"},
        {"serve", "--bogus"},
        {"serve", "--http-port"},
        {"serve", "--http-port", "70000"},
        {"serve", "--https-port", "x"},
        {"serve", "--root", "a", "--root", "b"},
    };
    // No command, an unknown command, an unknown option, a missing, out-of-range or non-numeric
    // port, a repeated --root: each must exit 2 with the program prefix, the synopsis and the help
    // hint.
    for (const auto& args : usage) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ProcessResult result = RunProcess(VARDEN_BANK_EXE, args);
        EXPECT_EQ(2, result.exitCode);
        EXPECT_TRUE(result.err.starts_with("varden-bank: ")) << result.err;
        EXPECT_TRUE(Contains(result.err, "usage: varden-bank serve [OPTIONS]\nTry 'varden-bank --help'.")) << result.err;
        // The full help text, which contains tls=normal, must not follow a mistake; only the short
        // hint.
        EXPECT_FALSE(Contains(result.err, "tls=normal")) << "the whole help after a mistake";
    }
    // Well-formed, but the start fails: exit status 1 with the reason.
    const std::vector<std::vector<std::string>> failures = {
        {"serve", "--pki", "/nonexistent"},
        {"serve", "--pki", TestPkiDir().string(), "--root", "/nonexistent/root", "--http-port", "0",
         "--https-port", "0", "--service-port", "0"},
    };
    // Valid arguments whose start fails exit 1 with an "error: " line; the second case uses the
    // real test PKI and port 0 for every listener, so the missing root is what it runs into.
    for (const auto& args : failures) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ProcessResult result = RunProcess(VARDEN_BANK_EXE, args);
        EXPECT_EQ(1, result.exitCode);
        EXPECT_TRUE(result.err.starts_with("error: ")) << result.err;
    }
    // --help prints the whole text to stdout and exits 0, including the tls switch list and the
    // control endpoint.
    const ProcessResult help = RunProcess(VARDEN_BANK_EXE, {"--help"});
    EXPECT_EQ(0, help.exitCode);
    EXPECT_TRUE(Contains(help.out, "varden-bank serve [OPTIONS]"));
    EXPECT_TRUE(Contains(help.out, "tls=normal|untrusted|wrong-name"));
    EXPECT_TRUE(Contains(help.out, "POST   /__control/faults"));
}

} // namespace
