// The demo bank: three listeners on 127.0.0.1 that share one fault store.
//   web      plain HTTP (80): the bank's web site and the control endpoint
//   ebank    HTTPS (443): the e-banking host's pages
//   service  HTTPS (9444): downloads below /perdemo/qmtx and the
//            certificate service at /per/cfcacomm.do
// Every answer carries a Content-Length unless a fault switch says otherwise.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/Faults.h"
#include "server/RawConnection.h"
#include "server/Reply.h"
#include "server/TlsIdentity.h"
#include "server/service/CertificateIssuer.h"
#include "server/service/ServiceMessages.h"
#include "server/service/Sessions.h"

namespace varden::bankserver {

inline constexpr std::string_view kControlPrefix = "/__control/";
// What a test reads from the demo bank on the HTTPS ports: the code of an
// identifying-code picture and the last SMS code of a session.
inline constexpr std::string_view kDemoPrefix = "/demo/";

struct ServerOptions {
    std::optional<std::filesystem::path> root; // download tree; none: downloads answer 404
    std::filesystem::path pkiDir;
    std::filesystem::path faultsFile;          // empty: none
    std::filesystem::path customersFile;       // empty: the built-in demo customers
    std::string faults;                        // fault rules in force from the start (text form)
    int httpPort = 80;                          // 0: any free port
    int httpsPort = 443;
    int servicePort = 9444;
};

struct BoundPorts {
    int http = 0;
    int https = 0;
    int service = 0;
};

class BankServer {
public:
    // Loads the PKI and prepares the listeners; throws on a missing PKI or root.
    explicit BankServer(ServerOptions options);
    BankServer(const BankServer&) = delete;
    BankServer& operator=(const BankServer&) = delete;
    ~BankServer();

    // Binds all three ports; throws std::runtime_error naming the port that
    // could not be bound (then none stays bound).
    BoundPorts Bind();

    // Starts serving on the bound ports. `onFailure` is called (from a
    // listener thread) if a listener ends before Stop.
    void Start(std::function<void()> onFailure);

    // Stops accepting, wakes delayed answers and waits for the listeners.
    void Stop();

    FaultStore& faults() { return faults_; }
    Sessions& sessions() { return sessions_; }

private:
    enum class Site { Web, Ebank, Service };
    struct Listener {
        Site site;
        const char* name;
        int port;
        std::unique_ptr<httplib::Server> server;
        std::thread thread;
    };

    void Configure(Listener& listener);
    void Dispatch(Site site, const httplib::Request& request, httplib::Response& response);
    Reply Route(Site site, const httplib::Request& request);
    Reply RouteDownload(const httplib::Request& request);
    Reply RouteService(const httplib::Request& request);
    Reply RouteControl(const httplib::Request& request);
    Reply RouteIssue(const httplib::Request& request);
    Reply RouteDemo(const httplib::Request& request);
    bool SendRaw(const httplib::Request& request, const Reply& reply, const FaultRule& rule, std::string& outcome);
    // Holds a connection without answering until the client closes it, the
    // bank stops or the time limit passes, then ends it; says which.
    std::string Stall(const RawConnection& connection);
    bool WaitUnlessStopping(std::uint32_t delayMs);

    ServerOptions options_;
    std::filesystem::path root_; // canonical
    FaultStore faults_;
    Sessions sessions_;
    CertificateService service_;
    CertificateIssuer issuer_{options_.pkiDir};
    TlsIdentities identities_;
    TlsSetup tlsSetup_{identities_, faults_};
    std::vector<Listener> listeners_;

    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    std::atomic<bool> stopping_{false};
};

} // namespace varden::bankserver
