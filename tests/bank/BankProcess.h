// The demo bank as the tests meet it: the real varden-bank program started
// as a child on free ports, with a raw client that reads exactly what comes
// over the wire (plain TCP or TLS verified against the test root).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace varden::testing {

// A test PKI made once for all bank tests (in the build tree, by the
// publishing kit's own PKI init, which is safe against parallel runs).
const std::filesystem::path& TestPkiDir();

struct BankPorts {
    int http = 0;
    int https = 0;
    int service = 0;
};

struct BankStartOptions {
    std::optional<std::filesystem::path> root;
    std::optional<std::filesystem::path> faults;
    std::optional<std::filesystem::path> pidFile;
    std::optional<std::filesystem::path> pki; // default: TestPkiDir()
    // Fixed ports; 0 lets the bank pick free ones (the default, so parallel
    // test runs never collide).
    BankPorts ports;
    std::vector<std::string> extraArgs;
};

class BankProcess {
public:
    // Starts varden-bank serve and waits (at most 20 s) until it reports its
    // ports; throws when it does not come up.
    explicit BankProcess(BankStartOptions options = {});
    BankProcess(const BankProcess&) = delete;
    BankProcess& operator=(const BankProcess&) = delete;
    // Stops it (SIGTERM, then SIGKILL after 15 s) unless Stop already did.
    ~BankProcess();

    const BankPorts& ports() const { return ports_; }
    pid_t pid() const { return pid_; }
    // Sends SIGTERM and waits at most `limit`; returns the exit status, or
    // -1 when it did not exit normally in time (it is then killed).
    int Stop(std::chrono::seconds limit = std::chrono::seconds(15));
    // What the bank wrote on stderr so far.
    std::string Log() const;

private:
    TempDir work_;
    pid_t pid_ = -1;
    BankPorts ports_;
};

enum class Closure {
    Clean,   // the peer closed (FIN, with or without TLS close_notify)
    Reset,   // ECONNRESET
    TimedOut,
    Failed,  // connect or handshake failed, or another error
};

struct WireResult {
    bool connected = false;
    bool handshakeOk = false; // always true on plain connections that connected
    long verifyResult = 0;    // X509_V_OK or the verification error
    std::string bytes;        // everything read
    Closure closure = Closure::Failed;
    std::chrono::milliseconds elapsed{0};
    std::string error;
};

struct WireOptions {
    bool tls = false;
    std::string hostName = "localhost"; // SNI and the name verified
    std::chrono::milliseconds timeout{10000};
};

// Connects to 127.0.0.1:`port`, sends `request` as it is, reads until the
// peer closes or the time-out passes.
WireResult Exchange(int port, const std::string& request, const WireOptions& options = {});

// A request with "Connection: close" and, when `body` is given, a
// Content-Length.
std::string MakeRequest(const std::string& method, const std::string& target,
                        const std::optional<std::string>& body = std::nullopt,
                        const std::string& contentType = "application/x-www-form-urlencoded");

struct HttpMessage {
    int status = 0;
    std::multimap<std::string, std::string> headers; // names in lower case
    std::string body;                                 // everything after the head

    bool Has(const std::string& name) const { return headers.count(name) > 0; }
    std::string Header(const std::string& name) const;
};

// Splits a response into head and body; status 0 when there is no head.
HttpMessage ParseResponse(const std::string& bytes);

// One TLS connection kept open across requests, as a browser or WinINet
// keeps it alive.
class TlsConnection {
public:
    // Connects and completes a verified handshake; throws when it cannot.
    explicit TlsConnection(int port, const std::string& hostName = "localhost");
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;
    ~TlsConnection();

    bool Send(const std::string& request);
    // The next response, its body read by Content-Length; nothing when the
    // server closes before sending a byte.
    std::optional<HttpMessage> ReadResponse();

private:
    int fd_ = -1;
    void* ctx_ = nullptr;
    void* ssl_ = nullptr;
    std::string pending_;
};

// Hex of `text` behind "AssistantMessage=", as the assistant posts it.
std::string AssistantBody(const std::string& xml);

} // namespace varden::testing
