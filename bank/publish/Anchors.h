// The template-signer trust anchors as the Windows program embeds them (its
// resource 501): an XML document whose "P7bContent" element holds, in Base64
// on one line, a certificates-only PKCS#7 bundle (SignedData with no signers
// and no content) in DER.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "common/FileIo.h"

namespace varden::publish {

using bank::Bytes;

// The DER bundle holding `certs` in the given order.
Bytes BuildCertificateBundle(const std::vector<X509*>& certs);

// <?xml version="1.0" encoding="UTF-8"?><root><P7bContent>BASE64</P7bContent></root>
std::string AnchorsDocument(const Bytes& bundle);

// Reads every certificate of each PEM file (in order), writes the document
// to `out` (beside it first, then renamed) and returns the certificates'
// number.
std::size_t WriteAnchorsFile(const std::vector<std::filesystem::path>& certFiles, const std::filesystem::path& out);

} // namespace varden::publish
