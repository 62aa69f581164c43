// scripts/demo-bank as test fixtures and the demo use it: start in the
// background and return once the ports answer, report, stop by the recorded
// process id only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "BankProcess.h"
#include "TestSupport.h"

namespace {

using namespace varden::testing;

// Plain substring test for script output and log text; an empty part always matches.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A missing or unreadable file yields an empty string rather than an error, which ProcessRuns
// relies on once a process's /proc entry is gone.
std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Parses the ready file that start leaves in the state folder, one "name=port" per line. For
// example, "service=40123" gives ports["service"] == 40123. Lines without '=' are skipped, and a
// repeated name keeps its last value.
std::map<std::string, int> ReadPorts(const std::filesystem::path& ready)
{
    std::map<std::string, int> ports;
    std::istringstream lines(ReadText(ready));
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals != std::string::npos)
            ports[line.substr(0, equals)] = std::stoi(line.substr(equals + 1));
    }
    return ports;
}

// The state letter sits two characters after the last ')' in /proc/<pid>/stat, so searching from
// the right copes with a ')' inside the command name. A missing file reads as empty and counts as
// not running. A 'Z' (exited but unreaped) also counts as not running.
bool ProcessRuns(pid_t pid)
{
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    // For "1234 (sh) S ...", close is 8, stat[10] is 'S', and the result is true.
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

class DemoBankScriptTest : public ::testing::Test {
protected:
    // The script learns which bank executable to launch from the environment. Overwrite is on so
    // an outer value cannot point it at another build.
    void SetUp() override { ::setenv("VARDEN_BANK_EXE", VARDEN_BANK_EXE, 1); }

    // Stops whatever the test left running, even after a failed assertion. A stop with no bank
    // running still exits 0, as the first test checks.
    void TearDown() override { Script({"stop", "--state-dir", state.string()}); }

    ProcessResult Script(std::vector<std::string> args)
    {
        args.insert(args.begin(), VARDEN_DEMO_BANK_SCRIPT);
        return RunProcess("/bin/sh", args);
    }

    // Port 0 for every listener lets the system choose free ports, which are then read from the
    // ready file. Extra options follow the defaults, and the failure tests rely on a later port
    // option taking the place of an earlier 0.
    ProcessResult Start(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"start", "--state-dir", state.string(), "--pki", TestPkiDir().string(),
                                         "--http-port", "0", "--https-port", "0", "--service-port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        return Script(args);
    }

    TempDir dir;
    std::filesystem::path state = dir / "state";
};

TEST_F(DemoBankScriptTest, StartsReportsAndStopsByItsOwnProcessId)
{
    std::filesystem::create_directories(dir / "tree");
    WriteBytes(dir / "tree" / "a.txt", ToBytes("from the tree"));
    const std::filesystem::path faults = dir / "faults.txt";

    // The faults file does not exist yet. The bank must start without faults and pick the file up
    // once it is written below.
    const ProcessResult started = Start({"--root", (dir / "tree").string(), "--faults", faults.string()});
    ASSERT_EQ(0, started.exitCode) << started.err;
    // The pid file holds the id and a newline; stoi stops at the newline.
    const pid_t pid = std::stoi(ReadText(state / "varden-bank.pid"));
    EXPECT_TRUE(Contains(started.out, "demo bank running (pid " + std::to_string(pid) + ")")) << started.out;
    EXPECT_TRUE(ProcessRuns(pid));

    // Started means answering, at once.
    const std::map<std::string, int> ports = ReadPorts(state / "ready");
    // Each call makes a fresh TLS connection to the service port and fetches a file from the
    // --root tree under the /perdemo/qmtx/ prefix.
    const auto get = [&] {
        return ParseResponse(
            Exchange(ports.at("service"), MakeRequest("GET", "/perdemo/qmtx/a.txt"), {.tls = true}).bytes);
    };
    EXPECT_EQ("from the tree", get().body);
    // Writing the faults file must change the next answer without restarting the bank.
    WriteBytes(faults, ToBytes("/perdemo/qmtx/a.txt status=500\n"));
    EXPECT_EQ(500, get().status);

    const ProcessResult status = Script({"status", "--state-dir", state.string()});
    EXPECT_EQ(0, status.exitCode);
    EXPECT_TRUE(Contains(status.out, "pid " + std::to_string(pid)));

    // A second start leaves the running bank alone.
    const ProcessResult again = Start();
    EXPECT_EQ(0, again.exitCode) << again.err;
    // Byte for byte the same pid file shows the second start neither launched another bank nor
    // rewrote the file.
    EXPECT_EQ(std::to_string(pid) + "\n", ReadText(state / "varden-bank.pid"));

    const ProcessResult stopped = Script({"stop", "--state-dir", state.string()});
    EXPECT_EQ(0, stopped.exitCode) << stopped.err;
    EXPECT_FALSE(ProcessRuns(pid));
    EXPECT_FALSE(std::filesystem::exists(state / "varden-bank.pid"));
    EXPECT_TRUE(Contains(ReadText(state / "varden-bank.log"), "GET /perdemo/qmtx/a.txt -> 500"));

    // Status exit code 3 means no bank runs; a repeated stop still exits 0.
    EXPECT_EQ(3, Script({"status", "--state-dir", state.string()}).exitCode);
    EXPECT_EQ(0, Script({"stop", "--state-dir", state.string()}).exitCode);
}

TEST_F(DemoBankScriptTest, StopLeavesAProcessThatIsNotTheBankAlone)
{
    // A stale pid file naming some other process, as after a crash and a
    // recycled process id.
    std::filesystem::create_directories(state);
    // The child sleeps in pause() until killed: a live process that is not the bank.
    const pid_t other = ::fork();
    if (other == 0) {
        ::pause();
        ::_exit(0);
    }
    WriteBytes(state / "varden-bank.pid", ToBytes(std::to_string(other) + "\n"));
    const ProcessResult stopped = Script({"stop", "--state-dir", state.string()});
    EXPECT_EQ(0, stopped.exitCode);
    EXPECT_TRUE(Contains(stopped.out, "not running"));
    // Killing and reaping the child keeps it from outliving the test or staying a zombie.
    EXPECT_TRUE(ProcessRuns(other));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

TEST_F(DemoBankScriptTest, AStartThatFailsSaysWhy)
{
    // Binding to port 0 and listening makes the system pick a port that stays taken for the whole
    // test; getsockname then reads which one.
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(blocker, 1));
    socklen_t length = sizeof address;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));

    // Start must exit 1, name the taken address and leave no bank running (status 3).
    const ProcessResult failed = Start({"--service-port", port});
    EXPECT_EQ(1, failed.exitCode);
    EXPECT_TRUE(Contains(failed.err, "cannot listen on 127.0.0.1:" + port)) << failed.err;
    EXPECT_EQ(3, Script({"status", "--state-dir", state.string()}).exitCode);
    ::close(blocker);
}

TEST_F(DemoBankScriptTest, ASecondBankOnTakenPortsDoesNotStart)
{
    ASSERT_EQ(0, Start().exitCode);
    const pid_t first = std::stoi(ReadText(state / "varden-bank.pid"));
    const std::map<std::string, int> ports = ReadPorts(state / "ready");

    // Another bank, from another state folder, on each of the first one's
    // ports in turn (the others free): every start must fail and say which.
    const std::filesystem::path other = dir / "other";
    // Each pass takes only one of the first bank's ports and leaves the other two at 0, so a
    // failure can come only from that one clash.
    for (const char* listener : {"http", "https", "service"}) {
        SCOPED_TRACE(listener);
        const std::string port = std::to_string(ports.at(listener));
        std::vector<std::string> args = {"start", "--state-dir", other.string(), "--pki", TestPkiDir().string(),
                                         "--http-port", "0", "--https-port", "0", "--service-port", "0"};
        const std::string option = std::string("--") + listener + "-port";
        args.insert(args.end(), {option, port});
        const ProcessResult second = Script(args);
        EXPECT_EQ(1, second.exitCode) << second.out;
        EXPECT_TRUE(Contains(second.err, "cannot listen on 127.0.0.1:" + port)) << second.err;
        EXPECT_EQ(3, Script({"status", "--state-dir", other.string()}).exitCode);
    }

    // The first bank still answers every connection.
    EXPECT_TRUE(ProcessRuns(first));
    // Repeated fresh connections show the failed starts did not disturb the first bank; an unknown
    // file gives 404.
    for (int i = 0; i < 8; ++i) {
        const auto reply = ParseResponse(
            Exchange(ports.at("service"), MakeRequest("GET", "/perdemo/qmtx/none"), {.tls = true}).bytes);
        EXPECT_EQ(404, reply.status);
    }
    Script({"stop", "--state-dir", other.string()});
}

TEST_F(DemoBankScriptTest, HelpAndUsage)
{
    for (const char* help : {"-h", "--help", "help"}) {
        SCOPED_TRACE(help);
        const ProcessResult shown = Script({help});
        EXPECT_EQ(0, shown.exitCode);
        EXPECT_TRUE(Contains(shown.out, "usage: demo-bank start")) << shown.out;
        EXPECT_TRUE(shown.err.empty()) << shown.err;
    }
    const ProcessResult startHelp = Script({"start", "--help"});
    EXPECT_EQ(0, startHelp.exitCode);
    EXPECT_TRUE(Contains(startHelp.out, "--service-port")) << startHelp.out;

    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Every misuse exits 2 and writes the reason, a usage line and a pointer to --help on standard
    // error. An empty command line counts as misuse, unlike an explicit help request, which exits
    // 0.
    const Case cases[] = {
        {{}, "usage: demo-bank start"},
        {{"restart"}, "unknown command restart"},
        {{"start", "--bogus", "1"}, "unknown option --bogus"},
        {{"start", "--http-port"}, "--http-port needs a value"},
        {{"start", "--http-port", "eighty"}, "--http-port needs a port number"},
        {{"stop", "--root", "x"}, "unknown option --root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const ProcessResult wrong = Script(c.args);
        EXPECT_EQ(2, wrong.exitCode);
        EXPECT_TRUE(Contains(wrong.err, c.says)) << wrong.err;
        EXPECT_TRUE(Contains(wrong.err, "usage: demo-bank ")) << wrong.err;
        EXPECT_TRUE(Contains(wrong.err, "demo-bank --help")) << wrong.err;
    }
}

} // namespace
