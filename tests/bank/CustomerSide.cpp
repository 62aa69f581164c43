/*
 * Test-fixture helpers that play the customer's part against the bank: they make keys, PKCS#10
 * requests, certificates, RSA-sealed passwords and PKCS#7 signatures in RSA or SM2 form, and parse
 * certificates back. Each OpenSSL step whose result is checked goes through Check, which turns a
 * failure into a std::runtime_error prefixed "test fixture:", so a broken fixture is not mistaken
 * for a bank refusal. Most outputs are single-line Base64 text (through Base64Line), and owned
 * OpenSSL objects come back in the bank's smart-pointer types. ServicePki builds a private copy of
 * the test PKI with a fresh password key, for use by tests that need one.
 */
#include "CustomerSide.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "BankProcess.h"
#include "common/Base64.h"
#include "common/Pem.h"

namespace varden::testing {
namespace {

// Turns a failed fixture step into std::runtime_error naming the step.
void Check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test fixture: ") + what + " failed");
}

// Splits at each comma and trims leading spaces from each part, so a value cannot contain a comma;
// trailing spaces are kept. For example, "CN=a, O=b" gives CN "a" and then O "b". A part without
// '=' fails as "subject text". The caller owns the returned name.
X509_NAME* ParseName(const std::string& text)
{
    // "CN=a, O=b, C=c" in the order written
    X509_NAME* name = X509_NAME_new();
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        std::string part = text.substr(start, end - start);
        part.erase(0, part.find_first_not_of(' '));
        const std::size_t equals = part.find('=');
        Check(equals != std::string::npos, "subject text");
        Check(X509_NAME_add_entry_by_txt(name, part.substr(0, equals).c_str(), MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(part.substr(equals + 1).c_str()), -1,
                                         -1, 0) == 1,
              "X509_NAME_add_entry_by_txt");
        start = end + 1;
    }
    return name;
}

} // namespace

ServicePki::ServicePki()
{
    // Copies only the regular files of the test PKI, overwriting any earlier copy; subdirectories
    // are skipped.
    for (const auto& entry : std::filesystem::directory_iterator(TestPkiDir()))
        if (entry.is_regular_file())
            std::filesystem::copy_file(entry.path(), dir_ / entry.path().filename(),
                                       std::filesystem::copy_options::overwrite_existing);
    // Each instance gets its own new password key, written below as unencrypted PEM in place of
    // the copied password.key.
    passwordKey_ = NewRsaKey(2048);
    std::filesystem::remove(dir_ / "password.key");
    bank::BioPtr bio(BIO_new_file((dir_ / "password.key").c_str(), "w"));
    Check(bio && PEM_write_bio_PrivateKey(bio.get(), passwordKey_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing password.key");
    // The CA certificate and key are read from the copy, not from the shared test PKI.
    caCert_ = bank::ReadCertificatePem(dir_ / "bank-ca.pem");
    caKey_ = bank::ReadPrivateKeyPem(dir_ / "bank-ca.key");
}

bank::EvpPkeyPtr NewRsaKey(unsigned bits)
{
    bank::EvpPkeyPtr key(EVP_RSA_gen(bits));
    Check(key != nullptr, "EVP_RSA_gen");
    return key;
}

bank::EvpPkeyPtr NewSm2Key()
{
    // EVP_PKEY_Q_keygen with "SM2" generates a key on the SM2 curve.
    bank::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    Check(key != nullptr, "SM2 key generation");
    return key;
}

// Encrypts text under key with RSA PKCS#1 v1.5 padding and returns it as one Base64 line. The
// first EVP_PKEY_encrypt call only asks for the output size. With a 2048-bit key, text can be at
// most 256 - 11 = 245 bytes.
std::string SealPassword(EVP_PKEY* key, const std::string& text)
{
    bank::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    Check(ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1,
          "encrypt init");
    std::size_t size = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    Check(EVP_PKEY_encrypt(ctx.get(), nullptr, &size, in, text.size()) == 1, "encrypt size");
    Bytes out(size);
    Check(EVP_PKEY_encrypt(ctx.get(), out.data(), &size, in, text.size()) == 1, "encrypt");
    out.resize(size);
    return bank::Base64Line(out);
}

std::string SealPasswordAt(EVP_PKEY* key, const std::string& password, std::chrono::milliseconds offset)
{
    // Milliseconds since the epoch, shifted by offset so tests can send stale or future stamps.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch() + offset)
                            .count();
    // The sealed text is "<millis>|<password>".
    return SealPassword(key, std::to_string(millis) + "|" + password);
}

// Builds a DER PKCS#10 request for key's public half with the subject parsed from options.subject.
// options.signer, when given, signs instead of key.
Bytes MakeP10(EVP_PKEY* key, const P10Options& options)
{
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(X509_REQ_new(), &X509_REQ_free);
    X509_REQ_set_version(request.get(), 0);
    bank::X509NamePtr name(ParseName(options.subject));
    X509_REQ_set_subject_name(request.get(), name.get());
    X509_REQ_set_pubkey(request.get(), key);
    EVP_PKEY* signer = options.signer ? options.signer : key;
    if (EVP_PKEY_is_a(signer, "SM2")) {
        bank::EvpMdCtxPtr md(EVP_MD_CTX_new());
        EVP_PKEY_CTX* pctx = nullptr;
        // The context returned in pctx belongs to md; the SM2 identifier has to be set on it
        // before X509_REQ_sign_ctx signs.
        Check(EVP_DigestSignInit_ex(md.get(), &pctx, "SM3", nullptr, nullptr, signer, nullptr) == 1,
              "SM2 sign init");
        Check(EVP_PKEY_CTX_set1_id(pctx, options.sm2Id.data(), options.sm2Id.size()) == 1, "SM2 id");
        Check(X509_REQ_sign_ctx(request.get(), md.get()) > 0, "X509_REQ_sign_ctx (SM2)");
    } else {
        // Non-SM2 signers use options.md, or SHA-1 when none is given.
        Check(X509_REQ_sign(request.get(), signer, options.md ? options.md : EVP_sha1()) > 0, "X509_REQ_sign");
    }
    unsigned char* der = nullptr;
    const int length = i2d_X509_REQ(request.get(), &der);
    Check(length > 0, "i2d_X509_REQ");
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

// Breaks the Base64 text into 64-character lines, each ending in CRLF, the last one included;
// empty DER gives empty text.
std::string P10Text(const Bytes& der)
{
    const std::string line = bank::Base64Line(der);
    std::string text;
    for (std::size_t i = 0; i < line.size(); i += 64)
        text += line.substr(i, 64) + "\r\n";
    return text;
}

// Makes a v3 certificate for key. notBefore and notAfter are offsets in seconds from now. A null
// issuer makes the issuer name equal the subject, but the certificate is still signed with
// issuerKey.
bank::X509Ptr IssueCertificate(EVP_PKEY* key, const std::string& subject, X509* issuer, EVP_PKEY* issuerKey,
                               long notBefore, long notAfter)
{
    bank::X509Ptr cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    // One counter shared by every call in the process: the first certificate gets serial 1001, the
    // next 1002, and so on.
    static long serial = 1000;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    bank::X509NamePtr name(ParseName(subject));
    X509_set_subject_name(cert.get(), name.get());
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name.get());
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter);
    X509_set_pubkey(cert.get(), key);
    Check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

std::string CertificateBase64(X509* cert)
{
    return bank::Base64Line(bank::CertificateToDer(cert));
}

std::string SignContent(X509* cert, EVP_PKEY* key, const std::string& content, const SignOptions& options)
{
    // SHA-1 unless the options name a digest.
    const EVP_MD* md = options.md ? options.md : EVP_sha1();
    bank::Pkcs7Ptr message;
    if (!EVP_PKEY_is_a(key, "SM2")) {
        // NOATTR leaves out signed attributes, so the signature covers the content digest
        // directly. PARTIAL lets the signer be added before PKCS7_final runs over the content.
        int flags = PKCS7_BINARY | PKCS7_NOATTR | PKCS7_PARTIAL | PKCS7_NOSMIMECAP;
        if (options.detached)
            flags |= PKCS7_DETACHED;
        bank::BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
        message.reset(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags));
        Check(message && PKCS7_sign_add_signer(message.get(), cert, key, md, flags) != nullptr, "PKCS7 signer");
        Check(PKCS7_final(message.get(), in.get(), flags) == 1, "PKCS7_final");
    } else {
        // As the assistant builds it: the signature of the digest as SM2's e.
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestSize = 0;
        Check(EVP_Digest(content.data(), content.size(), digest, &digestSize, md, nullptr) == 1, "EVP_Digest");
        // The digest is right-aligned in 32 zero bytes; for example, a 20-byte SHA-1 digest fills
        // e[12..31].
        unsigned char e[32] = {};
        Check(digestSize <= 32, "digest size");
        std::copy(digest, digest + digestSize, e + (32 - digestSize));
        bank::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
        Check(ctx && EVP_PKEY_sign_init(ctx.get()) == 1, "SM2 sign init");
        std::size_t size = 0;
        // The first EVP_PKEY_sign call asks for the size. The second signs the 32 bytes of e as
        // given and writes a DER (r, s) sequence.
        Check(EVP_PKEY_sign(ctx.get(), nullptr, &size, e, sizeof e) == 1, "SM2 sign size");
        Bytes der(size);
        Check(EVP_PKEY_sign(ctx.get(), der.data(), &size, e, sizeof e) == 1, "SM2 sign");
        der.resize(size);
        Bytes value = der;
        // Unless DER is asked for, the signature becomes 64 raw bytes, r then s, each 32 bytes
        // big-endian. The whole 64 bytes are then reversed, so the result is s's bytes reversed
        // followed by r's bytes reversed.
        if (!options.derSm2) {
            const unsigned char* p = der.data();
            ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
            Check(sig != nullptr, "d2i_ECDSA_SIG");
            value.assign(64, 0);
            BN_bn2binpad(ECDSA_SIG_get0_r(sig), value.data(), 32);
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), value.data() + 32, 32);
            ECDSA_SIG_free(sig);
            std::reverse(value.begin(), value.end());
        }
        // A signed-data message built by hand with data content. Detached leaves the content out;
        // otherwise the content bytes are copied in.
        message.reset(PKCS7_new());
        PKCS7_set_type(message.get(), NID_pkcs7_signed);
        PKCS7_content_new(message.get(), NID_pkcs7_data);
        if (options.detached)
            PKCS7_set_detached(message.get(), 1);
        else
            ASN1_OCTET_STRING_set(message->d.sign->contents->d.data,
                                  reinterpret_cast<const unsigned char*>(content.data()),
                                  static_cast<int>(content.size()));
        PKCS7_add_certificate(message.get(), cert);
        PKCS7_SIGNER_INFO* signer = PKCS7_SIGNER_INFO_new();
        ASN1_INTEGER_set(signer->version, 1);
        // Issuer name and serial number tie the signer info to the embedded certificate.
        X509_NAME_set(&signer->issuer_and_serial->issuer, X509_get_issuer_name(cert));
        ASN1_INTEGER_free(signer->issuer_and_serial->serial);
        signer->issuer_and_serial->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
        // The digest algorithm OID comes from md; the signature algorithm is the SM2 OID with NULL
        // parameters, and enc_digest holds the value built above.
        X509_ALGOR_set0(signer->digest_alg, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr);
        X509_ALGOR_set0(signer->digest_enc_alg, OBJ_nid2obj(NID_sm2), V_ASN1_NULL, nullptr);
        ASN1_STRING_set(signer->enc_digest, value.data(), static_cast<int>(value.size()));
        Check(PKCS7_add_signer(message.get(), signer) == 1, "PKCS7_add_signer");
    }
    unsigned char* der = nullptr;
    // The DER form is returned as one Base64 line, as the RSA branch's output is.
    const int length = i2d_PKCS7(message.get(), &der);
    Check(length > 0, "i2d_PKCS7");
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bank::Base64Line(bytes);
}

// Returns null when the text is not Base64 or the bytes are not a DER certificate.
bank::X509Ptr ParseCertificateBase64(const std::string& base64)
{
    const auto der = bank::Base64Decode(base64);
    if (!der)
        return nullptr;
    const unsigned char* p = der->data();
    return bank::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
}

// Same slash form as X509_NAME_oneline gives, truncated past 512 bytes.
std::string NameOf(X509_NAME* name)
{
    char buffer[512] = {};
    X509_NAME_oneline(name, buffer, sizeof buffer);
    return buffer;
}

} // namespace varden::testing
