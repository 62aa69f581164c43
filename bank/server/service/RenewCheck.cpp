/*
 * Checks a certificate renewal. CheckRenewCertificate reads the DER certificate and verifies it
 * against the bank CA at a given time, turning verification errors into customer messages.
 * DueForRenewal decides whether that certificate expires within three months. CheckSourceSignature
 * verifies a PKCS#7 SignedData over the renewal text made with that certificate's key: RSA keys go
 * through PKCS7_verify, while SM2 keys take a separate path that hashes the content with SHA-1 and
 * tries each accepted encoding of r and s. Faults in the customer's input become RenewError, and
 * the OpenSSL error queue is drained after expected failures.
 */
#include "server/service/RenewCheck.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509_vfy.h>

#include "common/Base64.h"
#include "common/OpenSslError.h"
#include "common/Pem.h"
#include "server/service/CertificateIssuer.h"

namespace varden::bankserver {
namespace {

using bank::CheckOpenSsl;

// The bound on a Base64 field is checked before decoding, for both the certificate and the
// signature.
constexpr std::size_t kMaxFieldChars = 64 * 1024;

// Only the day is shown, with the time of day dropped. tm_year counts from 1900 and tm_mon from 0,
// hence the offsets.
std::string DateText(const ASN1_TIME* time)
{
    std::tm tm{};
    if (ASN1_TIME_to_tm(time, &tm) != 1)
        return "an unreadable date";
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return text;
}

// `what` names the field in the customer message. Decoded output that is empty is refused like
// text that is not Base64.
std::vector<std::uint8_t> DecodeField(std::string_view base64, const char* what)
{
    if (base64.size() > kMaxFieldChars)
        throw RenewError(std::string("The ") + what + " is larger than 64 KiB.");
    auto bytes = bank::Base64Decode(base64);
    if (!bytes || bytes->empty())
        throw RenewError(std::string("The ") + what + " is not Base64 text.");
    return std::move(*bytes);
}

// DER SEQUENCE { INTEGER r, INTEGER s } of a raw 64-byte signature.
std::vector<std::uint8_t> Sm2RawToDer(const std::uint8_t* raw)
{
    // The first 32 bytes are r and the next 32 are s, each read as a big-endian unsigned number.
    bank::BignumPtr r(BN_bin2bn(raw, 32, nullptr));
    bank::BignumPtr s(BN_bin2bn(raw + 32, 32, nullptr));
    CheckOpenSsl(r && s, "BN_bin2bn (SM2 signature)");
    ECDSA_SIG* sig = ECDSA_SIG_new();
    CheckOpenSsl(sig != nullptr, "ECDSA_SIG_new");
    // ECDSA_SIG_set0 takes ownership of r and s, so they are released from their BignumPtrs to
    // avoid a double free. The signature itself is freed right after encoding.
    ECDSA_SIG_set0(sig, r.release(), s.release());
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    CheckOpenSsl(length > 0, "i2d_ECDSA_SIG");
    std::vector<std::uint8_t> out(der, der + length);
    OPENSSL_free(der);
    return out;
}

bool Sm2VerifyDigest(EVP_PKEY* key, const std::array<std::uint8_t, 20>& digest, const std::vector<std::uint8_t>& der)
{
    // SM2 takes the digest as the number e. OpenSSL's SM2 verifier wants a
    // value of SM3's size; the same number with leading zero bytes is that.
    std::array<std::uint8_t, 32> e{};
    // The 20 SHA-1 bytes land in e[12..31] and e[0..11] stay zero, so the number is unchanged.
    std::copy(digest.begin(), digest.end(), e.begin() + (e.size() - digest.size()));
    bank::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    CheckOpenSsl(ctx != nullptr, "EVP_PKEY_CTX_new (SM2)");
    CheckOpenSsl(EVP_PKEY_verify_init(ctx.get()) == 1, "EVP_PKEY_verify_init (SM2)");
    // Errors are drained whatever the result, so a form that fails leaves nothing behind when the
    // next form is tried.
    const int ok = EVP_PKEY_verify(ctx.get(), der.data(), der.size(), e.data(), e.size());
    bank::DrainOpenSslErrors();
    return ok == 1;
}

void CheckSm2Signature(PKCS7_SIGNER_INFO* signer, X509* cert, std::string_view content)
{
    // With signed attributes the signature would cover the attributes rather than the content's
    // digest. This path only hashes the content, so such a signature cannot be checked here.
    if (signer->auth_attr != nullptr && sk_X509_ATTRIBUTE_num(signer->auth_attr) > 0)
        throw RenewError("The signature carries signed attributes, which SM2 signatures here cannot have.");
    std::array<std::uint8_t, 20> digest{};
    CheckOpenSsl(EVP_Digest(content.data(), content.size(), digest.data(), nullptr, EVP_sha1(), nullptr) == 1,
                 "EVP_Digest (SHA-1)");
    EVP_PKEY* key = X509_get0_pubkey(cert);
    const ASN1_OCTET_STRING* value = signer->enc_digest;
    const std::uint8_t* bytes = ASN1_STRING_get0_data(value);
    const std::size_t size = static_cast<std::size_t>(ASN1_STRING_length(value));
    std::vector<std::vector<std::uint8_t>> forms;
    // Exactly 64 bytes is read as raw r || s, and both byte orders become DER candidates. Any
    // other length must be DER; CanonicalSm2Signature returns it normalised, or empty when it is
    // not SEQUENCE { r, s }.
    if (size == 64) {
        forms.push_back(Sm2RawToDer(bytes));
        // CryptoAPI's order: the whole value least significant byte first
        std::vector<std::uint8_t> reversed(bytes, bytes + size);
        std::reverse(reversed.begin(), reversed.end());
        forms.push_back(Sm2RawToDer(reversed.data()));
    } else {
        std::vector<std::uint8_t> der = CertificateIssuer::CanonicalSm2Signature(std::span(bytes, size));
        if (der.empty())
            throw RenewError("The SM2 signature over the renewal text is not SEQUENCE { r, s }.");
        forms.push_back(std::move(der));
    }
    // The signature is accepted as soon as one candidate form verifies. It is refused only when
    // every form fails.
    for (const auto& der : forms)
        if (Sm2VerifyDigest(key, digest, der))
            return;
    throw RenewError("The signature over the renewal text does not verify with the certificate's key.");
}

} // namespace

bank::X509Ptr CheckRenewCertificate(std::string_view base64, const std::filesystem::path& pkiDir,
                                    std::chrono::system_clock::time_point now)
{
    const std::vector<std::uint8_t> der = DecodeField(base64, "certificate");
    const unsigned char* p = der.data();
    // `p` must reach the end of the bytes, so a certificate followed by trailing bytes is refused.
    bank::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size()) {
        bank::DrainOpenSslErrors();
        throw RenewError("The certificate cannot be read.");
    }
    // The store holds only the bank CA. X509_V_FLAG_PARTIAL_CHAIN lets that CA serve as the trust
    // anchor even when it is not self-signed.
    const bank::X509Ptr ca = bank::ReadCertificatePem(pkiDir / "bank-ca.pem");
    bank::X509StorePtr store(X509_STORE_new());
    CheckOpenSsl(store != nullptr && X509_STORE_add_cert(store.get(), ca.get()) == 1, "X509_STORE_add_cert");
    bank::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    CheckOpenSsl(ctx != nullptr && X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) == 1,
                 "X509_STORE_CTX_init");
    X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
    // Verification runs at `now` instead of the system clock, so the caller decides which moment
    // expiry is judged at.
    X509_STORE_CTX_set_time(ctx.get(), 0, std::chrono::system_clock::to_time_t(now));
    const int verified = X509_verify_cert(ctx.get());
    // The error code is read before the queue is drained. It is used only when verification
    // failed.
    const int error = X509_STORE_CTX_get_error(ctx.get());
    bank::DrainOpenSslErrors();
    if (verified == 1)
        return cert;
    // Customers get specific messages for expiry and for not-yet-valid certificates. The grouped
    // cases cover certificates from another issuer or with a bad signature, and anything else
    // falls back to OpenSSL's own text.
    switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        throw RenewError("The certificate expired on " + DateText(X509_get0_notAfter(cert.get())) +
                         " and can no longer be renewed; please retrieve a new certificate instead.");
    case X509_V_ERR_CERT_NOT_YET_VALID:
        throw RenewError("The certificate is not valid yet.");
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        throw RenewError("The certificate was not issued by Varden Bank; only Varden Bank certificates can be "
                         "renewed here.");
    default:
        throw RenewError(std::string("The certificate is not accepted: ") + X509_verify_cert_error_string(error) +
                         ".");
    }
}

bool DueForRenewal(X509* cert, std::chrono::system_clock::time_point now)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm limit{};
    ::gmtime_r(&seconds, &limit);
    // The three months are added in UTC to the broken-down time. For month 11 (December), adding 3
    // gives 14, which timegm turns into month 2 of the next year. A day such as the 30th landing
    // in February also rolls into March.
    limit.tm_mon += 3;
    const std::time_t until = ::timegm(&limit); // normalises the month overflow
    std::time_t when = until;
    // A notAfter that is not later than `until` gives a non-positive result, so such a certificate
    // counts as due.
    return X509_cmp_time(X509_get0_notAfter(cert), &when) <= 0;
}

void CheckSourceSignature(std::string_view base64, X509* cert, std::string_view content)
{
    const std::vector<std::uint8_t> der = DecodeField(base64, "signature");
    const unsigned char* p = der.data();
    bank::Pkcs7Ptr message(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    // A parse failure, trailing bytes, or a message that is not SignedData all get the same
    // refusal.
    if (!message || p != der.data() + der.size() || !PKCS7_type_is_signed(message.get())) {
        bank::DrainOpenSslErrors();
        throw RenewError("The signature is no PKCS#7 signed message.");
    }
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(message.get());
    if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) != 1)
        throw RenewError("The signature must have exactly one signer.");
    PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    // The SM2 path always hashes with SHA-1, so the declared digest algorithm must match it.
    if (OBJ_obj2nid(signer->digest_alg->algorithm) != NID_sha1)
        throw RenewError("The signature must use SHA-1.");
    // The signer is named by issuer and serial, and both must equal the certificate being renewed.
    // A signature by any other certificate is refused even if that certificate shares the same
    // key.
    if (X509_NAME_cmp(signer->issuer_and_serial->issuer, X509_get_issuer_name(cert)) != 0 ||
        ASN1_INTEGER_cmp(signer->issuer_and_serial->serial, X509_get0_serialNumber(cert)) != 0)
        throw RenewError("The signature was not made with the certificate being renewed.");

    // The signed text: the message's own content must be the renewal text;
    // a detached message is checked against the renewal text itself.
    const bool detached = PKCS7_get_detached(message.get()) != 0;
    // Embedded content must equal `content` byte for byte. PKCS7_verify then checks the signature
    // over those embedded bytes, because no BIO is passed.
    if (!detached) {
        const PKCS7* inner = message->d.sign->contents;
        const ASN1_OCTET_STRING* data = PKCS7_type_is_data(inner) ? inner->d.data : nullptr;
        if (data == nullptr ||
            std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                              static_cast<std::size_t>(ASN1_STRING_length(data))) != content)
            throw RenewError("The signed text is not the renewal text the bank handed out.");
    }

    // SM2 signatures skip PKCS7_verify. For either the embedded or the detached form, the check
    // runs over `content`, which the embedded bytes were just shown to equal.
    if (CertificateIssuer::IsSm2Key(X509_get0_pubkey(cert))) {
        CheckSm2Signature(signer, cert, content);
        return;
    }
    // the stack borrows `cert`; freeing it leaves the certificate alone
    std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509)* s) { sk_X509_free(s); })> certs(sk_X509_new_null());
    CheckOpenSsl(certs != nullptr && sk_X509_push(certs.get(), cert) > 0, "sk_X509_push");
    // The BIO is handed to PKCS7_verify only for a detached message.
    bank::BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    CheckOpenSsl(in != nullptr, "BIO_new_mem_buf");
    // PKCS7_NOVERIFY skips the signer-chain check, which CheckRenewCertificate already did.
    // PKCS7_NOINTERN and PKCS7_NOCHAIN make only the given certificate count, so the signer must
    // be `cert`. PKCS7_BINARY keeps the bytes free of MIME line-ending changes.
    const int ok = PKCS7_verify(message.get(), certs.get(), nullptr, detached ? in.get() : nullptr, nullptr,
                                PKCS7_NOVERIFY | PKCS7_NOINTERN | PKCS7_BINARY | PKCS7_NOCHAIN);
    bank::DrainOpenSslErrors();
    if (ok != 1)
        throw RenewError("The signature over the renewal text does not verify with the certificate's key.");
}

} // namespace varden::bankserver
