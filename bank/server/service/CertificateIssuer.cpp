/*
 * Turns a PKCS#10 request into a certificate signed by the bank CA, whose certificate and key are
 * read from the PKI folder. ParseRequest accepts PEM or DER. CheckedKey proves the request was
 * signed by the key it carries; for SM2 it first attaches the identity and rewrites the signature
 * into strict DER. CommonNameOf extracts one printable common name for Issue. Issue and
 * IssueForCustomer build a subject of their own and pass the checked key to Build, which fills,
 * signs and returns a version 3 end-entity certificate with its DER, one-line subject and hex
 * serial. The key belongs to the request, so the request must outlive Build.
 */
#include "server/service/CertificateIssuer.h"

#include <memory>
#include <string_view>

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/OpenSslError.h"
#include "common/OpenSslPtr.h"
#include "common/Pem.h"

namespace varden::bankserver {
namespace {

using bank::CheckOpenSsl;
using X509ReqPtr = std::unique_ptr<X509_REQ, bank::OpenSslDeleter<X509_REQ_free>>;

// Bounds every input before OpenSSL sees it; 64 KiB also keeps the size inside the int and long
// casts below.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// Counted in UTF-8 bytes, so a name made of two-byte characters holds at most 32 of them.
constexpr std::size_t kMaxCommonName = 64;
// Floor for Issue only; IssueForCustomer takes its floor from CustomerRequest.
constexpr int kMinRsaBits = 2048;

X509ReqPtr ParseRequest(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty() || bytes.size() > kMaxRequestBytes)
        throw IssueError("the request is empty or larger than 64 KiB");
    constexpr std::string_view kPemStart = "-----BEGIN CERTIFICATE REQUEST-----";
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    X509ReqPtr request;
    // Only text that begins exactly with the PEM header is read as PEM; anything else, even PEM
    // after leading blanks, goes to the DER parser and fails there.
    if (text.starts_with(kPemStart)) {
        bank::BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        CheckOpenSsl(bio != nullptr, "BIO_new_mem_buf");
        request.reset(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    } else {
        const unsigned char* p = bytes.data();
        // d2i_X509_REQ moves p past the bytes it consumed, which is how the check below finds
        // trailing data.
        request.reset(d2i_X509_REQ(nullptr, &p, static_cast<long>(bytes.size())));
        if (request && p != bytes.data() + bytes.size())
            throw IssueError("the request has bytes after its end");
    }
    // Both parsers leave errors on OpenSSL's per-thread queue when they fail; draining them keeps
    // them out of later OpenSSL calls.
    if (!request) {
        bank::DrainOpenSslErrors();
        throw IssueError("the request is no PKCS#10 certificate request");
    }
    return request;
}

std::string CommonNameOf(X509_REQ* request)
{
    X509_NAME* name = X509_REQ_get_subject_name(request);
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0)
        throw IssueError("the request's subject has no common name");
    // A second search starting after the first match rejects subjects with two common names, so
    // there is never a choice of which one to take.
    if (X509_NAME_get_index_by_NID(name, NID_commonName, index) >= 0)
        throw IssueError("the request's subject has more than one common name");
    unsigned char* utf8 = nullptr;
    // Converts whatever string type the request used, for example BMPString, into a newly
    // allocated UTF-8 buffer, which is freed right after it is copied.
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (length < 0) {
        bank::DrainOpenSslErrors();
        throw IssueError("the request's common name cannot be read");
    }
    std::string cn(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    if (cn.empty() || cn.size() > kMaxCommonName)
        throw IssueError("the request's common name is empty or longer than 64 bytes");
    // Only C0 controls and DEL are refused; bytes of 0x80 and above stay, since they belong to
    // multibyte UTF-8 characters.
    for (unsigned char c : cn)
        if (c < 0x20 || c == 0x7F)
            throw IssueError("the request's common name holds control characters");
    return cn;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    // The context names the CA certificate as issuer and the new certificate as subject. "hash"
    // therefore hashes the new certificate's public key, and "keyid:always" takes its identifier
    // from the CA certificate, so the public key must be set before these extensions are added.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    bank::X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    CheckOpenSsl(extension != nullptr, "X509V3_EXT_conf_nid");
    CheckOpenSsl(X509_add_ext(cert, extension.get(), -1) == 1, "X509_add_ext");
}

void AddEntry(X509_NAME* name, int nid, const std::string& value)
{
    CheckOpenSsl(X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                            reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1,
                 "X509_NAME_add_entry_by_NID");
}

std::string OneLine(X509_NAME* name)
{
    bank::BioPtr bio(BIO_new(BIO_s_mem()));
    CheckOpenSsl(bio != nullptr, "BIO_new");
    // RFC 2253 order lists the last entry first, so O, OU, CN added in that order print as
    // CN=...,OU=vrdb,O=...; clearing ASN1_STRFLGS_ESC_MSB keeps UTF-8 bytes as they are instead of
    // escaping them as hex.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer and is copied into the string before the BIO is
    // freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The request's public key once the request has shown it holds the private
// key: RSA of at least `minRsaBits` bits, or SM2 signed with SM2-with-SM3
// under the default identity.
EVP_PKEY* CheckedKey(X509_REQ* request, int minRsaBits)
{
    // The key is owned by the request (get0), so the returned pointer is valid only while the
    // request lives.
    EVP_PKEY* key = X509_REQ_get0_pubkey(request);
    if (key == nullptr) {
        bank::DrainOpenSslErrors();
        throw IssueError("the request's public key cannot be read");
    }
    if (CertificateIssuer::IsSm2Key(key)) {
        const ASN1_BIT_STRING* signature = nullptr;
        const X509_ALGOR* algorithm = nullptr;
        X509_REQ_get0_signature(request, &signature, &algorithm);
        const ASN1_OBJECT* oid = nullptr;
        X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
        // SM2 keys are accepted only with the SM2-with-SM3 signature algorithm; any other
        // algorithm is refused before verification.
        if (OBJ_obj2nid(oid) != NID_SM2_with_SM3)
            throw IssueError("the request's SM2 key must sign it with SM2-with-SM3");
        static constexpr unsigned char kDefaultId[] = "1234567812345678";
        std::unique_ptr<ASN1_OCTET_STRING, bank::OpenSslDeleter<ASN1_OCTET_STRING_free>> id(ASN1_OCTET_STRING_new());
        CheckOpenSsl(id != nullptr && ASN1_OCTET_STRING_set(id.get(), kDefaultId, sizeof kDefaultId - 1) == 1,
                     "ASN1_OCTET_STRING_set (SM2 identity)");
        // SM2 verification uses the distinguishing identity, so it has to be attached before
        // X509_REQ_verify; set0 hands ownership to the request, hence the release.
        X509_REQ_set0_distinguishing_id(request, id.release());
        // The key writes r and s with all their 32 bytes; read them as the
        // numbers they are.
        const std::vector<std::uint8_t> canonical = CertificateIssuer::CanonicalSm2Signature(
            std::span<const std::uint8_t>(ASN1_STRING_get0_data(signature),
                                          static_cast<std::size_t>(ASN1_STRING_length(signature))));
        if (canonical.empty())
            throw IssueError("the request's SM2 signature is not SEQUENCE { r, s }");
        // Overwrites the request's signature bits in place so X509_REQ_verify below checks the
        // strict DER form; the signed part of the request is untouched, only the encoding of r and
        // s changes.
        CheckOpenSsl(ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(signature),
                                         const_cast<std::uint8_t*>(canonical.data()),
                                         static_cast<int>(canonical.size())) == 1,
                     "ASN1_BIT_STRING_set (SM2 signature)");
    } else if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        // Example: a 1024-bit key passes IssueForCustomer with CustomerRequest's default floor of
        // 1024 but fails Issue, whose floor is 2048.
        if (EVP_PKEY_get_bits(key) < minRsaBits)
            throw IssueError("the request's RSA key has " + std::to_string(EVP_PKEY_get_bits(key)) +
                             " bits; at least " + std::to_string(minRsaBits) + " are needed");
    } else {
        throw IssueError("the request's key is neither RSA nor SM2");
    }
    // Verifying with the request's own public key shows the requester holds the matching private
    // key.
    if (X509_REQ_verify(request, key) != 1) {
        bank::DrainOpenSslErrors();
        throw IssueError("the request's signature does not verify with its own key");
    }
    return key;
}

} // namespace

bool CertificateIssuer::IsSm2Key(EVP_PKEY* key)
{
    if (key == nullptr)
        return false;
    // A key loaded with the SM2 type reports it directly; a generic EC key counts as SM2 only when
    // its group name is "SM2".
    if (EVP_PKEY_is_a(key, "SM2"))
        return true;
    if (!EVP_PKEY_is_a(key, "EC"))
        return false;
    char group[64] = {};
    std::size_t length = 0;
    // A failed lookup, including a group name too long for the 64-byte buffer, counts as not SM2,
    // and its queued error is drained.
    if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &length) != 1) {
        bank::DrainOpenSslErrors();
        return false;
    }
    return std::string_view(group, length) == "SM2";
}

std::vector<std::uint8_t> CertificateIssuer::CanonicalSm2Signature(std::span<const std::uint8_t> value)
{
    // One short-form or 0x81 length at `at`; false past the end.
    auto readLength = [&value](std::size_t& at, std::size_t& length) {
        // Example: bytes 0x81 0x90 give length 144 after two bytes; 0x82 and other long forms are
        // refused, which caps any length at 255. The final test keeps the length within what
        // remains of the value.
        if (at >= value.size())
            return false;
        length = value[at++];
        if (length == 0x81) {
            if (at >= value.size())
                return false;
            length = value[at++];
        } else if (length > 0x7F) {
            return false;
        }
        return length <= value.size() - at;
    };
    std::size_t at = 0;
    std::size_t length = 0;
    // The outer tag must be SEQUENCE (0x30) and its length must reach exactly the end of the
    // value, so trailing bytes are refused.
    if (value.empty() || value[at++] != 0x30 || !readLength(at, length) || at + length != value.size())
        return {};
    bank::BignumPtr numbers[2];
    for (auto& number : numbers) {
        // Each number must be an INTEGER (0x02) with at least one content byte, which also makes
        // digits[0] below valid.
        if (at >= value.size() || value[at++] != 0x02 || !readLength(at, length) || length == 0)
            return {};
        std::span<const std::uint8_t> digits = value.subspan(at, length);
        at += length;
        // A set top bit marks a negative INTEGER; such a value is refused, not re-encoded.
        if ((digits[0] & 0x80) != 0)
            return {};  // negative
        // Example: 32 content bytes starting 00 5A lose the zero and become 31 digits;
        // i2d_ECDSA_SIG below then writes the number in its minimal length.
        while (!digits.empty() && digits[0] == 0)
            digits = digits.subspan(1);
        // After stripping, more than 32 bytes cannot be a 256-bit number.
        if (digits.size() > 32)
            return {};
        number.reset(BN_bin2bn(digits.data(), static_cast<int>(digits.size()), nullptr));
        CheckOpenSsl(number != nullptr, "BN_bin2bn (SM2 signature)");
    }
    if (at != value.size())
        return {};
    std::unique_ptr<ECDSA_SIG, bank::OpenSslDeleter<ECDSA_SIG_free>> sig(ECDSA_SIG_new());
    CheckOpenSsl(sig != nullptr, "ECDSA_SIG_new");
    // ECDSA_SIG_set0 takes ownership of both numbers, which is why they are released from their
    // holders.
    ECDSA_SIG_set0(sig.get(), numbers[0].release(), numbers[1].release());
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_ECDSA_SIG allocates the DER buffer; it is copied into the vector
    // and freed.
    const int size = i2d_ECDSA_SIG(sig.get(), &der);
    CheckOpenSsl(size > 0, "i2d_ECDSA_SIG");
    std::vector<std::uint8_t> out(der, der + size);
    OPENSSL_free(der);
    return out;
}

IssuedCertificate CertificateIssuer::Issue(std::span<const std::uint8_t> bytes, int validDays) const
{
    // The key is checked before the common name, so a request failing both reports the key
    // problem.
    const X509ReqPtr request = ParseRequest(bytes);
    EVP_PKEY* key = CheckedKey(request.get(), kMinRsaBits);
    const std::string cn = CommonNameOf(request.get());
    bank::X509NamePtr subject(X509_NAME_new());
    CheckOpenSsl(subject != nullptr, "X509_NAME_new");
    // Only the common name comes from the request; organization and unit are fixed and added in
    // the order O, OU, CN.
    AddEntry(subject.get(), NID_organizationName, "Varden Bank");
    AddEntry(subject.get(), NID_organizationalUnitName, "vrdb");
    AddEntry(subject.get(), NID_commonName, cn);
    return Build(key, subject.get(), validDays);
}

IssuedCertificate CertificateIssuer::IssueForCustomer(std::span<const std::uint8_t> bytes,
                                                      const CustomerRequest& customer, int validDays) const
{
    const X509ReqPtr request = ParseRequest(bytes);
    EVP_PKEY* key = CheckedKey(request.get(), customer.minRsaBits);
    // A renewal's subject goes to Build as given and stays owned by the caller; commonName is then
    // ignored.
    if (customer.subject != nullptr)
        return Build(key, customer.subject, validDays);
    if (customer.commonName.empty())
        throw IssueError("no name to issue the certificate to");
    bank::X509NamePtr subject(X509_NAME_new());
    CheckOpenSsl(subject != nullptr, "X509_NAME_new");
    AddEntry(subject.get(), NID_organizationName, "Varden Bank");
    AddEntry(subject.get(), NID_organizationalUnitName, "vrdb");
    AddEntry(subject.get(), NID_commonName, customer.commonName);
    return Build(key, subject.get(), validDays);
}

IssuedCertificate CertificateIssuer::Build(EVP_PKEY* key, X509_NAME* subjectName, int validDays) const
{
    // The CA certificate and key are read from disk on every issue, so replaced files take effect
    // with the next request, and a missing or unreadable file throws before anything is built.
    const bank::X509Ptr caCert = bank::ReadCertificatePem(pkiDir_ / "bank-ca.pem");
    const bank::EvpPkeyPtr caKey = bank::ReadPrivateKeyPem(pkiDir_ / "bank-ca.key");

    bank::X509Ptr cert(X509_new());
    CheckOpenSsl(cert != nullptr, "X509_new");
    CheckOpenSsl(X509_set_version(cert.get(), X509_VERSION_3) == 1, "X509_set_version");
    unsigned char serial[16];
    CheckOpenSsl(RAND_bytes(serial, sizeof(serial)) == 1, "RAND_bytes");
    // Clearing the top bit keeps the INTEGER positive and setting 0x40 keeps the first byte
    // non-zero, so the serial always has 16 bytes and 32 hex digits; a first byte of 0xC3 becomes
    // 0x43 and 0x05 becomes 0x45.
    serial[0] = (serial[0] & 0x7F) | 0x40;  // positive, full length
    bank::BignumPtr number(BN_bin2bn(serial, sizeof(serial), nullptr));
    CheckOpenSsl(number != nullptr, "BN_bin2bn");
    CheckOpenSsl(BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())) != nullptr,
                 "BN_to_ASN1_INTEGER");
    CheckOpenSsl(X509_set_subject_name(cert.get(), subjectName) == 1, "X509_set_subject_name");
    CheckOpenSsl(X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get())) == 1, "X509_set_issuer_name");
    // Validity starts 3600 seconds before now, so a verifier whose clock runs up to an hour behind
    // still accepts the certificate.
    CheckOpenSsl(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "X509_gmtime_adj");
    // Ends validDays days after now; the default of 365 gives one year.
    CheckOpenSsl(X509_time_adj_ex(X509_getm_notAfter(cert.get()), validDays, 0, nullptr) != nullptr,
                 "X509_time_adj_ex");
    // Set before the extensions, since the subject key identifier is hashed from this key.
    CheckOpenSsl(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
    AddExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature,nonRepudiation,keyEncipherment");
    AddExtension(cert.get(), caCert.get(), NID_ext_key_usage, "clientAuth,emailProtection");
    AddExtension(cert.get(), caCert.get(), NID_subject_key_identifier, "hash");
    AddExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
    // Signed with SHA-256 after every field and extension is in place; any change to the
    // certificate after this line would invalidate the signature.
    CheckOpenSsl(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "X509_sign (customer certificate)");

    IssuedCertificate issued;
    issued.der = bank::CertificateToDer(cert.get());
    issued.subject = OneLine(X509_get_subject_name(cert.get()));
    // BN_bn2hex allocates the text, which is copied into the result and freed.
    char* hex = BN_bn2hex(number.get());
    CheckOpenSsl(hex != nullptr, "BN_bn2hex");
    issued.serialNumber = hex;
    OPENSSL_free(hex);
    return issued;
}

} // namespace varden::bankserver
