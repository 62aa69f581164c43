// The certificate-chain document that the program embeds (its resource 500)
// and installs on the customer's PC: the CA's root certificates as registry
// entries of the machine's certificate stores, and the whole chain (roots
// and intermediate CAs) as a certificates-only PKCS#7 bundle.
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <root>
//     <RootCACertificate>
//       <Certificate SerialNum="HEX" SubjectDN="TEXT">
//         <ImportPath>SOFTWARE\Microsoft\SystemCertificates\ROOT\Certificates</ImportPath>
//         <EntryPoint>SHA-1 THUMBPRINT, UPPER-CASE HEX</EntryPoint>
//         <Content>BASE64 OF THE SERIALIZED STORE ELEMENT</Content>
//       </Certificate> ...
//     </RootCACertificate>
//     <P7bContent>BASE64 OF THE BUNDLE</P7bContent>
//   </root>
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "common/FileIo.h"

namespace varden::publish {

using bank::Bytes;

// Where the roots go, below HKEY_LOCAL_MACHINE.
inline constexpr char kRootImportPath[] = "SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates";

// The certificate as Windows keeps it in a registry store's "Blob" value: one
// property record (property id 32, the certificate itself; the word 1; the
// length) followed by the DER, all numbers 32-bit little-endian.
Bytes SerializedStoreElement(X509* cert);

// The SHA-1 digest of the DER in upper-case hex: the registry entry's name.
std::string Sha1Thumbprint(X509* cert);

// True when the certificate's issuer name equals its subject name byte for
// byte (the program's test for a root).
bool IsSelfIssued(X509* cert);

// The document for `certs` in the given order: every self-issued
// certificate becomes a RootCACertificate entry, and all of them go into the
// bundle.
std::string CertChainDocument(const std::vector<X509*>& certs);

// Reads every certificate of each PEM file (in order), writes the document
// to `out` (beside it first, then renamed) and returns the number of roots
// and of certificates in the bundle.
struct CertChainCounts {
    std::size_t roots = 0;
    std::size_t certificates = 0;
};
CertChainCounts WriteCertChainFile(const std::vector<std::filesystem::path>& certFiles,
                                   const std::filesystem::path& out);

} // namespace varden::publish
