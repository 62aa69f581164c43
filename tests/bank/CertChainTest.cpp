// The certificate-chain document: root entries in the form the registry
// stores keep, the bundle of every certificate, and the command line. The
// thumbprints are checked against the openssl command line.
#include <gtest/gtest.h>

#include <cctype>

#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include "TestSupport.h"
#include "common/OpenSslPtr.h"
#include "common/Pem.h"
#include "publish/CertChain.h"
#include "publish/Pki.h"

namespace {

using namespace varden::testing;
using namespace varden::publish;
using varden::bank::X509Ptr;

// Shares one test PKI across the suite: it is made once in SetUpTestSuite and read by name through
// File and Cert.
class CertChain : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Created before the first test and deleted after the last, so every test reads the same
        // certificates.
        dir_ = new TempDir;
        InitTestPki(dir_->path());
    }
    static void TearDownTestSuite() { delete dir_; }
    static std::filesystem::path File(const std::string& name) { return dir_->path() / name; }
    // Loads <stem>.pem from the suite directory, e.g. Cert("root") reads root.pem.
    static X509Ptr Cert(const std::string& stem) { return varden::bank::ReadCertificatePem(File(stem + ".pem")); }
    static TempDir* dir_;
};

TempDir* CertChain::dir_ = nullptr;

// Decodes standard Base64 with EVP_DecodeBlock, which writes 3 bytes per 4 characters and counts
// padding as zero bytes; those are trimmed afterwards.
Bytes DecodeBase64(const std::string& text)
{
    // text.size() bytes is more than the three quarters of it the decoder can write.
    Bytes out(text.size());
    const int size = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
    EXPECT_GE(size, 0);
    // Each trailing '=' stands for one zero byte the decoder added: "QQ==" decodes to 3 bytes and
    // loses 2, leaving the single byte 'A'.
    std::size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it)
        ++padding;
    out.resize(size - padding);
    return out;
}

// Every text between `open` and `close`, in order.
std::vector<std::string> AllBetween(const std::string& text, const std::string& open, const std::string& close)
{
    std::vector<std::string> found;
    // Each search resumes one character after the last open marker, so results come in document
    // order.
    for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        const std::size_t end = text.find(close, at);
        found.push_back(text.substr(at + open.size(), end - at - open.size()));
    }
    return found;
}

// SHA-1 fingerprint from the openssl command: "SHA1 Fingerprint=AB:CD:..." becomes "ABCD...", the
// text after '=' reduced to upper-case hex digits.
std::string OpensslThumbprint(const std::filesystem::path& pem)
{
    const ProcessResult r = RunProcess(VARDEN_OPENSSL_CLI, {"x509", "-in", pem.string(), "-noout", "-fingerprint", "-sha1"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    std::string digits;
    // Skipping everything before '=' keeps the "1" of "SHA1" out; the colons and trailing newline
    // fail isxdigit.
    for (char ch : r.out.substr(r.out.find('=') + 1)) {
        if (std::isxdigit(static_cast<unsigned char>(ch)))
            digits += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return digits;
}

TEST_F(CertChain, StoreElementIsOnePropertyRecordAroundTheDer)
{
    const X509Ptr root = Cert("root");
    const Bytes der = varden::bank::CertificateToDer(root.get());
    const Bytes element = SerializedStoreElement(root.get());
    // The element is a 12-byte header followed by the DER unchanged.
    ASSERT_EQ(der.size() + 12, element.size());
    const std::uint32_t size = static_cast<std::uint32_t>(der.size());
    // Three little-endian 32-bit fields: 0x20, 1, and the DER length; a 900-byte DER gives length
    // bytes 84 03 00 00.
    const Bytes header = {0x20, 0, 0, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(size),
                          static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size >> 16),
                          static_cast<std::uint8_t>(size >> 24)};
    EXPECT_EQ(header, Bytes(element.begin(), element.begin() + 12));
    EXPECT_EQ(der, Bytes(element.begin() + 12, element.end()));
}

TEST_F(CertChain, RootsBecomeEntriesAndEveryCertificateGoesIntoTheBundle)
{
    const X509Ptr root = Cert("root");
    const X509Ptr ca = Cert("bank-ca");
    const X509Ptr templateCa = Cert("template-ca");
    // Three certificates in; root and template-ca are expected as root entries, while bank-ca
    // appears only in the bundle.
    const std::string document = CertChainDocument({root.get(), ca.get(), templateCa.get()});

    const auto entries = AllBetween(document, "<EntryPoint>", "</EntryPoint>");
    // Entry thumbprints must equal openssl's own, in input order.
    EXPECT_EQ((std::vector<std::string>{OpensslThumbprint(File("root.pem")), OpensslThumbprint(File("template-ca.pem"))}),
              entries);
    const auto paths = AllBetween(document, "<ImportPath>", "</ImportPath>");
    EXPECT_EQ(std::vector<std::string>(2, "SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates"), paths);
    const auto contents = AllBetween(document, "<Content>", "</Content>");
    ASSERT_EQ(2u, contents.size());
    // The first Content is the Base64 of root's store element, in the layout the previous test
    // checks.
    EXPECT_EQ(SerializedStoreElement(root.get()), DecodeBase64(contents[0]));
    EXPECT_NE(std::string::npos, document.find("SubjectDN=\"CN=Varden Test Root CA\""));

    const auto bundles = AllBetween(document, "<P7bContent>", "</P7bContent>");
    ASSERT_EQ(1u, bundles.size());
    const Bytes der = DecodeBase64(bundles[0]);
    const unsigned char* in = der.data();
    // d2i_PKCS7 moves in past the parsed bytes; the bundle must be signed-data to carry a
    // certificate list.
    varden::bank::Pkcs7Ptr bundle(d2i_PKCS7(nullptr, &in, static_cast<long>(der.size())));
    ASSERT_TRUE(bundle);
    ASSERT_TRUE(PKCS7_type_is_signed(bundle.get()));
    STACK_OF(X509)* certs = bundle->d.sign->cert;
    // All three certificates, in the order given to CertChainDocument.
    ASSERT_EQ(3, sk_X509_num(certs));
    EXPECT_EQ(0, X509_cmp(root.get(), sk_X509_value(certs, 0)));
    EXPECT_EQ(0, X509_cmp(ca.get(), sk_X509_value(certs, 1)));
    EXPECT_EQ(0, X509_cmp(templateCa.get(), sk_X509_value(certs, 2)));
}

TEST_F(CertChain, CommandLine)
{
    TempDir out;
    // Directory form: the summary must read 1 root, 2 certificates, and the document holds one
    // entry.
    ProcessResult r = RunProcess(VARDEN_PUBLISH_EXE, {"pki", "chain", dir_->path().string(), (out / "a.xml").string()});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("1 root, 2 certificates")) << r.out;
    const std::string document = [&] {
        const Bytes bytes = ReadBytes(out / "a.xml");
        return std::string(bytes.begin(), bytes.end());
    }();
    EXPECT_EQ(1u, AllBetween(document, "<EntryPoint>", "</EntryPoint>").size());

    // --cert form with a single non-root certificate.
    r = RunProcess(VARDEN_PUBLISH_EXE, {"pki", "chain", "--cert", File("bank-ca.pem").string(), (out / "b.xml").string()});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("0 roots, 1 certificate")) << r.out;

    // A missing input exits 1 and leaves no output file; a missing output argument is a usage
    // error, exit 2.
    r = RunProcess(VARDEN_PUBLISH_EXE, {"pki", "chain", "--cert", (out / "missing.pem").string(), (out / "c.xml").string()});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_FALSE(std::filesystem::exists(out / "c.xml"));
    r = RunProcess(VARDEN_PUBLISH_EXE, {"pki", "chain", (out / "c.xml").string()});
    EXPECT_EQ(2, r.exitCode);
}

} // namespace
