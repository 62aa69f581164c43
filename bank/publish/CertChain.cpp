/*
 * Builds the certificate-chain XML from PEM files. Self-issued certificates become root entries
 * with their serial, subject, SHA-1 thumbprint and serialized store element, and every certificate
 * goes into the Base64 PKCS#7 bundle from BuildCertificateBundle. WriteCertChainFile owns the
 * parsed certificates while the document is built from borrowed pointers, then writes it with
 * WriteFileAtomic.
 */
#include "publish/CertChain.h"

#include <cstdio>
#include <stdexcept>

#include <openssl/evp.h>

#include "common/Base64.h"
#include "common/OpenSslError.h"
#include "common/OpenSslPtr.h"
#include "common/Pem.h"
#include "publish/Anchors.h"

namespace varden::publish {

using bank::CheckOpenSsl;

namespace {

constexpr std::uint32_t kCertificatePropertyId = 32;

// Lowest byte first: 32 becomes 20 00 00 00.
void AppendLittleEndian(Bytes& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::string UpperHex(const unsigned char* data, std::size_t size)
{
    std::string text;
    char digits[3];
    for (std::size_t i = 0; i < size; ++i) {
        // Two digits plus the NUL fill the 3-byte buffer; 0x0A prints as 0A.
        std::snprintf(digits, sizeof(digits), "%02X", data[i]);
        text += digits;
    }
    return text;
}

Bytes NameDer(const X509_NAME* name)
{
    const unsigned char* der = nullptr;
    std::size_t size = 0;
    // The returned pointer refers to the name's own encoding, so the bytes are copied before
    // returning.
    CheckOpenSsl(X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &size) == 1, "X509_NAME_get0_der");
    return Bytes(der, der + size);
}

// Text for an attribute value between double quotes.
std::string EscapeXml(const std::string& text)
{
    std::string escaped;
    for (char ch : text) {
        switch (ch) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        default: escaped += ch; break;
        }
    }
    return escaped;
}

std::string SubjectText(X509* cert)
{
    bank::BioPtr bio(BIO_new(BIO_s_mem()));
    CheckOpenSsl(bio != nullptr, "BIO_new");
    // These flags give RFC 2253 order and escaping, minus the escape of bytes with the high bit
    // set, so non-ASCII characters appear as their raw bytes.
    CheckOpenSsl(X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0,
                                    XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0,
                 "X509_NAME_print_ex");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // A size of zero or less yields an empty subject.
    return std::string(data, size > 0 ? static_cast<std::size_t>(size) : 0);
}

std::string SerialText(X509* cert)
{
    bank::BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    CheckOpenSsl(serial != nullptr, "ASN1_INTEGER_to_BN");
    // BN_bn2hex gives upper-case hex, e.g. serial 4096 becomes 1000; the string is allocated by
    // OpenSSL and freed with OPENSSL_free after copying.
    char* hex = BN_bn2hex(serial.get());
    CheckOpenSsl(hex != nullptr, "BN_bn2hex");
    std::string text(hex);
    OPENSSL_free(hex);
    return text;
}

} // namespace

Bytes SerializedStoreElement(X509* cert)
{
    const Bytes der = bank::CertificateToDer(cert);
    Bytes element;
    AppendLittleEndian(element, kCertificatePropertyId);
    AppendLittleEndian(element, 1);
    // A 900-byte DER yields the prefix 20 00 00 00 01 00 00 00 84 03 00 00 and a 912-byte element.
    AppendLittleEndian(element, static_cast<std::uint32_t>(der.size()));
    element.insert(element.end(), der.begin(), der.end());
    return element;
}

std::string Sha1Thumbprint(X509* cert)
{
    const Bytes der = bank::CertificateToDer(cert);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // SHA-1 yields 20 bytes, so the thumbprint is 40 hex characters.
    CheckOpenSsl(EVP_Digest(der.data(), der.size(), digest, &size, EVP_sha1(), nullptr) == 1, "EVP_Digest");
    return UpperHex(digest, size);
}

bool IsSelfIssued(X509* cert)
{
    // This compares the DER encodings byte by byte, so names that read alike but use different
    // string types count as not self-issued.
    return NameDer(X509_get_issuer_name(cert)) == NameDer(X509_get_subject_name(cert));
}

std::string CertChainDocument(const std::vector<X509*>& certs)
{
    std::string roots;
    for (X509* cert : certs) {
        if (!IsSelfIssued(cert))
            continue;
        // The subject is XML-escaped because it sits in an attribute; the serial and thumbprint
        // contain only hex digits.
        roots += "<Certificate SerialNum=\"" + SerialText(cert) + "\" SubjectDN=\"" + EscapeXml(SubjectText(cert)) +
                 "\"><ImportPath>" + kRootImportPath + "</ImportPath><EntryPoint>" + Sha1Thumbprint(cert) +
                 "</EntryPoint><Content>" + bank::Base64Line(SerializedStoreElement(cert)) +
                 "</Content></Certificate>\n";
    }
    // The bundle gets every certificate, roots included, in input order; an empty list makes
    // BuildCertificateBundle throw invalid_argument.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n<RootCACertificate>\n" + roots +
           "</RootCACertificate>\n<P7bContent>" + bank::Base64Line(BuildCertificateBundle(certs)) +
           "</P7bContent>\n</root>\n";
}

CertChainCounts WriteCertChainFile(const std::vector<std::filesystem::path>& certFiles,
                                   const std::filesystem::path& out)
{
    std::vector<bank::X509Ptr> owned;
    for (const std::filesystem::path& file : certFiles) {
        for (bank::X509Ptr& cert : bank::ReadCertificatesPem(file))
            owned.push_back(std::move(cert));
    }
    std::vector<X509*> certs;
    CertChainCounts counts;
    for (const bank::X509Ptr& cert : owned) {
        certs.push_back(cert.get());
        // Roots are counted with the same test CertChainDocument uses, so the count matches the
        // entries written.
        counts.roots += IsSelfIssued(cert.get()) ? 1 : 0;
    }
    counts.certificates = certs.size();
    const std::string document = CertChainDocument(certs);
    bank::WriteFileAtomic(out, Bytes(document.begin(), document.end()));
    return counts;
}

} // namespace varden::publish
