/*
 * Packs PEM certificates into a DER certificates-only PKCS#7 bundle and writes it, as one Base64
 * line, inside a small XML document through WriteFileAtomic.
 */
#include "publish/Anchors.h"

#include <stdexcept>

#include <openssl/pkcs7.h>

#include "common/Base64.h"
#include "common/OpenSslError.h"
#include "common/OpenSslPtr.h"
#include "common/Pem.h"

namespace varden::publish {

using bank::CheckOpenSsl;

Bytes BuildCertificateBundle(const std::vector<X509*>& certs)
{
    if (certs.empty())
        throw std::invalid_argument("a trust-anchor bundle needs at least one certificate");
    bank::Pkcs7Ptr bundle(PKCS7_new());
    CheckOpenSsl(bundle != nullptr, "PKCS7_new");
    CheckOpenSsl(PKCS7_set_type(bundle.get(), NID_pkcs7_signed) == 1, "PKCS7_set_type");
    // This makes a signed-data structure whose inner content is typed as data; the signer list
    // stays empty.
    CheckOpenSsl(PKCS7_content_new(bundle.get(), NID_pkcs7_data) == 1, "PKCS7_content_new");
    // Content type "data" with no content: nothing is signed.
    CheckOpenSsl(PKCS7_set_detached(bundle.get(), 1) == 1, "PKCS7_set_detached");
    for (X509* cert : certs)
        CheckOpenSsl(PKCS7_add_certificate(bundle.get(), cert) == 1, "PKCS7_add_certificate");
    return bank::Pkcs7ToDer(bundle.get());
}

std::string AnchorsDocument(const Bytes& bundle)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?><root><P7bContent>)" + bank::Base64Line(bundle) +
           "</P7bContent></root>";
}

std::size_t WriteAnchorsFile(const std::vector<std::filesystem::path>& certFiles, const std::filesystem::path& out)
{
    // `owned` keeps the certificates alive until the document is written; `certs` only borrows
    // them.
    std::vector<bank::X509Ptr> owned;
    for (const std::filesystem::path& file : certFiles) {
        for (bank::X509Ptr& cert : bank::ReadCertificatesPem(file))
            owned.push_back(std::move(cert));
    }
    std::vector<X509*> certs;
    for (const bank::X509Ptr& cert : owned)
        certs.push_back(cert.get());
    const std::string document = AnchorsDocument(BuildCertificateBundle(certs));
    bank::WriteFileAtomic(out, Bytes(document.begin(), document.end()));
    return certs.size();
}

} // namespace varden::publish
