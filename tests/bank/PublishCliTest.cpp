// varden-publish as the build and the help desk run it: exit codes, the
// "error: " line, help text, and files left on disk.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "TemplateFixture.h"
#include "TestSupport.h"
#include "common/Pem.h"
#include "publish/ConfigCipher.h"
#include "publish/Pki.h"

namespace {

using namespace varden::testing;
using varden::publish::kConfigCipherLimit;

// Runs the built varden-publish executable as a child process with these arguments; the tests read
// its exit code, stdout and stderr from the returned ProcessResult.
ProcessResult Publish(const std::vector<std::string>& args) { return RunProcess(VARDEN_PUBLISH_EXE, args); }

// rfind with start position 0 can only match at index 0, so this is true just when text begins
// with prefix; an empty prefix always matches.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// True when part occurs anywhere in text; an empty part always counts as found.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Both spellings of top-level help must exit 0, print every command's usage line on stdout and
// write nothing to stderr.
TEST(PublishCli, HelpGoesToStdoutAndSucceeds)
{
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        const ProcessResult r = Publish({flag});
        EXPECT_EQ(0, r.exitCode);
        EXPECT_TRUE(Contains(r.out, "pki init [--force] DIR")) << r.out;
        EXPECT_TRUE(Contains(r.out, "cipher encrypt [--key-text TEXT] PLAIN OUT")) << r.out;
        EXPECT_TRUE(Contains(r.out, "cipher decrypt [--key-text TEXT] IN OUT")) << r.out;
        EXPECT_TRUE(Contains(r.out, "pki anchors DIR OUT.xml")) << r.out;
        EXPECT_TRUE(Contains(r.out, "pki anchors --cert FILE [--cert FILE ...] OUT.xml")) << r.out;
        // The sign usage line is matched whole, so dropping or renaming any of its optional flags
        // fails here.
        EXPECT_TRUE(Contains(r.out, "template sign --cert CERT --key KEY [--noattr] [--key-byte 0xNN] [--unchecked] IN OUT"))
            << r.out;
        EXPECT_TRUE(Contains(r.out, "template scramble [--key-byte 0xNN] IN OUT")) << r.out;
        EXPECT_TRUE(Contains(r.out, "template unscramble [--key-byte 0xNN] IN OUT")) << r.out;
        // Help is not an error, so stderr must stay empty.
        EXPECT_EQ("", r.err);
    }
}

// Help for one command: its usage lines and its text, nothing of the others.
TEST(PublishCli, CommandHelpShowsThatCommand)
{
    // One case per command: its arguments, the exact start of stdout, and a phrase that appears
    // only in that command's own help text.
    struct Case {
        std::vector<std::string> args;
        const char* usage;
        const char* text;
    };
    // The second case puts -h after the DIR operand, so help must be recognised after positionals
    // as well as before them.
    const Case cases[] = {
        {{"pki", "init", "--help"}, "usage: varden-publish pki init [--force] DIR\n", "--force"},
        {{"pki", "init", "DIR", "-h"}, "usage: varden-publish pki init [--force] DIR\n", "kept"},
        {{"pki", "anchors", "--help"},
         "usage: varden-publish pki anchors DIR OUT.xml\n       varden-publish pki anchors --cert FILE", "P7bContent"},
        {{"template", "sign", "--help"}, "usage: varden-publish template sign --cert CERT", "document type"},
        {{"cipher", "encrypt", "--help"}, "usage: varden-publish cipher encrypt", "triple DES"},
        {{"index", "build", "--help"}, "usage: varden-publish index build DIR", "RemedraUpdateIndex.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ProcessResult r = Publish(c.args);
        EXPECT_EQ(0, r.exitCode);
        // The usage line must be the very first thing printed, not just somewhere in the output.
        EXPECT_TRUE(StartsWith(r.out, c.usage)) << r.out;
        EXPECT_TRUE(Contains(r.out, c.text)) << r.out;
        // The absence of "commands:" is how these tests tell a single command's help from the
        // top-level help.
        EXPECT_FALSE(Contains(r.out, "commands:")) << r.out;
        EXPECT_EQ("", r.err);
    }
}

// A wrong command line: the fault, the command's usage and where to read
// more, status 2; not the whole help.
TEST(PublishCli, BadUsageFailsWithTheCommandsUsage)
{
    struct Case {
        std::vector<std::string> args;
        const char* usage; // the line after "usage: varden-publish "
    };
    // Arguments that name no known command fall back to the generic "COMMAND ..." usage; once the
    // command is known, each fault (missing or extra operand, another command's option, a repeated
    // option, an option without its value at the end, --cert mixed with the DIR form) must print
    // that command's usage.
    const Case cases[] = {
        {{}, "COMMAND ..."},
        {{"frobnicate"}, "COMMAND ..."},
        {{"pki"}, "COMMAND ..."},
        {{"template"}, "COMMAND ..."},
        {{"template", "verify", "a"}, "COMMAND ..."},
        {{"cipher", "scramble", "a", "b"}, "COMMAND ..."},
        {{"pki", "init"}, "pki init [--force] DIR"},
        {{"pki", "init", "a", "b"}, "pki init [--force] DIR"},
        {{"pki", "init", "dir", "--key-text", "ABCDEFGHIJKL"}, "pki init [--force] DIR"},
        {{"cipher", "encrypt", "only-one"}, "cipher encrypt [--key-text TEXT] PLAIN OUT"},
        {{"cipher", "decrypt", "--bogus", "a", "b"}, "cipher decrypt [--key-text TEXT] IN OUT"},
        {{"cipher", "decrypt", "a", "b", "--key-text"}, "cipher decrypt [--key-text TEXT] IN OUT"},
        {{"cipher", "encrypt", "--key-byte", "0x5A", "a", "b"}, "cipher encrypt [--key-text TEXT] PLAIN OUT"},
        {{"cipher", "encrypt", "--key-text", "ABCDEFGHIJKL", "--key-text", "ABCDEFGHIJKL", "a", "b"},
         "cipher encrypt [--key-text TEXT] PLAIN OUT"},
        {{"pki", "anchors", "out.xml"}, "pki anchors DIR OUT.xml"},
        {{"pki", "anchors", "dir", "--cert", "c.pem", "out.xml"}, "pki anchors DIR OUT.xml"},
        {{"pki", "anchors", "--key", "k", "dir", "out.xml"}, "pki anchors DIR OUT.xml"},
        {{"template", "sign", "in", "out"}, "template sign --cert CERT --key KEY"},
        {{"template", "sign", "--cert", "c", "in", "out"}, "template sign --cert CERT --key KEY"},
        {{"template", "sign", "--key", "k", "in", "out"}, "template sign --cert CERT --key KEY"},
        {{"template", "sign", "--cert", "c", "--key", "k", "in"}, "template sign --cert CERT --key KEY"},
        {{"template", "sign", "--cert", "c", "--cert", "d", "--key", "k", "in", "out"},
         "template sign --cert CERT --key KEY"},
        {{"template", "sign", "--cert", "c", "--key", "k", "--key-text", "ABCDEFGHIJKL", "in", "out"},
         "template sign --cert CERT --key KEY"},
        {{"template", "scramble", "in"}, "template scramble [--key-byte 0xNN] IN OUT"},
        {{"template", "scramble", "--noattr", "in", "out"}, "template scramble [--key-byte 0xNN] IN OUT"},
        {{"template", "unscramble", "--cert", "c", "in", "out"}, "template unscramble [--key-byte 0xNN] IN OUT"},
        {{"template", "unscramble", "--key-byte", "1", "--key-byte", "2", "in", "out"},
         "template unscramble [--key-byte 0xNN] IN OUT"},
        {{"template", "unscramble", "in", "out", "--key-byte"}, "template unscramble [--key-byte 0xNN] IN OUT"},
        {{"index", "build", "--force", "dir"}, "index build DIR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ProcessResult r = Publish(c.args);
        // Status 2 marks a bad command line and sets it apart from status 1, which the later tests
        // expect when a well-formed run fails.
        EXPECT_EQ(2, r.exitCode);
        EXPECT_TRUE(StartsWith(r.err, "error: ")) << r.err;
        // The usage has to begin on its own line, after the newline that ends the "error: " line.
        EXPECT_TRUE(Contains(r.err, "\nusage: varden-publish " + std::string(c.usage))) << r.err;
        // The message must also point to the command's --help for further reading.
        EXPECT_TRUE(Contains(r.err, "--help' for")) << r.err;
        EXPECT_FALSE(Contains(r.err, "commands:")) << "not the whole help: " << r.err;
        // Usage errors write nothing to stdout.
        EXPECT_EQ("", r.out);
    }
}

TEST(PublishCli, CipherRoundTripWithDefaultAndGivenKeyText)
{
    TempDir dir;
    // These 13 bytes come back as 16 bytes of ciphertext (two 8-byte blocks), which the "16 bytes"
    // check on stdout confirms.
    const Bytes plain = ToBytes("Hello, world!");
    WriteBytes(dir / "plain", plain);

    ProcessResult r = Publish({"cipher", "encrypt", (dir / "plain").string(), (dir / "default.dat").string()});
    ASSERT_EQ(0, r.exitCode) << r.err;
    // The ciphertext under the default key text is pinned to fixed bytes, so any change to the
    // default key or the cipher's mode fails this check.
    EXPECT_EQ(FromHex("e7625d9dcaa0826e64da24f051dcd7ac"), ReadBytes(dir / "default.dat"));
    EXPECT_TRUE(Contains(r.out, "16 bytes")) << r.out;

    // A different key text must give different ciphertext from the same plain text.
    r = Publish({"cipher", "encrypt", "--key-text", "Another key text", (dir / "plain").string(),
                 (dir / "other.dat").string()});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_NE(ReadBytes(dir / "default.dat"), ReadBytes(dir / "other.dat"));

    // The --key-text=VALUE form is accepted as well as the two-argument form, and decrypting with
    // the same text must restore the original bytes.
    r = Publish({"cipher", "decrypt", "--key-text=Another key text", (dir / "other.dat").string(),
                 (dir / "back").string()});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(plain, ReadBytes(dir / "back"));
}

TEST(PublishCli, RefusedCipherRunsLeaveOutputAlone)
{
    // Flipping the lowest bit of the last ciphertext byte corrupts the final block; the case below
    // expects decrypting it to fail on padding.
    Bytes badPadding = FromHex("e7625d9dcaa0826e64da24f051dcd7ac");
    badPadding.back() ^= 0x01;
    struct RefusedCase {
        const char* action;
        Bytes input;
        const char* message;
    };
    // Encrypting exactly kConfigCipherLimit bytes and decrypting kConfigCipherLimit + 8 bytes are
    // both refused with errors naming 20480. Twenty bytes are refused because 20 = 2*8 + 4 is not
    // a whole number of blocks. The corrupted ciphertext is refused on padding.
    const RefusedCase cases[] = {
        {"encrypt", PatternBytes(kConfigCipherLimit), "20480"},
        {"decrypt", PatternBytes(kConfigCipherLimit + 8), "20480"},
        {"decrypt", PatternBytes(20), "8-byte blocks"},
        {"decrypt", badPadding, "padding"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.message);
        // A fresh directory for each case, so files left by one case cannot hide a stray file from
        // the next.
        TempDir dir;
        WriteBytes(dir / "in", c.input);
        // Output already holds earlier content; a refused run must leave it byte for byte
        // unchanged.
        WriteBytes(dir / "out", ToBytes("previous settings"));
        const ProcessResult r = Publish({"cipher", c.action, (dir / "in").string(), (dir / "out").string()});
        EXPECT_EQ(1, r.exitCode);
        EXPECT_TRUE(StartsWith(r.err, "error: ")) << r.err;
        EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
        EXPECT_EQ(ToBytes("previous settings"), ReadBytes(dir / "out"));
        // The folder must hold just in and out afterwards, so a failed run leaves no extra file
        // behind.
        EXPECT_EQ((std::vector<std::string>{"in", "out"}), ListDir(dir.path()));
    }
}

// "too short" has 9 characters, fewer than the 12 the error asks for; the run fails with status 1
// and no output file appears.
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

TEST(PublishCli, PkiInitSaysWhatItKeptAndWhatItMade)
{
    TempDir dir;
    // The PKI folder is two levels below a folder that exists, so init must create the missing
    // parents.
    const std::string pki = (dir / "nested" / "pki").string();

    ProcessResult r = Publish({"pki", "init", pki});
    ASSERT_EQ(0, r.exitCode) << r.err;
    // TestPkiFiles names every file of the set, and a first run must report a "wrote DIR/name"
    // line for each one.
    for (const std::string& name : varden::publish::TestPkiFiles()) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Contains(r.out, "wrote " + pki + "/" + name + "\n")) << r.out;
    }
    EXPECT_FALSE(Contains(r.out, "kept")) << r.out;
    // The root certificate is saved so later runs can prove it was never regenerated.
    const Bytes root = ReadBytes(dir / "nested" / "pki" / "root.pem");

    // A second run on a complete set reports keeping it, writes nothing and leaves root.pem as it
    // was.
    r = Publish({"pki", "init", pki});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(Contains(r.out, "is complete; kept it unchanged")) << r.out;
    EXPECT_FALSE(Contains(r.out, "wrote")) << r.out;
    EXPECT_EQ(root, ReadBytes(dir / "nested" / "pki" / "root.pem"));

    // With the server pair removed, the whole stdout is checked: one "kept" line counting the
    // other files (the set size minus 2), then the two rewritten files with server.pem first and
    // server.key second.
    std::filesystem::remove(dir / "nested" / "pki" / "server.pem");
    std::filesystem::remove(dir / "nested" / "pki" / "server.key");
    r = Publish({"pki", "init", pki});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("kept " + std::to_string(varden::publish::TestPkiFiles().size() - 2) + " files of the test PKI in " +
                  pki + "\nwrote " + pki + "/server.pem\nwrote " + pki + "/server.key\n",
              r.out);
    EXPECT_EQ(root, ReadBytes(dir / "nested" / "pki" / "root.pem"));

    // Half a pair is refused until --force.
    std::filesystem::remove(dir / "nested" / "pki" / "server.key");
    // A certificate left without its key is refused with status 1; the error names server.pem and
    // --force, and the missing key is not recreated.
    r = Publish({"pki", "init", pki});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_TRUE(StartsWith(r.err, "error: ")) << r.err;
    EXPECT_TRUE(Contains(r.err, "server.pem: a certificate without its key")) << r.err;
    EXPECT_TRUE(Contains(r.err, "--force")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "nested" / "pki" / "server.key"));
    // With --force, the missing key is written while root.pem still stays unchanged.
    r = Publish({"pki", "init", "--force", pki});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(Contains(r.out, "wrote " + pki + "/server.key\n")) << r.out;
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
        // All four runs must succeed, and exactly one of them may report writing files; the others
        // find a complete set.
        writers += Contains(r.out, "wrote") ? 1 : 0;
    }
    EXPECT_EQ(1, writers);

    // Each leaf is checked against the anchor it must chain to: template-signer to template-ca,
    // and code-signer and server to root. A mix of files from two racing runs would fail either
    // check.
    for (const auto& [stem, anchor] : {std::pair{"template-signer", "template-ca"}, std::pair{"code-signer", "root"},
                                       std::pair{"server", "root"}}) {
        SCOPED_TRACE(stem);
        const auto root = varden::bank::ReadCertificatePem(dir / "pki" / (std::string(anchor) + ".pem"));
        const auto leaf = varden::bank::ReadCertificatePem(dir / "pki" / (std::string(stem) + ".pem"));
        const auto key = varden::bank::ReadPrivateKeyPem(dir / "pki" / (std::string(stem) + ".key"));
        // The store holds only the anchor, and no untrusted chain is passed to the context, so
        // verification succeeds only if the anchor signed the leaf directly.
        varden::bank::X509StorePtr store(X509_STORE_new());
        X509_STORE_add_cert(store.get(), root.get());
        varden::bank::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
        X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
        EXPECT_EQ(1, X509_verify_cert(ctx.get()));
        // The private key must match the leaf's public key, which proves the .pem and .key files
        // come from the same run.
        EXPECT_EQ(1, X509_check_private_key(leaf.get(), key.get()));
    }
}

// A path that names a regular file fails as a run (status 1), not as a usage error, so no usage
// text is printed.
TEST(PublishCli, PkiInitOnAFileFails)
{
    TempDir dir;
    WriteBytes(dir / "file", ToBytes("x"));
    const ProcessResult r = Publish({"pki", "init", (dir / "file").string()});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_TRUE(StartsWith(r.err, "error: ")) << r.err;
    EXPECT_FALSE(Contains(r.err, "usage:")) << r.err;
}

// --- templates and trust anchors ---------------------------------------------

// One PKI for the template commands.
class PublishTemplateCli : public ::testing::Test {
protected:
    // Builds one PKI for the whole suite before the first test; the TempDir lives on the heap so
    // it outlasts each test. The ASSERT only returns from this function.
    static void SetUpTestSuite()
    {
        pki_ = new TempDir;
        const ProcessResult r = Publish({"pki", "init", pki_->path().string()});
        ASSERT_EQ(0, r.exitCode) << r.err;
    }
    // Deletes the TempDir created in SetUpTestSuite once the last test of the suite has run.
    static void TearDownTestSuite() { delete pki_; }
    // The full path of a file in the shared PKI folder.
    static std::string Pki(const std::string& name) { return (pki_->path() / name).string(); }

    // The start of a sign command line using the stem's .pem and .key; callers append options and
    // then IN OUT.
    static std::vector<std::string> SignArgs(const std::string& stem = "template-signer")
    {
        return {"template", "sign", "--cert", Pki(stem + ".pem"), "--key", Pki(stem + ".key")};
    }

    // Null until SetUpTestSuite runs; shared by every test of this suite.
    static TempDir* pki_;
};

TempDir* PublishTemplateCli::pki_ = nullptr;

// Copies the bytes into a string one to one, keeping any zero bytes.
std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Takes args by value, appends more and returns the result, so calls can be nested to build a
// command line step by step.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST_F(PublishTemplateCli, SignedScrambledFileUnscramblesAndVerifiesWithTheOpenSslCommandLine)
{
    struct SignCase {
        std::vector<std::string> options;
        unsigned char keyByte;
        bool attributes;
    };
    // The default key byte is 0xA5 with signed attributes; --noattr drops the attributes;
    // --key-byte accepts hex "0x5A" as a separate argument and decimal 7 in the "=" form.
    const SignCase cases[] = {
        {{}, 0xA5, true},
        {{"--noattr"}, 0xA5, false},
        {{"--key-byte", "0x5A"}, 0x5A, true},
        {{"--noattr", "--key-byte=7"}, 0x07, false},
    };
    for (const SignCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        TempDir dir;
        WriteBytes(dir / "plain.xml", ToBytes(SampleTemplate()));
        ProcessResult r = Publish(With(With(SignArgs(), c.options), {(dir / "plain.xml").string(),
                                                                     (dir / "XMLTemplate.xml").string()}));
        ASSERT_EQ(0, r.exitCode) << r.err;
        // stdout must say whether the signature carries signed attributes.
        EXPECT_TRUE(Contains(r.out, c.attributes ? "with signed attributes" : "without signed attributes")) << r.out;

        // The stored file is the signed text XORed byte by byte.
        const std::string stored = Text(ReadBytes(dir / "XMLTemplate.xml"));
        // Neither the root content nor the signature text may show in the stored file, which
        // proves it was scrambled.
        EXPECT_FALSE(Contains(stored, "<Components>"));
        EXPECT_FALSE(Contains(stored, "Signature"));
        // XOR is its own inverse, so applying the same key byte again gives back the signed XML.
        const std::string plain = Xor(stored, c.keyByte);
        EXPECT_TRUE(StartsWith(plain, "<?xml version=\"1.0\""));

        char keyByte[8];
        // Formats the key byte as two uppercase hex digits, for example 7 becomes "0x07"; the five
        // characters and the NUL fit in the 8-byte buffer.
        std::snprintf(keyByte, sizeof(keyByte), "0x%02X", c.keyByte);
        r = Publish({"template", "unscramble", "--key-byte", keyByte, (dir / "XMLTemplate.xml").string(),
                     (dir / "back.xml").string()});
        ASSERT_EQ(0, r.exitCode) << r.err;
        EXPECT_EQ(plain, Text(ReadBytes(dir / "back.xml")));
        // The span SpanOf selects must be identical in the sample and in the signed text, so
        // signing changed nothing inside it.
        EXPECT_EQ(*SpanOf(SampleTemplate()), *SpanOf(plain));

        // The signature element holds base64 of a DER CMS structure.
        const Bytes der = Base64Decode(*SignatureTextOf(plain));
        CmsPtr cms = ParseCms(der);
        // Expects three signed attributes with attributes on and none with --noattr.
        EXPECT_EQ(c.attributes ? 3u : 0u, SignedAttributeNames(cms.get()).size());
        // An empty VARDEN_OPENSSL_CLI means no openssl binary is set up, so only the external
        // check is skipped for this case.
        if (std::string(VARDEN_OPENSSL_CLI).empty())
            continue;
        WriteBytes(dir / "sig.der", der);
        WriteBytes(dir / "span", ToBytes(*SpanOf(plain)));
        // The span with one extra trailing space must fail to verify against the same detached
        // signature.
        WriteBytes(dir / "tampered", ToBytes(*SpanOf(plain) + " "));
        const std::pair<const char*, bool> contents[] = {{"span", true}, {"tampered", false}};
        for (const auto& [content, verifies] : contents) {
            SCOPED_TRACE(content);
            // Verifies the detached DER signature over the content file, trusting only
            // template-ca.pem; -purpose any skips the certificate purpose check, and the output is
            // discarded.
            r = RunProcess(VARDEN_OPENSSL_CLI, {"cms", "-verify", "-binary", "-inform", "DER", "-in",
                                                (dir / "sig.der").string(), "-content", (dir / content).string(),
                                                "-CAfile", Pki("template-ca.pem"), "-purpose", "any", "-out", "/dev/null"});
            EXPECT_EQ(verifies, r.exitCode == 0) << r.err;
        }
    }
}

TEST_F(PublishTemplateCli, RefusedSignRunsLeaveNoOutput)
{
    const std::string sample = SampleTemplate();
    // Removes the first occurrence of part from the sample; part must be present, because find
    // returning npos would make erase throw.
    auto without = [&](const std::string& part) {
        std::string text = sample;
        text.erase(text.find(part), part.size());
        return text;
    };
    struct RefusedCase {
        const char* what;
        std::string input;
        std::vector<std::string> args; // before IN OUT
        const char* message;
    };
    // Each case breaks one thing: the Components element, the empty Signature element, a key from
    // another certificate, a certificate file that does not exist, key byte 0, or 0x1A5 (421,
    // which does not fit in one byte). With key byte 0, XOR would change no byte.
    const RefusedCase cases[] = {
        {"no Components", without("<Components>"), SignArgs(), "<Components>"},
        {"no Signature", without("<Signature/>"), SignArgs(), "<Signature>"},
        {"key of another certificate", sample,
         {"template", "sign", "--cert", Pki("template-signer.pem"), "--key", Pki("server.key")}, "private key"},
        {"no such certificate", sample, {"template", "sign", "--cert", Pki("none.pem"), "--key", Pki("server.key")},
         "none.pem"},
        {"key byte zero", sample, With(SignArgs(), {"--key-byte", "0"}), "key byte"},
        {"key byte too large", sample, With(SignArgs(), {"--key-byte", "0x1A5"}), "0x1A5"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteBytes(dir / "in.xml", ToBytes(c.input));
        const ProcessResult r = Publish(With(c.args, {(dir / "in.xml").string(), (dir / "out.xml").string()}));
        EXPECT_EQ(1, r.exitCode);
        EXPECT_TRUE(StartsWith(r.err, "error: ")) << r.err;
        EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
        // A run that fails on its inputs prints no usage text.
        EXPECT_FALSE(Contains(r.err, "usage:")) << r.err;
        // Only the input remains; no output or leftover file is written.
        EXPECT_EQ(std::vector<std::string>{"in.xml"}, ListDir(dir.path()));
    }
}

// A template the program would refuse is not signed: the error names the
// element and why, and nothing is written; --unchecked signs it all the same.
TEST_F(PublishTemplateCli, TemplatesTheProgramWouldRefuseAreNotSigned)
{
    const std::filesystem::path cases = VARDEN_TEMPLATE_CASES_DIR;
    // File names under refused/ paired with the part of the error that names the element and the
    // reason.
    const std::pair<const char*, const char*> refused[] = {
        {"crossed-tags.xml", "not well-formed XML"},
        {"doctype.xml", "document type declaration"},
        {"missing-url.xml", "File[1]: no child element URL"},
        {"wide-data.xml", "Reg[1]/Data: the value has 1024 characters"},
    };
    for (const auto& [file, message] : refused) {
        SCOPED_TRACE(file);
        TempDir dir;
        const std::string in = (cases / "refused" / file).string();
        ProcessResult r = Publish(With(SignArgs(), {in, (dir / "out.xml").string()}));
        EXPECT_EQ(1, r.exitCode);
        // The error starts with the input path and then the fixed phrase, before the reason.
        EXPECT_TRUE(StartsWith(r.err, "error: " + in + ": the program would refuse this template: ")) << r.err;
        EXPECT_TRUE(Contains(r.err, message)) << r.err;
        EXPECT_TRUE(Contains(r.err, "nothing was signed")) << r.err;
        // The refused run leaves the output folder empty.
        EXPECT_TRUE(ListDir(dir.path()).empty());

        // --unchecked skips that check and signs the same file with status 0.
        r = Publish(With(SignArgs(), {"--unchecked", in, (dir / "out.xml").string()}));
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_TRUE(std::filesystem::exists(dir / "out.xml"));
    }
}

// The program keeps at most 4096 bytes of signature text: a signer that
// carries too many chain certificates along makes a template it refuses.
TEST_F(PublishTemplateCli, SignatureTooLongForTheProgramIsRefused)
{
    TempDir dir;
    std::string chain = Text(ReadBytes(Pki("template-signer.pem")));
    // Appends five more certificates after the signer's own, so the signature carries them all and
    // grows past what the program keeps.
    for (const char* extra : {"template-ca.pem", "root.pem", "rogue-root.pem", "server.pem", "code-signer.pem"})
        chain += Text(ReadBytes(Pki(extra)));
    WriteBytes(dir / "chain.pem", ToBytes(chain));
    // A template from accepted/, so the only fault left is the signature length.
    const std::string in = (std::filesystem::path(VARDEN_TEMPLATE_CASES_DIR) / "accepted" / "base.xml").string();
    const ProcessResult r = Publish({"template", "sign", "--cert", (dir / "chain.pem").string(), "--key",
                                     Pki("template-signer.key"), in, (dir / "out.xml").string()});
    EXPECT_EQ(1, r.exitCode);
    // The error names the element path and the 4096 limit, and no output file is made.
    EXPECT_TRUE(Contains(r.err, "Configuration/Signature: the signature has ")) << r.err;
    EXPECT_TRUE(Contains(r.err, "at most 4096")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.xml"));
}

// Files the program would refuse for their size are still made, for its
// tests, but the run says so.
TEST_F(PublishTemplateCli, TemplateAboveTheReaderLimitIsWrittenWithAWarning)
{
    // 100000 bytes of padding keeps the file under 1048576 bytes; 1048576 bytes of padding alone
    // pushes it over.
    const std::pair<std::size_t, bool> cases[] = {{100000, false}, {1048576, true}};
    for (const auto& [padding, warned] : cases) {
        SCOPED_TRACE(padding);
        TempDir dir;
        // Padding between the declaration and the root: the program would read
        // the text, were it not for its size.
        std::string text = SampleTemplate();
        // find('\n') + 1 is the start of the second line, so the comment goes in right after the
        // first line.
        text.insert(text.find('\n') + 1, "<!--" + std::string(padding, 'p') + "-->\n");
        WriteBytes(dir / "in.xml", ToBytes(text));
        const ProcessResult r = Publish(With(SignArgs(), {(dir / "in.xml").string(), (dir / "out.xml").string()}));
        ASSERT_EQ(0, r.exitCode) << r.err;
        // The run still succeeds; a warning naming 1048576 appears exactly when the file is too
        // large.
        EXPECT_EQ(warned, Contains(r.err, "warning: ") && Contains(r.err, "1048576")) << r.err;
        // The output is larger than 1048576 bytes exactly in the warned case.
        EXPECT_EQ(warned, ReadBytes(dir / "out.xml").size() > 1048576);
    }
}

TEST_F(PublishTemplateCli, ScrambleAndUnscrambleRoundTrip)
{
    TempDir dir;
    const Bytes original = PatternBytes(3000, 3);
    WriteBytes(dir / "a", original);
    ProcessResult r = Publish({"template", "scramble", (dir / "a").string(), (dir / "b").string()});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(Contains(r.out, "3000 bytes")) << r.out;
    const Bytes scrambled = ReadBytes(dir / "b");
    ASSERT_EQ(original.size(), scrambled.size());
    // Without --key-byte, scrambling XORs every byte with 0xA5 and keeps the length.
    for (std::size_t i = 0; i < original.size(); ++i)
        ASSERT_EQ(original[i] ^ 0xA5, scrambled[i]) << "at " << i;

    // A wrong key byte gives neither the original nor the plain text back.
    r = Publish({"template", "unscramble", "--key-byte", "0xA4", (dir / "b").string(), (dir / "c").string()});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_NE(original, ReadBytes(dir / "c"));
    // The default key byte restores the original exactly.
    r = Publish({"template", "unscramble", (dir / "b").string(), (dir / "c").string()});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(original, ReadBytes(dir / "c"));

    // An empty file stays empty; a missing one is an error.
    WriteBytes(dir / "empty", {});
    // An empty input gives an empty output and status 0.
    r = Publish({"template", "scramble", (dir / "empty").string(), (dir / "empty.out").string()});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(ReadBytes(dir / "empty.out").empty());
    // A missing input fails with status 1 and creates no output file.
    r = Publish({"template", "scramble", (dir / "missing").string(), (dir / "missing.out").string()});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_TRUE(StartsWith(r.err, "error: ")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.out"));
}

TEST_F(PublishTemplateCli, AnchorsFromAFolderOrFromCertificateFiles)
{
    struct AnchorsCase {
        std::vector<std::string> args; // before OUT.xml
        std::vector<std::string> certs;
    };
    // The folder form takes only template-ca.pem from the PKI folder; the --cert form takes the
    // given files in the given order, and the "--cert=" spelling also works.
    const AnchorsCase cases[] = {
        {{"pki", "anchors", pki_->path().string()}, {"template-ca.pem"}},
        {{"pki", "anchors", "--cert", Pki("root.pem")}, {"root.pem"}},
        {{"pki", "anchors", "--cert", Pki("root.pem"), "--cert=" + Pki("rogue-root.pem")},
         {"root.pem", "rogue-root.pem"}},
    };
    for (const AnchorsCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        TempDir dir;
        const ProcessResult r = Publish(With(c.args, {(dir / "anchors.xml").string()}));
        ASSERT_EQ(0, r.exitCode) << r.err;
        // stdout reports how many certificates went into the bundle.
        EXPECT_TRUE(Contains(r.out, std::to_string(c.certs.size()) + " certificate")) << r.out;
        const std::string document = Text(ReadBytes(dir / "anchors.xml"));
        // The document must start with exactly this declaration and these opening tags, with no
        // spaces or line breaks between them.
        const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><root><P7bContent>";
        ASSERT_TRUE(StartsWith(document, head)) << document;
        const std::size_t end = document.find("</P7bContent></root>");
        // "</P7bContent></root>" has 20 characters, so its first occurrence must end the document,
        // with nothing after it.
        ASSERT_EQ(document.size() - 20, end);
        // The text between the tags is base64 of a DER PKCS#7 structure.
        const Bytes der = Base64Decode(document.substr(head.size(), end - head.size()));
        const unsigned char* in = der.data();
        // d2i_PKCS7 parses from in, and ASSERT_TRUE stops the case when parsing fails.
        varden::bank::Pkcs7Ptr bundle(d2i_PKCS7(nullptr, &in, static_cast<long>(der.size())));
        ASSERT_TRUE(bundle);
        // The bundle's certificate list must hold exactly the expected number.
        ASSERT_EQ(static_cast<int>(c.certs.size()), sk_X509_num(bundle->d.sign->cert));
        for (std::size_t i = 0; i < c.certs.size(); ++i) {
            const auto cert = varden::bank::ReadCertificatePem(Pki(c.certs[i]));
            // X509_cmp returns 0 for equal certificates, so each position must hold the file given
            // at that position.
            EXPECT_EQ(0, X509_cmp(cert.get(), sk_X509_value(bundle->d.sign->cert, static_cast<int>(i))));
        }
    }
}

TEST_F(PublishTemplateCli, AnchorsFromAFolderWithoutATemplateCaFail)
{
    TempDir dir;
    // A folder without template-ca.pem fails with an error naming that file, and no anchors
    // document is written.
    const ProcessResult r = Publish({"pki", "anchors", dir.path().string(), (dir / "anchors.xml").string()});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_TRUE(StartsWith(r.err, "error: ")) << r.err;
    EXPECT_TRUE(Contains(r.err, "template-ca.pem")) << r.err;
    EXPECT_TRUE(ListDir(dir.path()).empty());
}

} // namespace
