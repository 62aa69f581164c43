// varden-bank: the demo bank that the assistant's tests and demos talk to.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/FileIo.h"
#include "server/BankServer.h"
#include "server/Log.h"

namespace {

using namespace varden::bankserver;

// Printed by --help, followed by the fault switch help.
constexpr const char* kHelp = R"(usage: varden-bank serve [OPTIONS]

The demo bank. Listens on 127.0.0.1 only:
  web      plain HTTP   --http-port (80)      the bank's web site and the control
                                              endpoint /__control/
  ebank    HTTPS        --https-port (443)    the e-banking host's pages
  service  HTTPS        --service-port (9444) downloads below /perdemo/qmtx/ and
                                              the certificate service
                                              POST /per/cfcacomm.do
On both HTTPS ports, for tests: GET /demo/captcha?sessionId=ID (the code of
the session's picture) and GET /demo/sms?sessionId=ID (its last SMS code).
The HTTPS ports present the test PKI's server certificate (localhost,
www/ebank/ca.varden.test). Every answer carries a Content-Length unless a
fault switch says otherwise. Each request is logged on stderr.

options:
  --root DIR          serve downloads from DIR: /perdemo/qmtx/PATH is DIR/PATH
                      ("/" or "\" separate folders; ".." and anything that leads
                      out of DIR are refused with 403). Without it downloads
                      answer 404.
  --pki DIR           the test PKI (server.pem/.key, root.pem/.key,
                      rogue-root.pem/.key); default: the build tree's pki folder
                      (build/pki beside build/host/bin)
  --faults FILE       fault switches, read again whenever FILE changes
  --customers FILE    the certificate service's customers and refused keys
                      (lines "customer IDENTITY-CARD BANK-CARD PASSWORD NAME"
                      and "refuse-key SERIAL"); default: the built-in demo
                      customers (see bank/README.md)
  --fail-type TYPE=CODE[,TYPE=CODE...]
                      answer service requests of these message types with the
                      error CODE from the start, e.g. --fail-type 5013=ER05
                      (the rule "type=TYPE code=CODE" of the fault switches; a
                      faults file or the control endpoint replaces it)
  --pid-file FILE     write the process id to FILE once the ports listen;
                      removed at exit
  --ready-file FILE   write "pid=N", "http=N", "https=N", "service=N" lines to
                      FILE once the ports listen (useful with port 0); removed
                      at exit
  --http-port N, --https-port N, --service-port N
                      ports (0: any free port)
  -h, --help          show this help and exit

Control endpoint (web port only):
  GET    /__control/faults          the fault switches in force
  POST   /__control/faults          replace them all by the body (same text as
                                    the faults file); 400 and no change when it
                                    does not parse
  DELETE /__control/faults          clear them
  GET    /__control/sessions/ID     the identifying code of session ID (404
                                    when unknown)
  POST   /__control/issue           a customer certificate (DER) from the bank
                                    CA for the PKCS#10 request in the body
                                    (RSA of 2048 bits and more, or SM2),
                                    valid ?days=N (default 365); 400 with the
                                    reason when it is refused
The last change wins, whether it came from the endpoint or the file.

SIGTERM or SIGINT stops the bank cleanly (exit status 0).

)";

// Thrown for command-line mistakes; main turns it into a short message with status 2, whereas
// other exceptions exit with 1.
struct UsageError {
    std::string message;
};

// The parsed command line: server settings, plus the two announcement files, which stay empty
// paths when not asked for.
struct Options {
    ServerOptions server;
    std::filesystem::path pidFile;
    std::filesystem::path readyFile;
    bool help = false;
};

int ParsePort(std::string_view option, std::string_view text)
{
    int port = -1;
    // from_chars stops at the first non-digit, so the check on `end` rejects trailing text: "80x"
    // stops after "80" and is refused, while "-1" parses and is then caught by the range check.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
        throw UsageError{std::string(option) + " needs a port number from 0 to 65535, not '" + std::string(text) + "'"};
    return port;
}

std::filesystem::path DefaultPkiDir()
{
    std::error_code error;
    // The running executable's path; when it cannot be read, the empty result makes ParseArguments
    // report that no test PKI was found.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return {};
    // build/host/bin/varden-bank -> build/pki
    return self.parent_path().parent_path().parent_path() / "pki";
}

// Works in two passes: the loop sorts arguments into bare words and option values, then the values
// are checked and copied into Options. A value follows either '=' or as the next argument, so
// "--root=DIR" and "--root DIR" mean the same.
Options ParseArguments(int argc, char** argv)
{
    Options options;
    std::vector<std::string_view> words;
    // std::less<> lets find take string literals without building a std::string.
    std::map<std::string, std::string, std::less<>> values;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Help is only noted and parsing goes on, so an unknown option or a missing value still
        // fails even alongside --help.
        if (arg == "-h" || arg == "--help") {
            options.help = true;
            continue;
        }
        if (!arg.starts_with("--")) {
            words.push_back(arg);
            continue;
        }
        static const std::vector<std::string_view> kValueOptions = {
            "--root", "--pki", "--faults", "--customers", "--fail-type", "--pid-file", "--ready-file", "--http-port", "--https-port", "--service-port"};
        const std::size_t equals = arg.find('=');
        const std::string name(arg.substr(0, equals));
        // Only the part before '=' is matched, so "--http-port=80" finds "--http-port"; every
        // known option takes a value, and any other word starting with "--" is an error.
        if (std::find(kValueOptions.begin(), kValueOptions.end(), name) == kValueOptions.end())
            throw UsageError{"unknown option '" + std::string(arg) + "'"};
        std::string value;
        if (equals != std::string_view::npos) {
            value = arg.substr(equals + 1);
        } else {
            if (i + 1 >= argc)
                throw UsageError{name + " needs a value"};
            value = argv[++i];
        }
        // A repeated option is refused instead of letting the last one win.
        if (!values.emplace(name, value).second)
            throw UsageError{name + " given more than once"};
    }
    // With help, the command word is not checked, so "varden-bank --help" alone works.
    if (options.help)
        return options;
    // Exactly one bare word is allowed, and it must be "serve".
    if (words.size() != 1 || words[0] != "serve")
        throw UsageError{words.empty() ? "no command given" : "unknown command '" + std::string(words[0]) + "'"};

    ServerOptions& server = options.server;
    if (const auto it = values.find("--root"); it != values.end())
        server.root = it->second;
    if (const auto it = values.find("--pki"); it != values.end())
        server.pkiDir = it->second;
    else
        server.pkiDir = DefaultPkiDir();
    if (const auto it = values.find("--faults"); it != values.end())
        server.faultsFile = std::filesystem::absolute(it->second);
    if (const auto it = values.find("--customers"); it != values.end())
        server.customersFile = it->second;
    if (const auto it = values.find("--fail-type"); it != values.end()) {
        std::string rules;
        std::string_view list = it->second;
        // Each comma-separated item becomes one rule line: "5013=ER05,5014=ER06" gives "type=5013
        // code=ER05" and "type=5014 code=ER06", each ended by a newline. An empty item, as in
        // "a,,b", has no '=' and is refused; a trailing comma simply ends the loop.
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            const std::string_view item = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            const std::size_t equals = item.find('=');
            if (equals == std::string_view::npos)
                throw UsageError{"--fail-type takes TYPE=CODE, not '" + std::string(item) + "'"};
            // Only the first '=' splits, so any further '=' stays in the code part.
            rules += "type=" + std::string(item.substr(0, equals)) + " code=" + std::string(item.substr(equals + 1)) +
                     "\n";
        }
        try {
            // Parsed here only as a check, so a bad rule fails as a usage error with status 2; the
            // server is given the rule text itself.
            FaultSet::Parse(rules);
        } catch (const FaultSyntaxError& error) {
            throw UsageError{"--fail-type " + it->second + ": " + error.what()};
        }
        server.faults = rules;
    }
    if (const auto it = values.find("--pid-file"); it != values.end())
        options.pidFile = it->second;
    if (const auto it = values.find("--ready-file"); it != values.end())
        options.readyFile = it->second;
    if (const auto it = values.find("--http-port"); it != values.end())
        server.httpPort = ParsePort("--http-port", it->second);
    if (const auto it = values.find("--https-port"); it != values.end())
        server.httpsPort = ParsePort("--https-port", it->second);
    if (const auto it = values.find("--service-port"); it != values.end())
        server.servicePort = ParsePort("--service-port", it->second);
    // Checked last and thrown as a plain runtime error, so a missing PKI exits with status 1 and
    // no usage hint.
    if (server.pkiDir.empty() || !std::filesystem::exists(server.pkiDir / "server.pem"))
        throw std::runtime_error("no test PKI in '" + server.pkiDir.string() +
                                 "': give --pki DIR (made by 'varden-publish pki init DIR')");
    return options;
}

void WriteText(const std::filesystem::path& path, const std::string& text)
{
    varden::bank::WriteFileAtomic(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                  0644);
}

// Removes `path` if it still holds what this process wrote there.
void RemoveOwnFile(const std::filesystem::path& path, const std::string& written)
{
    if (path.empty())
        return;
    try {
        // Reads one byte more than was written, so a file that has since grown past our text does
        // not compare equal.
        const varden::bank::Bytes content = varden::bank::ReadFilePrefix(path, written.size() + 1);
        // Only a file still holding exactly this process's text is removed, so one rewritten by
        // another process stays; read and remove errors are ignored.
        if (std::string(content.begin(), content.end()) == written)
            std::filesystem::remove(path);
    } catch (const std::exception&) {
    }
}

// Runs the bank until a stop signal: bind, start, announce through the pid and ready files, wait,
// then stop and clean up. Returns 1 when a listener failed, else 0.
int Serve(const Options& options)
{
    // Signals are taken by sigwait below, never by a listener thread; a peer
    // that goes away must not kill the process through SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Blocked before BankServer starts any thread, so every thread inherits the mask and SIGTERM
    // or SIGINT stays pending for sigwait in this thread.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    BankServer bank(options.server);
    // Bind comes first so that the ready file reports the actual ports, including those chosen for
    // port 0.
    const BoundPorts ports = bank.Bind();

    const std::string pid = std::to_string(::getpid());
    const std::string pidText = pid + "\n";
    const std::string readyText = "pid=" + pid + "\nhttp=" + std::to_string(ports.http) + "\nhttps=" +
                                  std::to_string(ports.https) + "\nservice=" + std::to_string(ports.service) + "\n";
    std::atomic<bool> failed = false;
    // A failing listener marks the run as failed and sends SIGTERM to this process, which wakes
    // sigwait below and takes the normal stop path.
    bank.Start([&failed] {
        failed = true;
        ::kill(::getpid(), SIGTERM);
    });
    // Both files are written only after Bind and Start, so their appearance tells a waiting test
    // that the ports are in use.
    if (!options.pidFile.empty())
        WriteText(options.pidFile, pidText);
    if (!options.readyFile.empty())
        WriteText(options.readyFile, readyText);

    int signalNumber = 0;
    // sigwait returns an error number on failure; the loop retries until it reports one of the
    // blocked signals.
    while (sigwait(&stopSignals, &signalNumber) != 0) {
    }
    // When a listener failed, the signal is the process's own SIGTERM, so the log names the
    // failure instead.
    LogLine(std::string("stopping (") + (failed ? "a listener failed" : strsignal(signalNumber)) + ")");
    // A transfer to a client that stopped reading could hold a listener for
    // its write time-out; do not wait that long.
    std::thread([&options, pidText, readyText] {
        // Watchdog: if Stop has not returned within ten seconds, this thread removes the files
        // itself and exits at once with status 1, skipping destructors and exit handlers.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        LogLine("stopping took too long; exiting");
        RemoveOwnFile(options.pidFile, pidText);
        RemoveOwnFile(options.readyFile, readyText);
        std::_Exit(1);
    }).detach();
    // May block while listeners finish in-flight transfers; the watchdog above bounds the wait.
    bank.Stop();
    RemoveOwnFile(options.pidFile, pidText);
    RemoveOwnFile(options.readyFile, readyText);
    LogLine("stopped");
    // Status 1 whenever a listener failed, even though the stop itself completed.
    return failed ? 1 : 0;
}

} // namespace

// Exit status: 0 for help or a clean stop, 2 for usage mistakes, 1 for any other error or a failed
// listener.
int main(int argc, char** argv)
{
    try {
        const Options options = ParseArguments(argc, argv);
        if (options.help) {
            std::cout << kHelp << kFaultsHelp;
            return 0;
        }
        return Serve(options);
    } catch (const UsageError& error) {
        // A usage mistake: what is wrong, the synopsis and a hint, status 2.
        std::cerr << "varden-bank: " << error.message << "\n"
                  << "usage: varden-bank serve [OPTIONS]\n"
                  << "Try 'varden-bank --help'.\n";
        return 2;
    } catch (const std::exception& error) {
        // Any other error, such as a missing test PKI, exits with status 1.
        std::cerr << "error: " << error.what() << "\n";
    }
    return 1;
}
