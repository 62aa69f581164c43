// The bank's customer-certificate issuer: requests made here with OpenSSL
// (as a key would make them), certificates checked against the test PKI's
// bank CA; and the same over the wire through the control endpoint.
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "BankProcess.h"
#include "CustomerSide.h"
#include "TestSupport.h"
#include "common/OpenSslPtr.h"
#include "common/Pem.h"
#include "server/service/CertificateIssuer.h"

namespace {

using namespace varden::testing;
using varden::bankserver::CertificateIssuer;
using varden::bankserver::IssueError;
namespace bank = varden::bank;
using X509ReqPtr = std::unique_ptr<X509_REQ, bank::OpenSslDeleter<X509_REQ_free>>;

// Makes a fresh RSA key of the given size; the refusal test varies the size (1024 against 2048) to
// reach the issuer's key-size check.
bank::EvpPkeyPtr RsaKey(unsigned bits)
{
    return bank::EvpPkeyPtr(EVP_RSA_gen(bits));
}

// Subject entries as (NID, value) pairs, added to the request in this order. The default is a
// single common name, and tests replace it to add attributes the bank must drop, or to omit or
// repeat the common name.
struct RequestSpec {
    std::vector<std::pair<int, std::string>> subject = {{NID_commonName, "Li Lei"}};
};

// Builds a DER PKCS#10 request naming key's public half. A separate signer yields a request whose
// signature does not verify against the key it carries, which is the "signed by another key"
// refusal case.
Bytes MakeRequest(EVP_PKEY* key, const RequestSpec& spec = {}, EVP_PKEY* signer = nullptr)
{
    X509ReqPtr request(X509_REQ_new());
    // Version 0 is the only PKCS#10 request version (v1).
    X509_REQ_set_version(request.get(), 0);
    X509_NAME* name = X509_REQ_get_subject_name(request.get());
    // Entries are appended in spec order (loc -1) and duplicates are kept, so two common names
    // really appear twice; length -1 takes the value up to its terminating zero.
    for (const auto& [nid, value] : spec.subject)
        X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                   -1, -1, 0);
    X509_REQ_set_pubkey(request.get(), key);
    // Without an explicit signer, the request proves possession of its own key.
    X509_REQ_sign(request.get(), signer ? signer : key, EVP_sha256());
    unsigned char* der = nullptr;
    // With der null on entry, i2d allocates the buffer itself; it is copied into Bytes and then
    // released with OPENSSL_free.
    const int length = i2d_X509_REQ(request.get(), &der);
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

// Returns null when the bytes are not a DER certificate; d2i advances p, which is why a local copy
// of the pointer is passed.
bank::X509Ptr ParseCertificate(const Bytes& der)
{
    const unsigned char* p = der.data();
    return bank::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Slash form such as "/CN=x/O=y"; names longer than the 512-byte buffer come back truncated.
std::string NameText(X509_NAME* name)
{
    char buffer[512] = {};
    X509_NAME_oneline(name, buffer, sizeof buffer);
    return buffer;
}

TEST(CertificateIssuer, IssuesABankCertificateForTheRequestsKey)
{
    const bank::EvpPkeyPtr key = RsaKey(2048);
    RequestSpec spec;
    // The O and OU given here must not reach the certificate; only the common name is carried
    // over.
    spec.subject = {{NID_organizationName, "Someone Else"}, {NID_organizationalUnitName, "other"},
                    {NID_commonName, "Li Lei 001"}};
    // The issuer takes its CA certificate and key from the test PKI directory, the same one whose
    // bank-ca.pem the checks below compare against.
    const CertificateIssuer issuer(TestPkiDir());
    const auto issued = issuer.Issue(MakeRequest(key.get(), spec));

    const bank::X509Ptr cert = ParseCertificate(issued.der);
    ASSERT_NE(nullptr, cert);
    const bank::X509Ptr ca = bank::ReadCertificatePem(TestPkiDir() / "bank-ca.pem");
    // X509_verify returns 1 only when the signature checks out under the CA's public key.
    EXPECT_EQ(1, X509_verify(cert.get(), X509_get0_pubkey(ca.get()))) << "signed by the bank CA";
    EXPECT_EQ(NameText(X509_get_subject_name(ca.get())), NameText(X509_get_issuer_name(cert.get())));
    EXPECT_EQ(1, EVP_PKEY_eq(key.get(), X509_get0_pubkey(cert.get()))) << "for the request's key";
    EXPECT_EQ("/O=Varden Bank/OU=vrdb/CN=Li Lei 001", NameText(X509_get_subject_name(cert.get())))
        << "the bank's subject, only the common name taken over";
    // issued.subject is the comma-separated form, most specific first, which is the reverse order
    // of the slash form above.
    EXPECT_EQ("CN=Li Lei 001,OU=vrdb,O=Varden Bank", issued.subject);
    // 0 from X509_check_ca means the certificate is not a CA, so it cannot sign further
    // certificates.
    EXPECT_EQ(0, X509_check_ca(cert.get()));
    // The validity window must contain the present moment: notBefore compares as earlier than now
    // (negative), notAfter as later (positive).
    EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(cert.get())), 0);
    EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(cert.get())), 0);

    // Two certificates never share a serial number.
    const auto second = issuer.Issue(MakeRequest(key.get(), spec));
    EXPECT_NE(issued.serialNumber, second.serialNumber);
}

TEST(CertificateIssuer, RefusesRequestsThatProveNothingOrNameNothing)
{
    const bank::EvpPkeyPtr key = RsaKey(2048);
    const bank::EvpPkeyPtr otherKey = RsaKey(2048);
    const bank::EvpPkeyPtr smallKey = RsaKey(1024);
    // A P-256 key is an EC key but not SM2, so it falls outside the key types the issuer takes.
    const bank::EvpPkeyPtr ecKey(EVP_EC_gen("P-256"));
    // A valid request followed by one extra zero byte; the issuer must refuse anything after the
    // DER end.
    Bytes trailing = MakeRequest(key.get());
    trailing.push_back(0);
    RequestSpec noName;
    noName.subject = {{NID_organizationName, "Varden Bank"}};
    RequestSpec twoNames;
    twoNames.subject = {{NID_commonName, "a"}, {NID_commonName, "b"}};
    RequestSpec controlName;
    // The newline inside the common name is the control character the issuer must refuse.
    controlName.subject = {{NID_commonName, "Li\nLei"}};
    struct Case {
        const char* what;
        Bytes request;
        const char* reason;
    };
    // Each reason is a substring that must appear in the IssueError message, so a refusal for the
    // wrong cause still fails.
    const Case cases[] = {
        {"empty", {}, "empty"},
        {"not DER", ToBytes("hello"), "no PKCS#10"},
        {"bytes after the request", trailing, "after its end"},
        {"signed by another key", MakeRequest(key.get(), {}, otherKey.get()), "does not verify"},
        {"1024-bit key", MakeRequest(smallKey.get()), "at least 2048"},
        {"P-256 key", MakeRequest(ecKey.get()), "neither RSA nor SM2"},
        {"no common name", MakeRequest(key.get(), noName), "no common name"},
        {"two common names", MakeRequest(key.get(), twoNames), "more than one"},
        {"control character", MakeRequest(key.get(), controlName), "control characters"},
    };
    const CertificateIssuer issuer(TestPkiDir());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Issue must throw IssueError; any other exception type escapes the catch and fails the
        // test on its own.
        try {
            issuer.Issue(c.request);
            ADD_FAILURE() << "issued";
        } catch (const IssueError& error) {
            EXPECT_NE(std::string::npos, std::string(error.what()).find(c.reason)) << error.what();
        }
    }
}

TEST(CertificateIssuer, IssuesForAnSm2KeyToo)
{
    const bank::EvpPkeyPtr key = NewSm2Key();
    const CertificateIssuer issuer(TestPkiDir());
    // MakeP10 signs SM2 requests with SM3 and the SM2 identifier, as an SM2 key would.
    const auto issued = issuer.Issue(MakeP10(key.get(), {.subject = "CN=Soft Key SM2"}));
    const bank::X509Ptr cert = ParseCertificate(issued.der);
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(1, EVP_PKEY_eq(key.get(), X509_get0_pubkey(cert.get())));
    EXPECT_EQ("CN=Soft Key SM2,OU=vrdb,O=Varden Bank", issued.subject);
}

// r and s as a customer's key writes them: all 32 bytes each, a zero byte
// in front only when the top bit is set, leading zero bytes kept.
Bytes KeyFormSm2Signature(const Bytes& der)
{
    // d2i reads the strict DER signature that OpenSSL produced, which gives r and s back as
    // numbers.
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, bank::OpenSslDeleter<ECDSA_SIG_free>> sig(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    // An unparsable input yields empty Bytes; the loop below treats that as "not found".
    if (!sig)
        return {};
    Bytes body;
    for (const BIGNUM* number : {ECDSA_SIG_get0_r(sig.get()), ECDSA_SIG_get0_s(sig.get())}) {
        unsigned char half[32] = {};
        // BN_bn2binpad left-fills with zero bytes, so a value below 2^248 keeps its leading zero
        // here, where strict DER would drop it.
        BN_bn2binpad(number, half, 32);
        // With the top bit set, DER would read the integer as negative, so a 0x00 byte goes in
        // front and the length becomes 33. Example: r = 5 gives 02 20 00…00 05 (32 bytes), where
        // strict DER writes 02 01 05.
        const bool pad = (half[0] & 0x80) != 0;
        body.push_back(0x02);
        body.push_back(pad ? 33 : 32);
        if (pad)
            body.push_back(0x00);
        body.insert(body.end(), half, half + 32);
    }
    // One short-form length byte is enough: the body is at most 2 × (2 + 33) = 70 bytes, below
    // 128.
    Bytes out = {0x30, static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(CertificateIssuer, ReadsSm2SignaturesWithTheirZeroBytesKept)
{
    // Strict DER goes through unchanged; the key's padded form becomes strict
    // DER; anything else is no signature.
    const Bytes strict = {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07};
    // r = 5 and s = 7, each written as 32 bytes; 0x44 = 68 = 2 × (2 + 32). It must come back as
    // the strict form.
    Bytes padded = {0x30, 0x44, 0x02, 0x20};
    padded.insert(padded.end(), 31, 0x00);
    padded.push_back(0x05);
    padded.insert(padded.end(), {0x02, 0x20});
    padded.insert(padded.end(), 31, 0x00);
    padded.push_back(0x07);
    // Both integers have their top bit set and carry the 0x00 pad, which is already strict DER, so
    // the output must equal the input.
    Bytes highBit = {0x30, 0x46, 0x02, 0x21, 0x00};
    highBit.insert(highBit.end(), 32, 0x80);
    highBit.insert(highBit.end(), {0x02, 0x21, 0x00});
    highBit.insert(highBit.end(), 32, 0x81);
    // 33 bytes with a non-zero leading byte means more than 32 significant bytes, which no 256-bit
    // value has, so the result must be empty.
    Bytes tooLong = {0x30, 0x26, 0x02, 0x21, 0x01};
    tooLong.insert(tooLong.end(), 32, 0x11);
    tooLong.insert(tooLong.end(), {0x02, 0x01, 0x01});
    struct Case {
        const char* name;
        Bytes in;
        Bytes want;
    } cases[] = {
        {"strict", strict, strict},
        {"zero bytes kept", padded, strict},
        {"top bits set", highBit, highBit},
        {"negative r", {0x30, 0x06, 0x02, 0x01, 0x85, 0x02, 0x01, 0x07}, {}},
        {"33 significant bytes", tooLong, {}},
        {"trailing byte", {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07, 0x00}, {}},
        {"one integer", {0x30, 0x03, 0x02, 0x01, 0x05}, {}},
        {"raw r||s", Bytes(64, 0x42), {}},
        {"empty", {}, {}},
    };
    // An empty result from CanonicalSm2Signature means the input was not accepted as a signature.
    for (const Case& c : cases)
        EXPECT_EQ(c.want, CertificateIssuer::CanonicalSm2Signature(c.in)) << c.name;
}

TEST(CertificateIssuer, IssuesForAnSm2RequestWhoseSignatureKeepsAZeroByte)
{
    // About one signature in 128 has an r or s below 2^248; the key writes
    // it with its leading zero byte, which OpenSSL alone refuses.
    const bank::EvpPkeyPtr key = NewSm2Key();
    X509ReqPtr request;
    Bytes keyForm;
    // Up to 5000 fresh requests. At roughly one hit in 128, the chance of none is about
    // (127/128)^5000 ≈ e^-39.
    for (int attempt = 0; attempt < 5000 && keyForm.empty(); ++attempt) {
        const Bytes der = MakeP10(key.get(), {.subject = "CN=Zero Byte"});
        const unsigned char* p = der.data();
        // request keeps the last parsed attempt, so when the loop stops on a hit it still holds
        // the request whose signature was found.
        request.reset(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_NE(nullptr, request);
        const ASN1_BIT_STRING* signature = nullptr;
        X509_REQ_get0_signature(request.get(), &signature, nullptr);
        const Bytes strict(ASN1_STRING_get0_data(signature),
                           ASN1_STRING_get0_data(signature) + ASN1_STRING_length(signature));
        const Bytes candidate = KeyFormSm2Signature(strict);
        // The key form differs from strict DER only where an integer is shorter than 32 bytes.
        if (candidate != strict) {
            bool zeroKept = false;
            // Offset 4 is the first of r's bytes (after 30 LL 02 LL), and size - 32 is the first
            // of s's 32 bytes. A zero there followed by a byte with the top bit clear is a zero
            // that strict DER would not keep; a zero before a high byte is only the sign pad.
            for (std::size_t at : {std::size_t{4}, candidate.size() - 32})
                zeroKept = zeroKept || (candidate[at] == 0x00 && (candidate[at + 1] & 0x80) == 0);
            if (zeroKept)
                keyForm = candidate;
        }
    }
    ASSERT_FALSE(keyForm.empty()) << "no signature with a leading zero byte in 5000 requests";
    const ASN1_BIT_STRING* signature = nullptr;
    X509_REQ_get0_signature(request.get(), &signature, nullptr);
    // Writes the key-form signature into the parsed request in place. The const_cast is needed
    // because X509_REQ_get0_signature hands out a const pointer.
    ASSERT_EQ(1, ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(signature), keyForm.data(),
                                     static_cast<int>(keyForm.size())));
    unsigned char* der = nullptr;
    const int length = i2d_X509_REQ(request.get(), &der);
    ASSERT_GT(length, 0);
    const Bytes sent(der, der + length);
    OPENSSL_free(der);

    const CertificateIssuer issuer(TestPkiDir());
    // The issuer has to accept this key form, which OpenSSL alone refuses as a signature encoding.
    const auto issued = issuer.Issue(sent);
    const bank::X509Ptr cert = ParseCertificate(issued.der);
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(1, EVP_PKEY_eq(key.get(), X509_get0_pubkey(cert.get())));
}

TEST(CertificateIssuer, ControlEndpointIssuesForChosenDays)
{
    // Starts a bank process for this test; its ports and log are read below.
    BankProcess bank;
    const bank::EvpPkeyPtr key = RsaKey(2048);
    const Bytes request = MakeRequest(key.get());
    const std::string body(request.begin(), request.end());
    // Posts the same DER request to the given target on the web port and parses the HTTP reply.
    const auto post = [&](const std::string& target) {
        return ParseResponse(
            Exchange(bank.ports().http, varden::testing::MakeRequest("POST", target, body, "application/pkcs10"))
                .bytes);
    };
    // A certificate due for renewal: it ends within the month.
    const HttpMessage shortLived = post("/__control/issue?days=30");
    ASSERT_EQ(200, shortLived.status) << shortLived.body;
    const bank::X509Ptr cert = ParseCertificate(ToBytes(shortLived.body));
    ASSERT_NE(nullptr, cert);
    int days = 0, seconds = 0;
    ASSERT_EQ(1, ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert.get())));
    // ASN1_TIME_diff counts whole days plus leftover seconds, so a certificate made for 30 days
    // reads as 29 once any time has passed since issue.
    EXPECT_TRUE(days == 29 || days == 30) << days;
    // Zero, a value above the accepted range, a non-number and an empty value must all be refused
    // with the same "days= takes" message.
    for (const char* bad : {"0", "3651", "x", ""}) {
        SCOPED_TRACE(bad);
        const HttpMessage refused = post(std::string("/__control/issue?days=") + bad);
        EXPECT_EQ(400, refused.status);
        EXPECT_NE(std::string::npos, refused.body.find("days= takes")) << refused.body;
    }
}

TEST(CertificateIssuer, ControlEndpointIssuesOverTheWire)
{
    BankProcess bank;
    const bank::EvpPkeyPtr key = RsaKey(2048);
    const Bytes request = MakeRequest(key.get());
    const std::string body(request.begin(), request.end());
    HttpMessage reply = ParseResponse(
        Exchange(bank.ports().http, varden::testing::MakeRequest("POST", "/__control/issue", body, "application/pkcs10"))
            .bytes);
    ASSERT_EQ(200, reply.status) << reply.body;
    // The reply body is the raw DER certificate, labelled as such, not PEM text.
    EXPECT_EQ("application/pkix-cert", reply.Header("content-type"));
    const bank::X509Ptr cert = ParseCertificate(ToBytes(reply.body));
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(1, EVP_PKEY_eq(key.get(), X509_get0_pubkey(cert.get())));

    reply = ParseResponse(
        Exchange(bank.ports().http, varden::testing::MakeRequest("POST", "/__control/issue", "junk", "text/plain"))
            .bytes);
    // A body that is not a request is refused with 400, and the issuer's "no PKCS#10" error is
    // passed through in the body.
    EXPECT_EQ(400, reply.status);
    EXPECT_NE(std::string::npos, reply.body.find("error: the request is no PKCS#10")) << reply.body;
    // Issuing takes only POST; a GET is refused with 405 rather than 404.
    reply = ParseResponse(Exchange(bank.ports().http, varden::testing::MakeRequest("GET", "/__control/issue")).bytes);
    EXPECT_EQ(405, reply.status);
    // Only on the web port, like the rest of the control endpoint.
    const WireResult service = Exchange(bank.ports().service,
                                        varden::testing::MakeRequest("POST", "/__control/issue", body, "x"),
                                        {.tls = true});
    // The service port does not know the path at all, even over TLS and with a valid body.
    EXPECT_EQ(404, ParseResponse(service.bytes).status);
    // A successful issue leaves a "issue: certificate " line in the bank's log.
    EXPECT_NE(std::string::npos, bank.Log().find("issue: certificate ")) << bank.Log();
}

} // namespace
