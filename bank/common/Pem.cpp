/*
 * Moves certificates, PKCS#7 messages and private keys between OpenSSL objects and PEM or DER
 * bytes. Output is written into a memory BIO and copied out as a string, or encoded with the i2d
 * measure-then-write pair. Input files are read with a 1 MiB cap into a memory BIO and parsed from
 * there. OpenSSL failures become OpenSslError through CheckOpenSsl.
 */
#include "common/Pem.h"

#include <openssl/pem.h>

#include "common/OpenSslError.h"

namespace varden::bank {
namespace {

// PEM files we read are certificates and keys: a few kilobytes.
constexpr std::size_t kMaxPemFile = 1024 * 1024;

BioPtr NewMemoryBio()
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    CheckOpenSsl(bio != nullptr, "BIO_new");
    return bio;
}

std::string BioContents(BIO* bio)
{
    char* data = nullptr;
    // data points into the BIO's own buffer, so it is copied into the string before the BIO is
    // freed.
    const long length = BIO_get_mem_data(bio, &data);
    CheckOpenSsl(length >= 0, "BIO_get_mem_data");
    return std::string(data, static_cast<std::size_t>(length));
}

BioPtr ReadFileIntoBio(const std::filesystem::path& path)
{
    // Asking for one byte over the cap tells a file of exactly 1 MiB apart from a larger one.
    Bytes content = ReadFilePrefix(path, kMaxPemFile + 1);
    if (content.size() > kMaxPemFile)
        throw FileError(path.string() + " is larger than a PEM file can be");
    BioPtr bio = NewMemoryBio();
    // content holds at most 1 MiB, so the int cast keeps its value.
    CheckOpenSsl(BIO_write(bio.get(), content.data(), static_cast<int>(content.size())) ==
                     static_cast<int>(content.size()),
                 "BIO_write");
    return bio;
}

} // namespace

std::string CertificateToPem(X509* cert)
{
    BioPtr bio = NewMemoryBio();
    CheckOpenSsl(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
    return BioContents(bio.get());
}

Bytes CertificateToDer(X509* cert)
{
    // A null output pointer only measures; the second call writes through a copy of the buffer
    // pointer because i2d advances it past the written bytes.
    const int length = i2d_X509(cert, nullptr);
    CheckOpenSsl(length > 0, "i2d_X509 (size)");
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    CheckOpenSsl(i2d_X509(cert, &out) == length, "i2d_X509");
    return der;
}

Bytes Pkcs7ToDer(PKCS7* message)
{
    const int length = i2d_PKCS7(message, nullptr);
    CheckOpenSsl(length > 0, "i2d_PKCS7 (size)");
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    CheckOpenSsl(i2d_PKCS7(message, &out) == length, "i2d_PKCS7");
    return der;
}

std::string PrivateKeyToPkcs8Pem(EVP_PKEY* key)
{
    BioPtr bio = NewMemoryBio();
    // The null cipher writes the key unencrypted.
    CheckOpenSsl(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
                 "PEM_write_bio_PKCS8PrivateKey");
    return BioContents(bio.get());
}

X509Ptr ReadCertificatePem(const std::filesystem::path& path)
{
    BioPtr bio = ReadFileIntoBio(path);
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    CheckOpenSsl(cert != nullptr, "PEM_read_bio_X509 " + path.string());
    return cert;
}

std::vector<X509Ptr> ReadCertificatesPem(const std::filesystem::path& path)
{
    BioPtr bio = ReadFileIntoBio(path);
    std::vector<X509Ptr> certs;
    // Each read consumes one PEM block from the BIO, so the loop stops at the first point where no
    // further certificate parses.
    while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)})
        certs.push_back(std::move(cert));
    // The loop ends on "no start line" at the end of the data; that is no
    // error once at least one certificate was read.
    const std::string queued = DrainOpenSslErrors();
    // Draining also clears the queue, so the expected end-of-data error does not surface in a
    // later OpenSSL failure message.
    if (certs.empty())
        throw OpenSslError("PEM_read_bio_X509 " + path.string() + ": no certificate in the file" +
                           (queued.empty() ? std::string() : " [" + queued + "]"));
    return certs;
}

EvpPkeyPtr ReadPrivateKeyPem(const std::filesystem::path& path)
{
    BioPtr bio = ReadFileIntoBio(path);
    // Our keys are unencrypted; an encrypted one fails instead of prompting.
    pem_password_cb* noPassword = [](char*, int, int, void*) { return 0; };
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
    CheckOpenSsl(key != nullptr, "PEM_read_bio_PrivateKey " + path.string());
    return key;
}

} // namespace varden::bank
