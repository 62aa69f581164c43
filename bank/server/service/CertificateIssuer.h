// The bank's issuing side for customer certificates in test deployments:
// takes a PKCS#10 request made inside the customer's key, checks that the key
// really signed it, and issues a certificate for that key from the test PKI's
// bank CA ("bank-ca.pem"/"bank-ca.key" in the PKI folder).
//
// The certificate's subject is the bank's: the request's common name (or the
// customer's name, for the certificate service) under "OU=vrdb, O=Varden
// Bank" (the unit the assistant recognises bank certificates by); nothing
// else of the request's subject is taken over. A renewal keeps the subject
// of the certificate it replaces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "common/FileIo.h"

namespace varden::bankserver {

// A request the issuer refuses; the text says why.
class IssueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the certificate service asks of a customer's request.
struct CustomerRequest {
    std::string commonName;            // retrieve: the customer's name
    X509_NAME* subject = nullptr;      // renew: the old certificate's subject, taken over whole
    int minRsaBits = 1024;
};

struct IssuedCertificate {
    bank::Bytes der;
    std::string subject;       // one line, RFC 2253 order
    std::string serialNumber;  // hexadecimal
};

class CertificateIssuer {
public:
    explicit CertificateIssuer(std::filesystem::path pkiDir) : pkiDir_(std::move(pkiDir)) {}

    // Accepts a DER request, or PEM ("-----BEGIN CERTIFICATE REQUEST-----").
    // Throws IssueError for a request that is malformed, not signed by its own
    // key, for a key other than RSA of at least 2048 bits or SM2 (as
    // IssueForCustomer takes it), or without a usable common name;
    // std::runtime_error when the bank CA cannot be read.
    IssuedCertificate Issue(std::span<const std::uint8_t> request, int validDays = 365) const;

    // The certificate service's issue: the request (DER or PEM) may hold an
    // RSA key of at least `minRsaBits` bits, signed with any hash OpenSSL
    // verifies, or an SM2 key (curve sm2p256v1) signed with SM2-with-SM3 and
    // the default identity "1234567812345678". The subject comes from
    // `customer`, not from the request. Throws as Issue does.
    IssuedCertificate IssueForCustomer(std::span<const std::uint8_t> request, const CustomerRequest& customer,
                                       int validDays = 365) const;

    // True for an SM2 public key.
    static bool IsSm2Key(EVP_PKEY* key);

    // An SM2 signature value SEQUENCE { INTEGER r, INTEGER s } in strict DER.
    // Customers' keys write r and s with all 32 bytes, a leading zero byte
    // kept, which OpenSSL refuses as padding; such a value is read leniently
    // and encoded again. Empty when the value is no such SEQUENCE or a number
    // does not fit 32 bytes.
    static std::vector<std::uint8_t> CanonicalSm2Signature(std::span<const std::uint8_t> value);

private:
    IssuedCertificate Build(EVP_PKEY* key, X509_NAME* subject, int validDays) const;

    std::filesystem::path pkiDir_;
};

} // namespace varden::bankserver
