// Conversions between OpenSSL objects and their PEM and DER encodings.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/FileIo.h"
#include "common/OpenSslPtr.h"

namespace varden::bank {

std::string CertificateToPem(X509* cert);
Bytes CertificateToDer(X509* cert);
Bytes Pkcs7ToDer(PKCS7* message);

// Unencrypted PKCS#8 ("BEGIN PRIVATE KEY").
std::string PrivateKeyToPkcs8Pem(EVP_PKEY* key);

X509Ptr ReadCertificatePem(const std::filesystem::path& path);
// Every certificate of a PEM file, in file order; a file without one fails.
std::vector<X509Ptr> ReadCertificatesPem(const std::filesystem::path& path);
EvpPkeyPtr ReadPrivateKeyPem(const std::filesystem::path& path);

} // namespace varden::bank
