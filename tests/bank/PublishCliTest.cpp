// varden-publish as the build and the help desk run it: exit codes, the
// "error: " line, help text, and files left on disk.
#include <gtest/gtest.h>

#include <future>

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "TestSupport.h"
#include "common/Pem.h"
#include "publish/ConfigCipher.h"

namespace {

using namespace varden::testing;
using varden::publish::kConfigCipherLimit;

ProcessResult Publish(const std::vector<std::string>& args) { return RunProcess(VARDEN_PUBLISH_EXE, args); }

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(PublishCli, HelpGoesToStdoutAndSucceeds)
{
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        const ProcessResult r = Publish({flag});
        EXPECT_EQ(0, r.exitCode);
        EXPECT_TRUE(Contains(r.out, "pki init DIR")) << r.out;
        EXPECT_TRUE(Contains(r.out, "cipher encrypt [--key-text TEXT] PLAIN OUT")) << r.out;
        EXPECT_TRUE(Contains(r.out, "cipher decrypt [--key-text TEXT] IN OUT")) << r.out;
        EXPECT_EQ("", r.err);
    }
}

TEST(PublishCli, BadUsageFailsWithErrorAndHelp)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"pki"},
        {"pki", "init"},
        {"pki", "init", "a", "b"},
        {"pki", "init", "dir", "--key-text", "ABCDEFGHIJKL"},
        {"cipher", "encrypt", "only-one"},
        {"cipher", "scramble", "a", "b"},
        {"cipher", "decrypt", "--bogus", "a", "b"},
        {"cipher", "decrypt", "a", "b", "--key-text"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ProcessResult r = Publish(args);
        EXPECT_EQ(1, r.exitCode);
        EXPECT_TRUE(StartsWith(r.err, "error: ")) << r.err;
        EXPECT_TRUE(Contains(r.err, "usage: varden-publish COMMAND")) << r.err;
        EXPECT_EQ("", r.out);
    }
}

TEST(PublishCli, CipherRoundTripWithDefaultAndGivenKeyText)
{
    TempDir dir;
    const Bytes plain = ToBytes("Hello, world!");
    WriteBytes(dir / "plain", plain);

    ProcessResult r = Publish({"cipher", "encrypt", (dir / "plain").string(), (dir / "default.dat").string()});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(FromHex("e7625d9dcaa0826e64da24f051dcd7ac"), ReadBytes(dir / "default.dat"));
    EXPECT_TRUE(Contains(r.out, "16 bytes")) << r.out;

    r = Publish({"cipher", "encrypt", "--key-text", "Another key text", (dir / "plain").string(),
                 (dir / "other.dat").string()});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_NE(ReadBytes(dir / "default.dat"), ReadBytes(dir / "other.dat"));

    r = Publish({"cipher", "decrypt", "--key-text=Another key text", (dir / "other.dat").string(),
                 (dir / "back").string()});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(plain, ReadBytes(dir / "back"));
}

TEST(PublishCli, RefusedCipherRunsLeaveOutputAlone)
{
    Bytes badPadding = FromHex("e7625d9dcaa0826e64da24f051dcd7ac");
    badPadding.back() ^= 0x01;
    struct RefusedCase {
        const char* action;
        Bytes input;
        const char* message;
    };
    const RefusedCase cases[] = {
        {"encrypt", PatternBytes(kConfigCipherLimit), "20480"},
        {"decrypt", PatternBytes(kConfigCipherLimit + 8), "20480"},
        {"decrypt", PatternBytes(20), "8-byte blocks"},
        {"decrypt", badPadding, "padding"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.message);
        TempDir dir;
        WriteBytes(dir / "in", c.input);
        WriteBytes(dir / "out", ToBytes("previous settings"));
        const ProcessResult r = Publish({"cipher", c.action, (dir / "in").string(), (dir / "out").string()});
        EXPECT_EQ(1, r.exitCode);
        EXPECT_TRUE(StartsWith(r.err, "error: ")) << r.err;
        EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
        EXPECT_EQ(ToBytes("previous settings"), ReadBytes(dir / "out"));
        EXPECT_EQ((std::vector<std::string>{"in", "out"}), ListDir(dir.path()));
    }
}

TEST(PublishCli, ShortKeyTextIsRefused)
{
    TempDir dir;
    WriteBytes(dir / "plain", ToBytes("x"));
    const ProcessResult r =
        Publish({"cipher", "encrypt", "--key-text", "too short", (dir / "plain").string(), (dir / "out").string()});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_TRUE(StartsWith(r.err, "error: ")) << r.err;
    EXPECT_TRUE(Contains(r.err, "12 characters")) << r.err;
    EXPECT_EQ(std::vector<std::string>{"plain"}, ListDir(dir.path()));
}

TEST(PublishCli, PkiInitWritesOnceThenReportsTheExistingSet)
{
    TempDir dir;
    const std::string pki = (dir / "nested" / "pki").string();

    ProcessResult r = Publish({"pki", "init", pki});
    ASSERT_EQ(0, r.exitCode) << r.err;
    for (const char* name : {"root.pem", "root.key", "root.der", "template-signer.pem", "template-signer.key",
                             "code-signer.pem", "code-signer.key", "server.pem", "server.key"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Contains(r.out, "wrote " + pki + "/" + name)) << r.out;
    }
    const Bytes root = ReadBytes(dir / "nested" / "pki" / "root.pem");

    r = Publish({"pki", "init", pki});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(Contains(r.out, "already exists")) << r.out;
    EXPECT_FALSE(Contains(r.out, "wrote")) << r.out;
    EXPECT_EQ(root, ReadBytes(dir / "nested" / "pki" / "root.pem"));
}

// Parallel build steps may call `pki init` on the same folder at once; the
// set they leave must still be one PKI.
TEST(PublishCli, ConcurrentPkiInitsLeaveOneConsistentSet)
{
    TempDir dir;
    const std::string pki = (dir / "pki").string();
    std::vector<std::future<ProcessResult>> runs;
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::async(std::launch::async, [&] { return Publish({"pki", "init", pki}); }));
    int writers = 0;
    for (auto& run : runs) {
        const ProcessResult r = run.get();
        EXPECT_EQ(0, r.exitCode) << r.err;
        writers += Contains(r.out, "wrote") ? 1 : 0;
    }
    EXPECT_EQ(1, writers);

    const auto root = varden::bank::ReadCertificatePem(dir / "pki" / "root.pem");
    for (const char* stem : {"template-signer", "code-signer", "server"}) {
        SCOPED_TRACE(stem);
        const auto leaf = varden::bank::ReadCertificatePem(dir / "pki" / (std::string(stem) + ".pem"));
        const auto key = varden::bank::ReadPrivateKeyPem(dir / "pki" / (std::string(stem) + ".key"));
        varden::bank::X509StorePtr store(X509_STORE_new());
        X509_STORE_add_cert(store.get(), root.get());
        varden::bank::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
        X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
        EXPECT_EQ(1, X509_verify_cert(ctx.get()));
        EXPECT_EQ(1, X509_check_private_key(leaf.get(), key.get()));
    }
}

TEST(PublishCli, PkiInitOnAFileFails)
{
    TempDir dir;
    WriteBytes(dir / "file", ToBytes("x"));
    const ProcessResult r = Publish({"pki", "init", (dir / "file").string()});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_TRUE(StartsWith(r.err, "error: ")) << r.err;
    EXPECT_FALSE(Contains(r.err, "usage:")) << r.err;
}

} // namespace
