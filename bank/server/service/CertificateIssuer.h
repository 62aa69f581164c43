// The bank's issuing side for customer certificates in test deployments:
// takes a PKCS#10 request made inside the customer's key, checks that the key
// really signed it, and issues a certificate for that key from the test PKI's
// bank CA ("bank-ca.pem"/"bank-ca.key" in the PKI folder).
//
// The certificate's subject is the bank's: the request's common name under
// "OU=vrdb, O=Varden Bank" (the unit the assistant recognises bank
// certificates by); nothing else of the request's subject is taken over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

#include "common/FileIo.h"

namespace varden::bankserver {

// A request the issuer refuses; the text says why.
class IssueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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
    // key, for a key other than RSA of at least 2048 bits, or without a usable
    // common name; std::runtime_error when the bank CA cannot be read.
    IssuedCertificate Issue(std::span<const std::uint8_t> request, int validDays = 365) const;

private:
    std::filesystem::path pkiDir_;
};

} // namespace varden::bankserver
