/*
 * Starts the varden-bank program as a child process, learns its ports from a ready file, and talks
 * to it over raw loopback sockets. BankProcess spawns the child with its output sent to a log in
 * its own temporary directory, polls the ready file until a complete "service=" line arrives, and
 * stops the child with SIGTERM and then SIGKILL. Exchange opens one connection per call, sets
 * time-outs, then runs a plain or TLS exchange that reads until the peer closes and records how it
 * ended in a WireResult. TlsConnection instead keeps one verified TLS session open and splits
 * responses by Content-Length, holding surplus bytes in pending_ for the next call. Both TLS paths
 * trust only root.pem of the shared test PKI.
 */
#include "BankProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "publish/Pki.h"

// Passed to posix_spawn so the child inherits the test process's environment.
extern char** environ;

namespace varden::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A file that is missing or unreadable gives an empty string, which the ready-file poll treats as
// not ready yet.
std::string ReadTextFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// WNOHANG makes this a poll that returns false at once while the child runs; a true answer has
// reaped the child, so its pid must not be waited on or signalled again.
bool Exited(pid_t pid, int& status)
{
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Closes the socket on every return path of Exchange; the -1 of a failed Connect is skipped.
struct SocketCloser {
    int fd;
    ~SocketCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The time-out bounds each single send and receive call, not the whole exchange; 1500 ms gives
// tv_sec 1 and tv_usec 500000, and a server that keeps sending data can take longer in total.
void SetTimeouts(int fd, std::chrono::milliseconds timeout)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int Connect(int port)
{
    // SOCK_CLOEXEC keeps the socket from being inherited by a bank process spawned while it is
    // open.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A receive time-out set by SO_RCVTIMEO shows up as EAGAIN or EWOULDBLOCK, hence TimedOut.
Closure ClosureFromErrno(int error)
{
    if (error == ECONNRESET)
        return Closure::Reset;
    if (error == EAGAIN || error == EWOULDBLOCK)
        return Closure::TimedOut;
    return Closure::Failed;
}

void PlainExchange(int fd, const std::string& request, WireResult& result)
{
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test run; a short send counts as failure, since the whole request must go in
    // one call.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        result.closure = ClosureFromErrno(errno);
        result.error = std::string("send: ") + std::strerror(errno);
        return;
    }
    char buffer[65536];
    // Reads until the peer closes: recv returning 0 is a clean close, EINTR retries, and any other
    // error ends the loop with the bytes read so far kept.
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            result.bytes.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            result.closure = Closure::Clean;
        } else {
            if (errno == EINTR)
                continue;
            result.closure = ClosureFromErrno(errno);
            result.error = std::string("recv: ") + std::strerror(errno);
        }
        return;
    }
}

void TlsExchange(int fd, const std::string& request, const WireOptions& options, WireResult& result)
{
    // The context and the SSL object are freed by unique_ptr on every return, including the throw
    // below.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    // Only the test root is loaded, so a server chain that does not end at it fails the handshake
    // and verifyResult records why.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // A peer that closes without close_notify is an ordinary end here.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (SSL_CTX_load_verify_locations(ctx.get(), (TestPkiDir() / "root.pem").c_str(), nullptr) != 1)
        throw std::runtime_error("cannot load the test root");
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), options.hostName.c_str());
    // The certificate name is checked against hostName, and the same name goes out as SNI.
    SSL_set1_host(ssl.get(), options.hostName.c_str());
    // Empties OpenSSL's error queue so that the ERR_get_error below reports this handshake's error
    // and not an older one.
    ERR_clear_error();
    if (SSL_connect(ssl.get()) != 1) {
        result.verifyResult = SSL_get_verify_result(ssl.get());
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        result.error = std::string("handshake: ") + text;
        result.closure = Closure::Failed;
        return;
    }
    result.handshakeOk = true;
    result.verifyResult = SSL_get_verify_result(ssl.get());
    std::size_t written = 0;
    if (SSL_write_ex(ssl.get(), request.data(), request.size(), &written) != 1) {
        result.closure = ClosureFromErrno(errno);
        result.error = "SSL_write failed";
        return;
    }
    char buffer[65536];
    for (;;) {
        std::size_t got = 0;
        // Zeroed before each read so the SSL_ERROR_SYSCALL branch only reports an errno that this
        // read set.
        errno = 0;
        const int ok = SSL_read_ex(ssl.get(), buffer, sizeof buffer, &got);
        if (ok == 1) {
            result.bytes.append(buffer, got);
            continue;
        }
        const int error = SSL_get_error(ssl.get(), ok);
        if (error == SSL_ERROR_ZERO_RETURN) {
            result.closure = Closure::Clean;
        } else if (error == SSL_ERROR_SYSCALL && errno != 0) {
            result.closure = ClosureFromErrno(errno);
            result.error = std::string("SSL_read: ") + std::strerror(errno);
        } else if (error == SSL_ERROR_WANT_READ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket's receive time-out passed with nothing to read.
            result.closure = Closure::TimedOut;
            result.error = "SSL_read: timed out";
        } else {
            result.closure = Closure::Failed;
            result.error = "SSL_read: error " + std::to_string(error);
        }
        return;
    }
}

} // namespace

const std::filesystem::path& TestPkiDir()
{
    static const std::filesystem::path dir = VARDEN_TEST_PKI_DIR;
    static std::once_flag once;
    // call_once runs the PKI init once per process even when tests on several threads ask at the
    // same time.
    std::call_once(once, [] { publish::InitTestPki(dir); });
    return dir;
}

BankProcess::BankProcess(BankStartOptions options)
{
    // work_ is built before the body runs, so the ready file and the log live in this object's own
    // temporary directory.
    const std::filesystem::path ready = work_ / "ready";
    const std::string program = VARDEN_BANK_EXE;
    // Ports of 0 ask the bank to pick free ones; the real ports are read back from the ready file.
    std::vector<std::string> args = {program,
                                     "serve",
                                     "--pki",
                                     options.pki ? options.pki->string() : TestPkiDir().string(),
                                     "--ready-file",
                                     ready.string(),
                                     "--http-port",
                                     std::to_string(options.ports.http),
                                     "--https-port",
                                     std::to_string(options.ports.https),
                                     "--service-port",
                                     std::to_string(options.ports.service)};
    if (options.root)
        args.insert(args.end(), {"--root", options.root->string()});
    if (options.faults)
        args.insert(args.end(), {"--faults", options.faults->string()});
    if (options.pidFile)
        args.insert(args.end(), {"--pid-file", options.pidFile->string()});
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());

    const std::string logPath = (work_ / "bank.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin comes from /dev/null and stdout and stderr are appended to one log, which Log() shows
    // when start-up fails.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> argv;
    // argv points into the strings of args, which must stay alive until posix_spawn returns.
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number rather than setting errno.
    if (spawned != 0)
        throw std::runtime_error("cannot start " + program);

    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        int status = 0;
        if (Exited(pid_, status)) {
            // The child was reaped by Exited, so pid_ is cleared and the destructor will not
            // signal a pid that may be reused.
            pid_ = -1;
            throw std::runtime_error("varden-bank exited at start-up:\n" + Log());
        }
        const std::string text = ReadTextFile(ready);
        // The file counts as complete only when it holds the service line and ends in a newline;
        // otherwise it is read again 20 ms later. For "http=41001\nhttps=41002\nservice=41003\n"
        // all three ports are set.
        if (text.find("service=") != std::string::npos && text.back() == '\n') {
            std::istringstream lines(text);
            std::string line;
            while (std::getline(lines, line)) {
                const auto equals = line.find('=');
                const std::string key = line.substr(0, equals);
                const int value = std::stoi(line.substr(equals + 1));
                if (key == "http")
                    ports_.http = value;
                else if (key == "https")
                    ports_.https = value;
                else if (key == "service")
                    ports_.service = value;
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The child is stopped before throwing so no bank outlives the failed start.
    Stop();
    throw std::runtime_error("varden-bank did not report its ports within 20 s:\n" + Log());
}

BankProcess::~BankProcess()
{
    // pid_ is -1 after Stop or a failed start, so the child is stopped only once.
    if (pid_ > 0)
        Stop();
}

int BankProcess::Stop(std::chrono::seconds limit)
{
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + limit;
    int status = 0;
    // Polls every 10 ms; past the limit it sends SIGKILL and reaps the child with a blocking
    // waitpid, returning -1. A child ended by a signal also gives -1, since only a normal exit has
    // an exit status.
    while (!Exited(pid_, status)) {
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string BankProcess::Log() const { return ReadTextFile(work_ / "bank.log"); }

WireResult Exchange(int port, const std::string& request, const WireOptions& options)
{
    WireResult result;
    // elapsed is measured from before connect, so it covers connect, handshake and reading.
    const auto start = Clock::now();
    const SocketCloser socket{Connect(port)};
    if (socket.fd < 0) {
        result.error = std::string("connect: ") + std::strerror(errno);
        return result;
    }
    result.connected = true;
    SetTimeouts(socket.fd, options.timeout);
    if (options.tls) {
        TlsExchange(socket.fd, request, options, result);
    } else {
        // Plain connections set handshakeOk so callers can check one flag for both kinds of
        // connection.
        result.handshakeOk = true;
        PlainExchange(socket.fd, request, result);
    }
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return result;
}

std::string MakeRequest(const std::string& method, const std::string& target, const std::optional<std::string>& body,
                        const std::string& contentType)
{
    // Connection: close asks the server to close after its response, which is the end Exchange
    // reads to; Host is always localhost, whatever WireOptions.hostName says.
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    if (body)
        request += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    request += "\r\n";
    if (body)
        request += *body;
    return request;
}

std::string HttpMessage::Header(const std::string& name) const
{
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

HttpMessage ParseResponse(const std::string& bytes)
{
    HttpMessage message;
    const std::size_t end = bytes.find("\r\n\r\n");
    // Anything that is not an HTTP/1.x response head gives status 0 with no headers and an empty
    // body.
    if (end == std::string::npos || !bytes.starts_with("HTTP/1."))
        return message;
    message.body = bytes.substr(end + 4);
    std::istringstream head(bytes.substr(0, end));
    std::string line;
    std::getline(head, line);
    // The status code is the three characters after "HTTP/1.x ": "HTTP/1.1 200 OK" gives 200.
    message.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        // getline splits at LF, leaving each line's CR, which is removed here.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        // Names are lowered so Has and Header must be asked in lower case; the multimap keeps
        // repeated headers, and Header returns one of them.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::size_t valueStart = colon + 1;
        // Only spaces after the colon are skipped; trailing whitespace stays in the value.
        while (valueStart < line.size() && line[valueStart] == ' ')
            ++valueStart;
        message.headers.emplace(name, line.substr(valueStart));
    }
    return message;
}

TlsConnection::TlsConnection(int port, const std::string& hostName)
{
    fd_ = Connect(port);
    if (fd_ < 0)
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    // A 10 s read and write time-out makes a silent server fail the SSL call instead of hanging
    // the test.
    SetTimeouts(fd_, std::chrono::milliseconds(10000));
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Kept as void* and cast back to SSL_CTX or SSL in each method.
    ctx_ = ctx;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_load_verify_locations(ctx, (TestPkiDir() / "root.pem").c_str(), nullptr);
    SSL* ssl = SSL_new(ctx);
    ssl_ = ssl;
    SSL_set_fd(ssl, fd_);
    SSL_set_tlsext_host_name(ssl, hostName.c_str());
    SSL_set1_host(ssl, hostName.c_str());
    if (SSL_connect(ssl) != 1)
        throw std::runtime_error("handshake failed, verify result " + std::to_string(SSL_get_verify_result(ssl)));
}

TlsConnection::~TlsConnection()
{
    // The SSL object is freed before its context, and the socket it used is closed last.
    SSL_free(static_cast<SSL*>(ssl_));
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    if (fd_ >= 0)
        ::close(fd_);
}

bool TlsConnection::Send(const std::string& request)
{
    std::size_t written = 0;
    return SSL_write_ex(static_cast<SSL*>(ssl_), request.data(), request.size(), &written) == 1;
}

std::optional<HttpMessage> TlsConnection::ReadResponse()
{
    // Appends what one SSL_read returns to pending_; false on close or error.
    auto readMore = [this] {
        char buffer[16384];
        std::size_t got = 0;
        if (SSL_read_ex(static_cast<SSL*>(ssl_), buffer, sizeof buffer, &got) != 1)
            return false;
        pending_.append(buffer, got);
        return true;
    };
    std::size_t headEnd;
    // Reads until the head's blank line is buffered; a close with nothing buffered means no
    // response, while a close mid-head throws.
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore()) {
            if (pending_.empty())
                return std::nullopt;
            throw std::runtime_error("the connection ended inside a response head");
        }
    }
    HttpMessage message = ParseResponse(pending_.substr(0, headEnd + 4));
    // Every response read this way must carry Content-Length, since the body is cut by it and the
    // parse needs a number.
    const std::size_t length = std::stoul(message.Header("content-length"));
    while (pending_.size() < headEnd + 4 + length) {
        if (!readMore())
            throw std::runtime_error("the connection ended inside a response body");
    }
    message.body = pending_.substr(headEnd + 4, length);
    // Bytes past this response stay in pending_ for the next call, such as a second response that
    // arrived in the same read.
    pending_.erase(0, headEnd + 4 + length);
    return message;
}

std::string AssistantBody(const std::string& xml)
{
    // "<a>" becomes "AssistantMessage=3c613e": two lower-case hex digits per byte, high nibble
    // first.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string body = "AssistantMessage=";
    for (const unsigned char c : xml) {
        body += kDigits[c >> 4];
        body += kDigits[c & 0x0F];
    }
    return body;
}

} // namespace varden::testing
