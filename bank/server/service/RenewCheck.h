// The checks behind a renewal (5012): the certificate the customer wants to
// renew and the signature its key made over the text the bank handed out.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/OpenSslPtr.h"

namespace varden::bankserver {

// Why a certificate or a signature is refused; the text is for the customer.
class RenewError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The certificate of the `Cert` field (Base64 of DER, line breaks allowed),
// checked against the bank CA of `pkiDir` ("bank-ca.pem") at `now`: issued
// by it with a valid signature, already valid and not expired.
bank::X509Ptr CheckRenewCertificate(std::string_view base64, const std::filesystem::path& pkiDir,
                                    std::chrono::system_clock::time_point now);

// True when `cert` expires within three calendar months of `now`.
bool DueForRenewal(X509* cert, std::chrono::system_clock::time_point now);

// The `Signature` field: Base64 of a PKCS#7 SignedData with one signer, the
// holder of `cert`, SHA-1 as its digest, over the bytes of `content` (the
// message carries them, or is detached). RSA signatures as PKCS#1 v1.5; SM2
// signatures of the SHA-1 value as the digest, as DER SEQUENCE {r, s} or 64
// bytes r || s (either byte order). Throws RenewError.
void CheckSourceSignature(std::string_view base64, X509* cert, std::string_view content);

} // namespace varden::bankserver
