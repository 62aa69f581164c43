// What a customer's PC and USB key produce for the certificate service, made
// here with OpenSSL alone: sealed password values, PKCS#10 requests (RSA and
// SM2), certificates of the bank CA with chosen validity, and PKCS#7
// signatures over the renewal text.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "common/OpenSslPtr.h"

namespace varden::testing {

// The demo bank's built-in demo customer (bank/README.md).
inline constexpr const char* kDemoIdentityId = "110101199003074518";
inline constexpr const char* kDemoCardId = "6222020200112233445";
inline constexpr const char* kDemoPassword = "246810";
inline constexpr const char* kDemoName = "Demo Customer";

// A PKI folder for the service: a copy of the shared test PKI with a fresh
// password key pair ("password.key") of its own.
class ServicePki {
public:
    ServicePki();
    const std::filesystem::path& dir() const { return dir_.path(); }
    EVP_PKEY* passwordKey() const { return passwordKey_.get(); }
    X509* bankCa() const { return caCert_.get(); }
    EVP_PKEY* bankCaKey() const { return caKey_.get(); }

private:
    TempDir dir_;
    bank::EvpPkeyPtr passwordKey_;
    bank::X509Ptr caCert_;
    bank::EvpPkeyPtr caKey_;
};

bank::EvpPkeyPtr NewRsaKey(unsigned bits);
bank::EvpPkeyPtr NewSm2Key();

// Base64 of the RSA PKCS#1 v1.5 encryption of `text` under `key`.
std::string SealPassword(EVP_PKEY* key, const std::string& text);
// "MILLIS|password" with the time stamp `offset` away from now.
std::string SealPasswordAt(EVP_PKEY* key, const std::string& password,
                           std::chrono::milliseconds offset = std::chrono::milliseconds(0));

struct P10Options {
    std::string subject = "CN=Varden@CertificateApply, O=CFCA TEST CA, C=CN";
    const EVP_MD* md = nullptr;           // RSA: SHA-1 when null
    EVP_PKEY* signer = nullptr;           // another key signs (a forged request)
    std::string sm2Id = "1234567812345678";
};

// DER PKCS#10 for `key`; SM2 keys are signed with SM2-with-SM3 and sm2Id.
Bytes MakeP10(EVP_PKEY* key, const P10Options& options = {});
// Base64 with CR LF after every 64 characters, as the assistant sends it.
std::string P10Text(const Bytes& der);

// A certificate for `key` issued by `issuer`/`issuerKey`, valid from
// `notBefore` to `notAfter` (seconds from now).
bank::X509Ptr IssueCertificate(EVP_PKEY* key, const std::string& subject, X509* issuer, EVP_PKEY* issuerKey,
                               long notBefore, long notAfter);
std::string CertificateBase64(X509* cert);

struct SignOptions {
    const EVP_MD* md = nullptr;   // SHA-1 when null
    bool detached = false;
    bool derSm2 = false;          // SM2: DER {r, s} instead of 64 bytes reversed as CryptoAPI gives them
};

// Base64 of a PKCS#7 SignedData over `content` by `cert`'s holder `key`
// (RSA through OpenSSL's PKCS#7; SM2 of the SHA-1 value, built by hand).
std::string SignContent(X509* cert, EVP_PKEY* key, const std::string& content, const SignOptions& options = {});

bank::X509Ptr ParseCertificateBase64(const std::string& base64);
std::string NameOf(X509_NAME* name);

} // namespace varden::testing
