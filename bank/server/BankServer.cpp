/*
 * Runs the demo bank's three local listeners (plain web, TLS e-banking and TLS service) on one
 * shared httplib setup, and sends each request through Dispatch. Dispatch looks up the fault rule
 * in force for the path and message type. It may delay, stall, reset or hand-write the answer;
 * otherwise it routes to pages, downloads, the certificate service, demo codes or the control
 * endpoint. Replies are built as Reply values and handed to the library by Fill. The call order is
 * construct, Bind, Start, then Stop, which the destructor also calls; WaitUnlessStopping lets any
 * waiting request end early once Stop begins.
 */
#include "server/BankServer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "server/Downloads.h"
#include "server/Log.h"
#include "server/RawConnection.h"

namespace varden::bankserver {
namespace {

constexpr const char* kLocalhost = "127.0.0.1";
// Each listener gets its own pool of this many threads (see Configure), so up to this many
// connections per port can be served at once, stalled ones included.
constexpr std::size_t kWorkersPerListener = 48;
// The HTTP library listens with a backlog of 5; several clients starting at
// once (test programs under Wine, a benchmark) deserve more.
constexpr int kListenBacklog = 128;
// The library waits this long for each request on a connection, the first
// one included. A 32-bit client under emulation on a busy machine can spend
// several seconds checking the certificate chain between the handshake and
// its request; a shorter wait closed such connections unanswered and the
// client read an empty response.
constexpr time_t kKeepAliveSeconds = 60;
constexpr std::size_t kKeepAliveRequests = 100;
constexpr time_t kReadTimeoutSeconds = 30;
constexpr time_t kWriteTimeoutSeconds = 30;
// Service requests are a few kilobytes; the control endpoint's text is small.
constexpr std::size_t kMaxRequestBody = 2 * 1024 * 1024;
// Marks a response already written by hand (or deliberately not written), so
// the library's log callback stays quiet about it.
constexpr const char* kHandledMarker = "X-Varden-Raw";
// Set on every response a fault rule touched, normal or hand-written, so the client side can see
// which rule applied.
constexpr const char* kFaultHeader = "X-Varden-Fault";
// The longest a stalled request is held without an answer.
constexpr auto kMaxStall = std::chrono::minutes(10);

// The library's default asks for SO_REUSEPORT, with which a second bank binds
// the same ports, reports itself running and takes half of the connections.
// SO_REUSEADDR alone still allows a restart while old connections linger in
// TIME_WAIT, but a port some process listens on stays taken.
void ExclusivePortOptions(int fd)
{
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Set while Dispatch logs the request itself; the library's logger then
// stays quiet. Both run on the thread serving the connection.
thread_local bool tLoggedByDispatch = false;

const char* const kWebPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Varden Bank</title></head>
<body><h1>Varden Bank</h1>
<p>Welcome to the demo bank's web site.</p>
<p><a href="https://ebank.varden.test/per/prelogin.do?_locale=zh_CN">Personal e-banking</a> |
<a href="https://ebank.varden.test/ent/prelogin.do?_locale=zh_CN">Enterprise e-banking</a></p>
</body></html>
)";

const char* const kEbankPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Varden e-Banking</title></head>
<body><h1>Varden e-Banking</h1>
<p>The demo bank's e-banking host. Log-in pages: /per/prelogin.do and /ent/prelogin.do.</p>
</body></html>
)";

const char* const kLoginPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Varden e-Banking log-in</title></head>
<body><h1>Log in</h1><p>The demo bank takes no log-ins; this page only has to be there.</p></body></html>
)";

const char* const kServicePage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Varden Bank service</title></head>
<body><h1>Varden Bank service</h1>
<p>Downloads below /perdemo/qmtx/; the certificate service takes POST /per/cfcacomm.do.</p>
</body></html>
)";

// Exposes the listening socket, which the library keeps to itself.
template <class Base>
class Listening : public Base {
public:
    using Base::Base;
    // svr_sock_ is the library's protected listening descriptor; it is only meaningful after a
    // bind.
    int ListeningSocket() const { return this->svr_sock_; }
};

// The servers are built as Listening<Server> or Listening<SSLServer>, which are distinct types.
// The first cast fails for a TLS server and the second succeeds, so either kind yields its
// descriptor. Any other server type is left with the default backlog.
void WidenBacklog(httplib::Server& server)
{
    int fd = -1;
    if (auto* plain = dynamic_cast<Listening<httplib::Server>*>(&server))
        fd = plain->ListeningSocket();
    else if (auto* tls = dynamic_cast<Listening<httplib::SSLServer>*>(&server))
        fd = tls->ListeningSocket();
    // Listening again on a listening socket only changes its backlog.
    if (fd >= 0)
        ::listen(fd, kListenBacklog);
}

// Leaves the status and content type at Reply's defaults; only the body is set.
Reply Page(const char* html)
{
    Reply reply;
    reply.body = Body::Text(html);
    return reply;
}

Reply Text(int status, std::string text)
{
    Reply reply;
    reply.status = status;
    reply.contentType = "text/plain; charset=utf-8";
    reply.body = Body::Text(std::move(text));
    return reply;
}

// Uses the standard 405 page and adds the Allow header, which HTTP requires with that status.
Reply MethodNotAllowed(const char* allowed)
{
    Reply reply = StatusReply(405);
    reply.headers.emplace_back("Allow", allowed);
    return reply;
}

// HEAD counts as a read because the library strips the body from the answer to HEAD itself.
bool IsRead(const httplib::Request& request) { return request.method == "GET" || request.method == "HEAD"; }

// Hands a reply to the library, which frames it with a Content-Length.
void Fill(httplib::Response& response, const Reply& reply)
{
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers)
        response.set_header(name, value);
    // A text body is handed over whole. Any other body is streamed on demand from Body::Produce.
    if (const std::string* text = reply.body.text()) {
        response.set_content(*text, reply.contentType);
    } else if (reply.body.size() == 0) {
        // A provider of length 0 would be sent without a length.
        response.set_content(std::string(), reply.contentType);
    } else {
        // The library calls the provider after Dispatch has returned and its Reply is gone, so the
        // lambda keeps its own Body object to read from.
        const Body body = reply.body;
        response.set_content_provider(static_cast<std::size_t>(body.size()), reply.contentType,
                                      [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          return body.Produce(offset, length, [&](const char* data, std::size_t n) {
                                              return sink.write(data, n);
                                          });
                                      });
    }
}

} // namespace

// Throws if the download root is missing or not a folder, or if a TLS server cannot be set up from
// the PKI folder. The faults named on the command line replace whatever the faults file supplied,
// and the change is logged with its source.
BankServer::BankServer(ServerOptions options)
    : options_(std::move(options)),
      faults_(options_.faultsFile),
      service_(sessions_, ServiceSetup{options_.pkiDir, options_.customersFile.empty()
                                                            ? Customers::Demo()
                                                            : Customers::Load(options_.customersFile)}),
      identities_(options_.pkiDir)
{
    if (!options_.faults.empty()) {
        FaultSet set = FaultSet::Parse(options_.faults);
        LogLine("faults: set from the command line: " + set.Describe());
        faults_.Replace(std::move(set), "command line");
    }
    if (options_.root) {
        // canonical resolves links and relative parts, and throws if the path does not exist.
        // ResolveDownload later works against this resolved root.
        root_ = std::filesystem::canonical(*options_.root);
        if (!std::filesystem::is_directory(root_))
            throw std::runtime_error("the download root " + options_.root->string() + " is not a folder");
    }
    // Both TLS listeners build their SSL context through the same callback on tlsSetup_, so they
    // present the same certificates.
    auto tlsServer = [this] {
        auto server = std::make_unique<Listening<httplib::SSLServer>>(
            [this](SSL_CTX& ctx) { return ConfigureServerContext(ctx, tlsSetup_); });
        if (!server->is_valid())
            throw std::runtime_error("cannot set up TLS with the certificates of " + options_.pkiDir.string());
        return server;
    };
    // The order web, ebank, service is relied on by Bind's BoundPorts and by the log line in
    // Start, which index listeners_ as 0, 1 and 2.
    listeners_.reserve(3);
    listeners_.push_back({Site::Web, "web", options_.httpPort, std::make_unique<Listening<httplib::Server>>(), {}});
    listeners_.push_back({Site::Ebank, "ebank", options_.httpsPort, tlsServer(), {}});
    listeners_.push_back({Site::Service, "service", options_.servicePort, tlsServer(), {}});
    for (Listener& listener : listeners_)
        Configure(listener);
}

// Stopping here joins the listener threads before the members they use are destroyed.
BankServer::~BankServer() { Stop(); }

// Applies the shared limits, handlers and logger to one listener. It must run before Bind, because
// the socket options are applied when the port is bound.
void BankServer::Configure(Listener& listener)
{
    httplib::Server& server = *listener.server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkersPerListener); };
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_read_timeout(kReadTimeoutSeconds);
    server.set_write_timeout(kWriteTimeoutSeconds);
    server.set_payload_max_length(kMaxRequestBody);
    server.set_socket_options(ExclusivePortOptions);

    const Site site = listener.site;
    // The handler knows only its site; Dispatch finds the listener's name and port from it.
    const auto handler = [this, site](const httplib::Request& request, httplib::Response& response) {
        Dispatch(site, request, response);
    };
    // The pattern matches every path, so the library's own 404 is never reached for these methods
    // and Route decides instead.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);

    // Errors the library answers itself (a request it cannot read, a body
    // too large) get a page, so they too carry a body of known length.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&,
                                                                     httplib::Response& response) {
        // Leaves alone any error that already carries a body or a provider. Only bare statuses get
        // the standard page for their code.
        if (!response.body.empty() || response.content_provider_)
            return httplib::Server::HandlerResponse::Unhandled;
        const Reply page = StatusReply(response.status);
        response.set_content(*page.body.text(), page.contentType);
        return httplib::Server::HandlerResponse::Handled;
    }));
    // An exception that escapes a handler becomes a plain 500 page. Route's own errors are already
    // caught in Dispatch, where their text goes into the page.
    server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        const Reply page = StatusReply(500);
        response.status = 500;
        response.set_content(*page.body.text(), page.contentType);
    });
    // Listeners are stored by value in a vector reserved for three entries, so this pointer stays
    // valid as long as nothing more is added.
    const Listener* self = &listener;
    server.set_logger([self](const httplib::Request& request, const httplib::Response& response) {
        // The flag is cleared here so the next request on the same thread starts unlogged. A
        // request Dispatch never saw (an error the library answers itself) is then logged below.
        if (tLoggedByDispatch) {
            tLoggedByDispatch = false;
            return;
        }
        // A connection closed before any request line (a reachability
        // probe, a handshake test) is not worth a line.
        if (request.method.empty())
            return;
        LogLine(std::string(self->name) + ":" + std::to_string(self->port) + " " + request.method + " " +
                request.path + " -> " + std::to_string(response.status) + " (answered by the HTTP layer)");
    });
}

// A port of 0 means any free port. The actual port is written back into the listener, and the
// returned ports keep the order web, ebank, service. The first listener that fails to bind throws,
// and the rest are left unbound.
BoundPorts BankServer::Bind()
{
    for (Listener& listener : listeners_) {
        if (listener.port == 0) {
            listener.port = listener.server->bind_to_any_port(kLocalhost);
            if (listener.port < 0)
                throw std::runtime_error(std::string("cannot listen on a free port of 127.0.0.1 (") + listener.name +
                                         ")");
        } else if (!listener.server->bind_to_port(kLocalhost, listener.port)) {
            throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(listener.port) + " (" +
                                     listener.name + "): the port is in use or not permitted");
        }
        // The backlog can only be widened once the socket exists, that is, after the bind.
        WidenBacklog(*listener.server);
    }
    return BoundPorts{listeners_[0].port, listeners_[1].port, listeners_[2].port};
}

// Needs Bind to have run first, since listen_after_bind uses the bound socket. onFailure runs on
// the listener's own thread, and only when that listener ends without Stop having been called.
void BankServer::Start(std::function<void()> onFailure)
{
    for (Listener& listener : listeners_) {
        // The thread refers to the listener by reference; this is safe only while listeners_ is
        // neither resized nor destroyed before Stop joins the threads.
        listener.thread = std::thread([this, &listener, onFailure] {
            listener.server->listen_after_bind();
            if (!stopping_) {
                LogLine(std::string("the ") + listener.name + " listener ended unexpectedly");
                if (onFailure)
                    onFailure();
            }
        });
    }
    // Stop only works on a listener that has begun listening.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // All listeners share one 5-second deadline. If one is slow, the start is logged anyway rather
    // than treated as a failure.
    for (Listener& listener : listeners_) {
        while (!listener.server->is_running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    LogLine("serving web on http://127.0.0.1:" + std::to_string(listeners_[0].port) +
            ", ebank on https://127.0.0.1:" + std::to_string(listeners_[1].port) + ", service on https://127.0.0.1:" +
            std::to_string(listeners_[2].port) +
            (options_.root ? ", downloads from " + root_.string() : std::string(", no download root")));
}

// Setting stopping_ under the mutex means a request between its predicate check and its wait
// cannot miss the wakeup. Waiting requests are woken before the servers are stopped, so stalled
// and delayed requests let their worker threads go.
void BankServer::Stop()
{
    {
        const std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    for (Listener& listener : listeners_)
        listener.server->stop();
    for (Listener& listener : listeners_) {
        if (listener.thread.joinable())
            listener.thread.join();
    }
}

// Returns true after the full delay, or false as soon as Stop has begun. With a delay of 0 it
// simply reports whether stopping has started.
bool BankServer::WaitUnlessStopping(std::uint32_t delayMs)
{
    std::unique_lock lock(stopMutex_);
    return !stopSignal_.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return stopping_.load(); });
}

// Fault handling runs in a fixed order: the certificate check, the delay, stall or reset, then the
// forced service code or normal routing, then the status, redirect and filler overrides, and
// finally hand-written or normal framing. Each early exit marks the response as handled and logs
// one line itself.
void BankServer::Dispatch(Site site, const httplib::Request& request, httplib::Response& response)
{
    tLoggedByDispatch = true;
    // Every site has a listener built in the constructor, so the search always finds one.
    const Listener& listener = *std::find_if(listeners_.begin(), listeners_.end(),
                                             [site](const Listener& l) { return l.site == site; });
    std::string line = std::string(listener.name) + ":" + std::to_string(listener.port) + " " + request.method + " " +
                       request.path;
    // The fault set is taken once as a shared snapshot, so a Replace from the control endpoint
    // midway does not change this request's handling.
    const std::shared_ptr<const FaultSet> faults = faults_.Current();

    // A connection whose handshake presented another certificate than the
    // one in force now is closed without an answer: clients take that as a
    // stale keep-alive connection and reconnect, meeting the new certificate.
    if (request.ssl && HandshakeMode(request.ssl) != faults->tls) {
        // Only when the raw connection is reachable. Otherwise the request is answered normally
        // despite the mismatch.
        if (const auto connection = ConnectionOf(request)) {
            RawFinish(*connection, 0);
            response.set_header(kHandledMarker, "1");
            LogLine(line + " -> closed unanswered: the connection was made with the " +
                    std::string(TlsModeName(HandshakeMode(request.ssl))) + " certificate");
            return;
        }
    }

    // Control and demo paths never match a fault rule, so a rule can never shut off the means to
    // change the rules or read codes.
    const bool control = request.path.starts_with(kControlPrefix) || request.path.starts_with(kDemoPrefix);
    const bool serviceRequest = site == Site::Service && request.path == kServicePath && request.method == "POST";
    // The message type is read only for POSTs to the service path on the service port; everywhere
    // else rules are matched with an empty type.
    const std::string messageType = serviceRequest ? CertificateService::MessageTypeOf(request.body) : std::string();
    const FaultRule* rule = control ? nullptr : faults->Match(request.path, messageType);
    const std::string faultText = rule ? rule->ToString() : std::string();
    // A delay cut short by shutdown is noted, and the request then goes on to be answered.
    if (rule && rule->delayMs && !WaitUnlessStopping(*rule->delayMs))
        line += " (delay cut short by shutdown)";

    // The stall blocks this worker thread until the client hangs up, Stop begins or kMaxStall
    // passes.
    if (rule && rule->framing == Framing::Stall) {
        if (const auto connection = ConnectionOf(request)) {
            const std::string outcome = Stall(*connection);
            response.set_header(kHandledMarker, "1");
            LogLine(line + " -> no answer, " + outcome + " [fault: " + faultText + "]");
            return;
        }
        line += " (no connection to stall)";
    }

    if (rule && rule->framing == Framing::Reset) {
        if (const auto connection = ConnectionOf(request)) {
            RawReset(*connection);
            response.set_header(kHandledMarker, "1");
            LogLine(line + " -> connection reset [fault: " + faultText + "]");
            return;
        }
        line += " (no connection to reset)";
    }

    Reply reply;
    // A forced code applies only to service requests. On any other path the code is ignored and
    // the request is routed normally, though the status, redirect and fill below still apply.
    if (rule && !rule->code.empty() && serviceRequest) {
        // The request never reaches the service: no session changes.
        const ServiceReply forced = ServiceReply::Error(
            rule->code, "The demo bank answers " + rule->code + " by a fault switch (" + rule->ToString() + ").");
        reply.contentType = "text/xml; charset=utf-8";
        reply.body = Body::Text(forced.ToXml());
        reply.note = "type " + (messageType.empty() ? std::string("?") : messageType) + ", code " + rule->code;
    } else {
        // Routing exceptions become a 500 that carries their message, rather than the bare page
        // from the exception handler.
        try {
            reply = Route(site, request);
        } catch (const std::exception& error) {
            reply = StatusReply(500, error.what());
            reply.note = error.what();
        }
    }
    // The overrides layer on each other. For example, status 503 with fill 1000 gives a 503 page
    // whose body is then replaced by 1000 filler bytes.
    if (rule && rule->status)
        reply = StatusReply(*rule->status, "Answered by a fault switch.");
    // The redirect uses the rule's status when there is one (for example 301), otherwise 302, and
    // replaces any status page built just above.
    if (rule && !rule->redirect.empty()) {
        reply = StatusReply(rule->status.value_or(302), "Moved to " + rule->redirect + " by a fault switch.");
        reply.headers.emplace_back("Location", rule->redirect);
    }
    if (rule && rule->fill) {
        reply.body = Body::Filler(*rule->fill);
        reply.contentType = "text/plain; charset=utf-8";
    }
    line += " -> " + std::to_string(reply.status);
    if (!reply.note.empty())
        line += " (" + reply.note + ")";

    // Reset has already returned above when it could. Every other non-normal framing is written by
    // hand, with the filled or overridden reply as its content.
    if (rule && rule->framing != Framing::Normal && rule->framing != Framing::Reset) {
        std::string outcome;
        if (SendRaw(request, reply, *rule, outcome)) {
            response.set_header(kHandledMarker, "1");
            LogLine(line + ", " + outcome + " [fault: " + faultText + "]");
            return;
        }
        line += " (no connection for a hand-written answer; sent normally)";
    }

    // Normal framing: the library adds a correct Content-Length, but the fault header still marks
    // the rule.
    Fill(response, reply);
    if (rule)
        response.set_header(kFaultHeader, faultText);
    line += " (" + std::to_string(reply.body.size()) + " bytes)";
    if (rule)
        line += " [fault: " + faultText + "]";
    LogLine(line);
}

// Polls for the peer's hangup every 100 ms, sleeping through WaitUnlessStopping so that Stop ends
// the stall at once. The connection is closed after any of the three outcomes. For example, 1234
// ms held is reported as " after 1.2 s".
std::string BankServer::Stall(const RawConnection& connection)
{
    const auto start = std::chrono::steady_clock::now();
    std::string outcome = "held until the time limit";
    while (std::chrono::steady_clock::now() - start < kMaxStall) {
        // A timeout of 0 makes poll only check the current state; the pause between checks comes
        // from WaitUnlessStopping.
        pollfd peer = {connection.fd, POLLRDHUP, 0};
        if (::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
            outcome = "the client closed the connection";
            break;
        }
        if (!WaitUnlessStopping(100)) {
            outcome = "cut short by shutdown";
            break;
        }
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               start).count() / 1000.0;
    RawFinish(connection, 0);
    char held[32];
    std::snprintf(held, sizeof(held), " after %.1f s", seconds);
    return outcome + held;
}

// Returns false without writing anything when the raw connection is not available, and the caller
// then sends the reply normally. Otherwise it always closes the connection and returns true, with
// the outcome describing what was sent.
bool BankServer::SendRaw(const httplib::Request& request, const Reply& reply, const FaultRule& rule,
                         std::string& outcome)
{
    const auto connection = ConnectionOf(request);
    if (!connection)
        return false;
    // Given a body of 100 bytes: WrongLength with amount 50 announces 50 but sends 100; Extra with
    // 10 announces 100 and sends 110; Truncate with 40 announces 100 and sends 40. NoLength sends
    // 100 with no length header.
    const std::uint64_t size = reply.body.size();
    std::uint64_t announced = size;
    std::uint64_t fromBody = size;
    std::uint64_t extra = 0;
    switch (rule.framing) {
    case Framing::WrongLength:
        announced = rule.amount;
        break;
    case Framing::Extra:
        extra = rule.amount;
        break;
    case Framing::Truncate:
        // Truncate never sends more than the body holds, even when the amount is larger.
        fromBody = std::min(rule.amount, size);
        break;
    default:
        break;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(ReasonPhrase(reply.status)) +
                       "\r\nContent-Type: " + reply.contentType + "\r\n";
    for (const auto& [name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    if (rule.framing != Framing::NoLength)
        head += "Content-Length: " + std::to_string(announced) + "\r\n";
    // Connection: close tells the client not to reuse the connection, which is closed right after
    // the write in any case.
    head += std::string(kFaultHeader) + ": " + rule.ToString() + "\r\nConnection: close\r\n\r\n";

    // A HEAD gets the head alone, but the announced length still describes the body.
    const bool headOnly = request.method == "HEAD";
    std::uint64_t sent = 0;
    const auto sink = [&](const char* data, std::size_t length) {
        if (!RawWrite(*connection, data, length))
            return false;
        sent += length;
        return true;
    };
    // Once a write fails, later writes are skipped. sent then counts only the bytes that went out,
    // and the outcome notes that the peer is gone.
    bool complete = RawWrite(*connection, head.data(), head.size());
    if (complete && !headOnly) {
        complete = reply.body.Produce(0, fromBody, sink);
        if (complete && extra > 0)
            complete = Body::Filler(extra).Produce(0, extra, sink);
    }
    RawFinish(*connection);
    outcome = (rule.framing == Framing::NoLength ? std::string("no Content-Length")
                                                  : "Content-Length " + std::to_string(announced)) +
              ", " + std::to_string(sent) + " body bytes sent" + (complete ? "" : " (peer gone)") + ", closed";
    return true;
}

// The control prefix is answered only on the web port; on the other ports it is a 404. Demo paths
// work on the ebank and service ports, and downloads only on the service port.
Reply BankServer::Route(Site site, const httplib::Request& request)
{
    const std::string& path = request.path;
    if (path.starts_with(kControlPrefix))
        return site == Site::Web ? RouteControl(request) : StatusReply(404);
    // Static pages answer GET and HEAD; any other method gets a 405 naming them.
    const auto page = [&](const char* html) { return IsRead(request) ? Page(html) : MethodNotAllowed("GET, HEAD"); };
    switch (site) {
    case Site::Web:
        if (path == "/" || path == "/index.html")
            return page(kWebPage);
        break;
    case Site::Ebank:
        if (path.starts_with(kDemoPrefix))
            return RouteDemo(request);
        if (path == "/" || path == "/index.html")
            return page(kEbankPage);
        if (path == "/per/prelogin.do" || path == "/ent/prelogin.do")
            return page(kLoginPage);
        break;
    case Site::Service:
        // The service path is checked first, so it stays with the certificate service even if it
        // shares a prefix with the other routes.
        if (path == kServicePath)
            return RouteService(request);
        if (path.starts_with(kDemoPrefix))
            return RouteDemo(request);
        if (path.starts_with(kDownloadPrefix))
            return RouteDownload(request);
        if (path == "/" || path == "/index.html")
            return page(kServicePage);
        break;
    }
    return StatusReply(404);
}

// Only GET and HEAD are served. Without a configured root every download is a 404, and
// ResolveDownload decides between refusal (403), absence (404) and a file to stream.
Reply BankServer::RouteDownload(const httplib::Request& request)
{
    if (!IsRead(request))
        return MethodNotAllowed("GET, HEAD");
    if (!options_.root) {
        Reply reply = StatusReply(404, "This demo bank serves no download tree.");
        reply.note = "no download root";
        return reply;
    }
    const DownloadTarget target = ResolveDownload(root_, request.path);
    if (target.lookup == DownloadLookup::Refused) {
        Reply reply = StatusReply(403);
        reply.note = "refused: " + target.reason;
        return reply;
    }
    if (target.lookup == DownloadLookup::NotFound) {
        Reply reply = StatusReply(404);
        reply.note = target.reason;
        return reply;
    }
    Reply reply;
    reply.contentType = DownloadContentType(target.file);
    // The file is opened once per request and read through Body as the library asks for data.
    // no-store keeps clients from caching it.
    reply.body = Body::File(std::make_shared<const OpenFile>(target.file));
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

Reply BankServer::RouteService(const httplib::Request& request)
{
    if (request.method != "POST")
        return MethodNotAllowed("POST");
    std::string type;
    // HandleBody fills in the message type it read. An empty type is logged as "?".
    const ServiceReply answer = service_.HandleBody(request.body, &type);
    Reply reply;
    reply.contentType = "text/xml; charset=utf-8";
    reply.body = Body::Text(answer.ToXml());
    reply.note = "type " + (type.empty() ? std::string("?") : type) + ", code " + answer.Code();
    return reply;
}

// A customer certificate for a PKCS#10 request made inside a key (test
// deployments: softkey.exe provision). 200 with the DER certificate, 400 with
// the reason for a request the issuer refuses.
Reply BankServer::RouteIssue(const httplib::Request& request)
{
    if (request.method != "POST")
        return MethodNotAllowed("POST");
    // Without the days parameter the certificate is valid for 365 days. "0", "3651", "30x" and an
    // empty value all get a 400, because the whole text must parse as a number between 1 and 3650.
    int days = 365;
    if (request.has_param("days")) {
        const std::string text = request.get_param_value("days");
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), days);
        if (text.empty() || error != std::errc() || end != text.data() + text.size() || days < 1 || days > 3650)
            return Text(400, "error: days= takes a number of days from 1 to 3650\n");
    }
    try {
        const auto* data = reinterpret_cast<const std::uint8_t*>(request.body.data());
        // The request body is passed as raw bytes, and the DER certificate comes back unchanged in
        // a text body.
        const IssuedCertificate issued = issuer_.Issue(std::span(data, request.body.size()), days);
        LogLine("issue: certificate " + issued.serialNumber + " for " + issued.subject);
        Reply reply;
        reply.contentType = "application/pkix-cert";
        reply.body = Body::Text(std::string(issued.der.begin(), issued.der.end()));
        reply.note = "issued " + issued.serialNumber;
        return reply;
    } catch (const IssueError& error) {
        Reply reply = Text(400, std::string("error: ") + error.what() + "\n");
        reply.note = error.what();
        return reply;
    } catch (const std::exception& error) {
        Reply reply = Text(500, std::string("error: ") + error.what() + "\n");
        reply.note = error.what();
        return reply;
    }
}

// GET /demo/captcha?sessionId=ID and /demo/sms?sessionId=ID: plain text, the
// code alone; 404 for an unknown session or one that got no SMS code.
Reply BankServer::RouteDemo(const httplib::Request& request)
{
    // The text after the demo prefix names which code to return; anything other than captcha or
    // sms is a 404.
    const std::string_view what = std::string_view(request.path).substr(kDemoPrefix.size());
    if (what != "captcha" && what != "sms")
        return StatusReply(404);
    if (!IsRead(request))
        return MethodNotAllowed("GET, HEAD");
    const std::string id = request.get_param_value("sessionId");
    if (id.empty())
        return Text(400, "error: give the session as ?sessionId=ID\n");
    // An absent optional means the session is unknown, while an empty string means the session
    // exists but holds no code.
    const std::optional<std::string> code = what == "captcha" ? sessions_.CodeOf(id) : sessions_.SmsCodeOf(id);
    if (!code)
        return Text(404, "no such session\n");
    if (code->empty())
        return Text(404, "no SMS code was sent in this session\n");
    return Text(200, *code);
}

// Handles the fault rules (read, replace, clear), certificate issue, and captcha lookup by
// session. Any other control path is a 404.
Reply BankServer::RouteControl(const httplib::Request& request)
{
    const std::string& path = request.path;
    if (path == "/__control/faults") {
        if (request.method == "GET" || request.method == "HEAD") {
            const std::shared_ptr<const FaultSet> set = faults_.Current();
            // The first line reports who set the current rules, before the rules themselves as
            // text.
            return Text(200, "# source: " + faults_.Source() + "\n" + set->ToString());
        }
        if (request.method == "POST") {
            try {
                // The text is parsed before anything is replaced, so a syntax error leaves the
                // rules in force unchanged.
                FaultSet set = FaultSet::Parse(request.body);
                const std::string text = set.ToString();
                LogLine("faults: set through the control endpoint: " + set.Describe());
                faults_.Replace(std::move(set), "control");
                return Text(200, text);
            } catch (const FaultSyntaxError& error) {
                Reply reply = Text(400, std::string("error: ") + error.what() + "\n");
                reply.note = error.what();
                return reply;
            }
        }
        // Clearing is recorded with its source, which a later GET reports.
        if (request.method == "DELETE") {
            faults_.Clear("control");
            LogLine("faults: cleared through the control endpoint");
            return Text(200, "");
        }
        return MethodNotAllowed("GET, HEAD, POST, DELETE");
    }
    if (path == "/__control/issue")
        return RouteIssue(request);
    constexpr std::string_view kSessions = "/__control/sessions/";
    if (path.starts_with(kSessions)) {
        if (!IsRead(request))
            return MethodNotAllowed("GET, HEAD");
        // The rest of the path is the session ID, and the answer is that session's captcha code,
        // as with /demo/captcha.
        if (const auto code = sessions_.CodeOf(std::string_view(path).substr(kSessions.size())))
            return Text(200, *code);
        return Text(404, "no such session\n");
    }
    return StatusReply(404);
}

} // namespace varden::bankserver
