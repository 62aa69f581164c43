// The template-signer trust-anchor document: its exact text, a bundle that
// holds the given certificates and nothing else, and agreement with the
// OpenSSL command line's certificates-only PKCS#7.
#include <gtest/gtest.h>

#include <openssl/pkcs7.h>

#include "TemplateFixture.h"
#include "TestSupport.h"
#include "common/OpenSslPtr.h"
#include "common/Pem.h"
#include "publish/Anchors.h"
#include "publish/Pki.h"

namespace {

using namespace varden::testing;
using namespace varden::publish;
using varden::bank::Pkcs7Ptr;

// The document's fixed opening, through the P7bContent start tag; Payload checks that a written
// file begins with exactly this text, so any change to the writer's prolog or element names must
// be made here too.
constexpr const char* kHead = R"(<?xml version="1.0" encoding="UTF-8"?><root><P7bContent>)";
constexpr const char* kTail = "</P7bContent></root>";

class Anchors : public ::testing::Test {
protected:
    // The PKI is built once per suite in one temporary directory shared by every test; File is
    // only valid between this and TearDownTestSuite, which deletes the directory.
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        InitTestPki(dir_->path());
    }
    static void TearDownTestSuite() { delete dir_; }
    static std::filesystem::path File(const std::string& name) { return dir_->path() / name; }
    static TempDir* dir_;
};

TempDir* Anchors::dir_ = nullptr;

// The Base64 text between the tags, or fails the test.
std::string Payload(const std::string& document)
{
    // EXPECT does not stop the test, so on a bad head or tail the middle is still cut out and
    // compared, giving one more failure rather than a crash on valid lengths.
    const std::string head = kHead, tail = kTail;
    EXPECT_EQ(head, document.substr(0, head.size()));
    EXPECT_GE(document.size(), head.size() + tail.size());
    EXPECT_EQ(tail, document.substr(document.size() - tail.size()));
    return document.substr(head.size(), document.size() - head.size() - tail.size());
}

Pkcs7Ptr ParseBundle(const Bytes& der)
{
    const unsigned char* in = der.data();
    // d2i_PKCS7 advances `in` past what it parsed, so the check below proves the DER is one bundle
    // with no trailing bytes.
    Pkcs7Ptr bundle(d2i_PKCS7(nullptr, &in, static_cast<long>(der.size())));
    EXPECT_TRUE(bundle);
    EXPECT_EQ(der.data() + der.size(), in);
    return bundle;
}

TEST_F(Anchors, DocumentHoldsACertificatesOnlyBundleOfTheGivenCertificates)
{
    const std::vector<std::vector<std::string>> cases = {
        {"root.pem"},
        {"root.pem", "rogue-root.pem"},
    };
    for (const auto& files : cases) {
        SCOPED_TRACE(::testing::PrintToString(files));
        std::vector<std::filesystem::path> paths;
        for (const std::string& file : files)
            paths.push_back(File(file));
        TempDir out;
        // The return value is the number of certificates written; each file in these cases holds
        // one certificate, so it equals the file count.
        EXPECT_EQ(files.size(), WriteAnchorsFile(paths, out / "anchors.xml"));

        const Bytes written = ReadBytes(out / "anchors.xml");
        const std::string base64 = Payload(std::string(written.begin(), written.end()));
        // The Base64 must be one unbroken run, with no CR, LF, space or tab anywhere.
        EXPECT_EQ(std::string::npos, base64.find_first_of("\r\n \t"));
        const Pkcs7Ptr bundle = ParseBundle(Base64Decode(base64));
        ASSERT_TRUE(bundle);
        // A certificates-only bundle is signed-data with no signer infos and no embedded content,
        // which PKCS7_get_detached reports as 1.
        ASSERT_EQ(NID_pkcs7_signed, OBJ_obj2nid(bundle->type));
        EXPECT_EQ(0, sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(bundle.get())));
        EXPECT_EQ(1, PKCS7_get_detached(bundle.get()));
        STACK_OF(X509)* certs = bundle->d.sign->cert;
        ASSERT_EQ(static_cast<int>(files.size()), sk_X509_num(certs));
        // Order matters: the i-th certificate of the bundle must be the certificate of the i-th
        // file, so the writer keeps its input order.
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto cert = varden::bank::ReadCertificatePem(File(files[i]));
            EXPECT_EQ(0, X509_cmp(cert.get(), sk_X509_value(certs, static_cast<int>(i))));
        }
    }
}

TEST_F(Anchors, EveryCertificateOfAPemFileIsTaken)
{
    TempDir out;
    const Bytes root = ReadBytes(File("root.pem"));
    Bytes both = ReadBytes(File("template-signer.pem"));
    both.insert(both.end(), root.begin(), root.end());
    WriteBytes(out / "chain.pem", both);
    // A PEM file holding two certificates gives a count of 2, so the count is of certificates, not
    // of files.
    EXPECT_EQ(2u, WriteAnchorsFile({out / "chain.pem"}, out / "anchors.xml"));
}

TEST_F(Anchors, FilesWithoutACertificateAreRefusedAndNothingIsWritten)
{
    TempDir out;
    WriteBytes(out / "empty.pem", ToBytes("no certificate here\n"));
    // A PEM with no certificate, a good root followed by a missing file, a private key, and no
    // files at all; each must throw, and the second shows that a good first file still leaves
    // nothing written.
    const std::vector<std::vector<std::filesystem::path>> cases = {
        {out / "empty.pem"},
        {File("root.pem"), out / "missing.pem"},
        {File("root.key")},
        {},
    };
    for (const auto& files : cases) {
        SCOPED_TRACE(::testing::PrintToString(files));
        EXPECT_THROW(WriteAnchorsFile(files, out / "anchors.xml"), std::exception);
        // No case before this one may have created the file, so the check catches a partial write
        // by this case alone.
        EXPECT_FALSE(std::filesystem::exists(out / "anchors.xml"));
    }
}

TEST_F(Anchors, BundleMatchesTheOpenSslCommandLineAndTheDocumentParses)
{
    // The path is fixed at configure time; an empty one makes the test fail rather than skip.
    ASSERT_FALSE(std::string(VARDEN_OPENSSL_CLI).empty())
        << "no openssl command line at configure time: install openssl (scripts/setup) and configure again";
    TempDir out;
    // crl2pkcs7 with -nocrl builds a certificates-only bundle in DER; the decoded payload must
    // equal it byte for byte.
    const ProcessResult made = RunProcess(VARDEN_OPENSSL_CLI, {"crl2pkcs7", "-nocrl", "-certfile",
                                                               File("root.pem").string(), "-outform", "DER", "-out",
                                                               (out / "cli.p7b").string()});
    ASSERT_EQ(0, made.exitCode) << made.err;
    WriteAnchorsFile({File("root.pem")}, out / "anchors.xml");
    const Bytes written = ReadBytes(out / "anchors.xml");
    EXPECT_EQ(ReadBytes(out / "cli.p7b"), Base64Decode(Payload(std::string(written.begin(), written.end()))));

    ASSERT_FALSE(std::string(VARDEN_XMLLINT_CLI).empty())
        << "no xmllint at configure time: install libxml2-utils (scripts/setup) and configure again";
    const ProcessResult parsed =
        RunProcess(VARDEN_XMLLINT_CLI, {"--xpath", "string(/root/P7bContent)", (out / "anchors.xml").string()});
    ASSERT_EQ(0, parsed.exitCode) << parsed.err;
    std::string text = parsed.out;
    // xmllint ends its output with a newline, which is not part of the element's text.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    EXPECT_EQ(Payload(std::string(written.begin(), written.end())), text);
}

} // namespace
