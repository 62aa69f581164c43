/*
 * Keeps each key pair of a container as files in its folder, Signature or Exchange by key spec,
 * with .key holding the private-key blob and .cer the certificate. GenerateKeyPair lets the
 * platform's RSA/AES provider make and export an RSA pair, and GenerateSm2KeyPair builds an SM2
 * blob in place; both write through WriteFileReplace, drop any old certificate and return the
 * public blob. PrivateKey::Load reads .key back and rejects blobs of the wrong shape, and
 * PublicPart cuts the public blob out of a private one. WriteCertificate stores a certificate only
 * when its public key equals the pair's.
 */
#include "usbkey/csp/KeyFiles.h"

#include "usbkey/csp/Sm2Curve.h"

#include <winscard.h>

namespace softkeycsp {
namespace {

// PublicPart switches a blob from the private magic to the public one.
constexpr DWORD kMagicPublic = 0x31415352;   // "RSA1"
constexpr DWORD kMagicPrivate = 0x32415352;  // "RSA2"
constexpr DWORD kMaxCertificate = 64 * 1024;

// Any spec other than AT_SIGNATURE names the Exchange files.
std::wstring SpecFile(const ContainerRef& ref, DWORD spec, const wchar_t* extension)
{
    return ref.Folder + (spec == AT_SIGNATURE ? L"\\Signature" : L"\\Exchange") + extension;
}

// The SM2 pair as stored: BLOBHEADER {PRIVATEKEYBLOB, 2, 0, CALG_SM2_SIGN},
// d (32 bytes) and the point 0x04 || X || Y, all big-endian.
constexpr size_t kSm2PrivateBlobSize = sizeof(BLOBHEADER) + 32 + SM2_PUBLIC_POINT_SIZE;
// The same layout without d: header, then 0x04 || X || Y.
constexpr size_t kSm2PublicBlobSize = sizeof(BLOBHEADER) + SM2_PUBLIC_POINT_SIZE;

bool IsSm2Header(const std::vector<BYTE>& blob, BYTE type)
{
    const auto* header = reinterpret_cast<const BLOBHEADER*>(blob.data());
    // The size check runs before the header is read, so a short blob is simply not SM2.
    return blob.size() >= sizeof(BLOBHEADER) && header->bType == type && header->aiKeyAlg == CALG_SM2_SIGN;
}

// An RSA private-key blob whose size matches its modulus length, or an SM2 pair.
bool IsPrivateKeyBlob(const std::vector<BYTE>& blob)
{
    if (IsSm2Header(blob, PRIVATEKEYBLOB)) {
        return blob.size() == kSm2PrivateBlobSize;
    }
    if (blob.size() < sizeof(BLOBHEADER) + sizeof(RSAPUBKEY)) {
        return false;
    }
    const auto* header = reinterpret_cast<const BLOBHEADER*>(blob.data());
    const auto* rsa = reinterpret_cast<const RSAPUBKEY*>(header + 1);
    // Example for 2048 bits: bytes is 256, so want is 8 + 12 + 512 (modulus and private exponent)
    // + 640 (two primes, two exponents and the coefficient, 128 bytes each) = 1172.
    const size_t bytes = rsa->bitlen / 8;
    const size_t want = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + bytes * 2 + (bytes / 2) * 5;
    // A bitlen that is a multiple of 16 keeps the half-length fields whole.
    return header->bType == PRIVATEKEYBLOB && rsa->magic == kMagicPrivate && rsa->bitlen % 16 == 0 &&
           rsa->bitlen >= 512 && blob.size() == want;
}

// The public part of a private-key blob: header, exponent and modulus.
std::vector<BYTE> PublicPart(const std::vector<BYTE>& privateBlob)
{
    // Expects a blob that passed IsPrivateKeyBlob; the SM2 branch keeps header and point and drops
    // the 32 bytes of d.
    if (IsSm2Header(privateBlob, PRIVATEKEYBLOB)) {
        std::vector<BYTE> blob(privateBlob.begin(), privateBlob.begin() + sizeof(BLOBHEADER));
        blob.insert(blob.end(), privateBlob.begin() + sizeof(BLOBHEADER) + 32, privateBlob.end());
        reinterpret_cast<BLOBHEADER*>(blob.data())->bType = PUBLICKEYBLOB;
        return blob;
    }
    const auto* rsa = reinterpret_cast<const RSAPUBKEY*>(privateBlob.data() + sizeof(BLOBHEADER));
    // Example for 2048 bits: 8 + 12 + 256 = 276 bytes, header, RSAPUBKEY and modulus.
    const size_t size = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + rsa->bitlen / 8;
    std::vector<BYTE> blob(privateBlob.begin(), privateBlob.begin() + size);
    auto* header = reinterpret_cast<BLOBHEADER*>(blob.data());
    header->bType = PUBLICKEYBLOB;
    reinterpret_cast<RSAPUBKEY*>(header + 1)->magic = kMagicPublic;
    return blob;
}

// The length of a DER SEQUENCE from its header, or 0 when it is none.
DWORD DerLength(const BYTE* pb)
{
    // Only the SEQUENCE header is read. Example: 30 82 01 F4 gives count 2, length 0x01F4 = 500
    // and a total of 2 + 2 + 500 = 504 bytes.
    if (pb[0] != 0x30) {
        return 0;
    }
    if (pb[1] < 0x80) {
        return 2 + pb[1];
    }
    const DWORD count = pb[1] & 0x7F;
    // At most three length bytes; WriteCertificate then caps the total at kMaxCertificate.
    if (count == 0 || count > 3) {
        return 0;
    }
    DWORD length = 0;
    for (DWORD i = 0; i < count; ++i) {
        length = (length << 8) | pb[2 + i];
    }
    return 2 + count + length;
}

}  // namespace

// Accepts the spec values or the RSA algorithm ids; anything else gives 0.
DWORD SpecOfAlg(ALG_ID alg)
{
    switch (alg) {
    case AT_SIGNATURE:
    case CALG_RSA_SIGN:
        return AT_SIGNATURE;
    case AT_KEYEXCHANGE:
    case CALG_RSA_KEYX:
        return AT_KEYEXCHANGE;
    default:
        return 0;
    }
}

DWORD GenerateKeyPair(const ContainerRef& ref, DWORD spec, DWORD bits, std::vector<BYTE>& publicBlob)
{
    HCRYPTPROV worker = 0;
    // A verify-only context of the platform's enhanced RSA/AES provider makes the pair; it is
    // released once the blob is exported.
    if (!CryptAcquireContextW(&worker, NULL, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                              CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
        return GetLastError();
    }
    HCRYPTKEY hKey = 0;
    std::vector<BYTE> blob;
    DWORD error = ERROR_SUCCESS;
    DWORD cbBlob = 0;
    // The key size sits in the upper 16 bits of the flags, e.g. 2048 << 16, and CRYPT_EXPORTABLE
    // lets the private blob out; the first export only sizes the buffer.
    if (!CryptGenKey(worker, spec, (bits << 16) | CRYPT_EXPORTABLE, &hKey) ||
        !CryptExportKey(hKey, 0, PRIVATEKEYBLOB, 0, NULL, &cbBlob)) {
        error = GetLastError();
    } else {
        blob.resize(cbBlob);
        if (!CryptExportKey(hKey, 0, PRIVATEKEYBLOB, 0, blob.data(), &cbBlob)) {
            error = GetLastError();
        }
        blob.resize(cbBlob);
    }
    if (hKey) {
        CryptDestroyKey(hKey);
    }
    CryptReleaseContext(worker, 0);
    // The exported blob must have the layout PrivateKey::Load demands later.
    if (error == ERROR_SUCCESS && !IsPrivateKeyBlob(blob)) {
        error = static_cast<DWORD>(NTE_BAD_KEY);
    }
    if (error == ERROR_SUCCESS) {
        error = WriteFileReplace(SpecFile(ref, spec, L".key"), blob.data(), static_cast<DWORD>(blob.size()));
    }
    if (error == ERROR_SUCCESS) {
        publicBlob = PublicPart(blob);
        // A new pair makes the old certificate wrong, so its .cer is removed once .key is written.
        DeleteFileW(SpecFile(ref, spec, L".cer").c_str());
    }
    SecureZeroMemory(blob.data(), blob.size());
    return error;
}

// Random source handed to sm2::GenerateKeyPair; false when the worker context cannot be opened or
// generation fails.
bool SystemRandom(uint8_t* pb, size_t cb)
{
    HCRYPTPROV worker = 0;
    if (!CryptAcquireContextW(&worker, NULL, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                              CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
        return false;
    }
    const BOOL ok = CryptGenRandom(worker, static_cast<DWORD>(cb), pb);
    CryptReleaseContext(worker, 0);
    return ok != FALSE;
}

DWORD GenerateSm2KeyPair(const ContainerRef& ref, std::vector<BYTE>& publicBlob)
{
    // Zero-filled blob: header, then d at offset 8, then the point at offset 40,
    // kSm2PrivateBlobSize in all.
    std::vector<BYTE> blob(kSm2PrivateBlobSize, 0);
    auto* header = reinterpret_cast<BLOBHEADER*>(blob.data());
    header->bType = PRIVATEKEYBLOB;
    header->bVersion = 2;
    header->aiKeyAlg = CALG_SM2_SIGN;
    BYTE* pbPrivate = blob.data() + sizeof(BLOBHEADER);
    DWORD error = ERROR_SUCCESS;
    // d and the point are written straight into the blob.
    if (!sm2::GenerateKeyPair(SystemRandom, pbPrivate, pbPrivate + 32)) {
        error = static_cast<DWORD>(NTE_FAIL);
    }
    if (error == ERROR_SUCCESS) {
        // An SM2 pair goes to the Signature files whatever spec a caller had in mind.
        error = WriteFileReplace(SpecFile(ref, AT_SIGNATURE, L".key"), blob.data(), static_cast<DWORD>(blob.size()));
    }
    if (error == ERROR_SUCCESS) {
        publicBlob = PublicPart(blob);
        DeleteFileW(SpecFile(ref, AT_SIGNATURE, L".cer").c_str());
    }
    SecureZeroMemory(blob.data(), blob.size());
    return error;
}

bool IsSm2KeyBlob(const std::vector<BYTE>& blob)
{
    return IsSm2Header(blob, PUBLICKEYBLOB) || IsSm2Header(blob, PRIVATEKEYBLOB);
}

DWORD ReadPublicKey(const ContainerRef& ref, DWORD spec, std::vector<BYTE>& publicBlob)
{
    PrivateKey key;
    // A missing or malformed .key fails here with NTE_NO_KEY or NTE_BAD_KEY.
    const DWORD error = key.Load(ref, spec);
    if (error == ERROR_SUCCESS) {
        publicBlob = PublicPart(key.Blob());
    }
    return error;
}

bool IsPublicKeyBlob(const std::vector<BYTE>& blob)
{
    if (IsSm2Header(blob, PUBLICKEYBLOB)) {
        sm2::Point point;
        // An SM2 public blob needs the exact size and a point sm2::ParsePublicPoint accepts.
        return blob.size() == kSm2PublicBlobSize && sm2::ParsePublicPoint(blob.data() + sizeof(BLOBHEADER), point);
    }
    if (blob.size() < sizeof(BLOBHEADER) + sizeof(RSAPUBKEY)) {
        return false;
    }
    const auto* header = reinterpret_cast<const BLOBHEADER*>(blob.data());
    const auto* rsa = reinterpret_cast<const RSAPUBKEY*>(header + 1);
    // RSA bounds: a multiple of 8 from 512 to 16384 bits, and the size exactly header, RSAPUBKEY
    // and modulus.
    return header->bType == PUBLICKEYBLOB && rsa->magic == kMagicPublic && rsa->bitlen % 8 == 0 &&
           rsa->bitlen >= 512 && rsa->bitlen <= 16384 &&
           blob.size() == sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + rsa->bitlen / 8;
}

DWORD ReadCertificate(const ContainerRef& ref, DWORD spec, std::vector<BYTE>& certificate)
{
    const DWORD error = ReadFileBytes(SpecFile(ref, spec, L".cer"), certificate);
    // A missing file and an empty file both mean the pair has no certificate.
    if (error == ERROR_FILE_NOT_FOUND || (error == ERROR_SUCCESS && certificate.empty())) {
        return static_cast<DWORD>(SCARD_E_NO_SUCH_CERTIFICATE);
    }
    return error;
}

DWORD WriteCertificate(const ContainerRef& ref, DWORD spec, const std::vector<BYTE>& publicBlob,
                       const BYTE* pbCertificate)
{
    // The length is taken from the certificate's own DER header, not from the caller.
    const DWORD cbCertificate = DerLength(pbCertificate);
    if (cbCertificate == 0 || cbCertificate > kMaxCertificate) {
        return static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
    }
    PCCERT_CONTEXT pCertificate = CertCreateCertificateContext(X509_ASN_ENCODING, pbCertificate, cbCertificate);
    if (pCertificate == NULL) {
        return GetLastError();
    }
    // The certificate must carry this key pair's public key.
    const CRYPT_BIT_BLOB& key = pCertificate->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    BYTE* pbDecoded = NULL;
    DWORD cbDecoded = 0;
    DWORD error = ERROR_SUCCESS;
    if (IsSm2Header(publicBlob, PUBLICKEYBLOB)) {
        // For SM2 the certificate's key bits must equal the raw point byte for byte.
        if (key.cbData != SM2_PUBLIC_POINT_SIZE || publicBlob.size() != kSm2PublicBlobSize ||
            memcmp(key.pbData, publicBlob.data() + sizeof(BLOBHEADER), SM2_PUBLIC_POINT_SIZE) != 0) {
            error = static_cast<DWORD>(NTE_BAD_PUBLIC_KEY);
        }
    } else if (!CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, key.pbData, key.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, NULL, &pbDecoded, &cbDecoded)) {
        // A key that does not decode as an RSA public key counts as a mismatch.
        error = static_cast<DWORD>(NTE_BAD_PUBLIC_KEY);
    } else {
        // Compare exponent and modulus; the header's algorithm may differ.
        const size_t offset = sizeof(BLOBHEADER);
        // Sizes must match first; a 2048-bit key decodes to 276 bytes, the size PublicPart gives.
        if (cbDecoded != publicBlob.size() ||
            memcmp(pbDecoded + offset, publicBlob.data() + offset, cbDecoded - offset) != 0) {
            error = static_cast<DWORD>(NTE_BAD_PUBLIC_KEY);
        }
        LocalFree(pbDecoded);
    }
    CertFreeCertificateContext(pCertificate);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Only a matching certificate is stored, replacing any earlier .cer.
    return WriteFileReplace(SpecFile(ref, spec, L".cer"), pbCertificate, cbCertificate);
}

DWORD PrivateKey::Load(const ContainerRef& ref, DWORD spec)
{
    // Clearing first wipes any key held before, so a failed load leaves the object empty.
    Clear();
    const DWORD error = ReadFileBytes(SpecFile(ref, spec, L".key"), m_blob);
    // A missing .key means no such pair; other read errors pass through unchanged.
    if (error == ERROR_FILE_NOT_FOUND) {
        return static_cast<DWORD>(NTE_NO_KEY);
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (!IsPrivateKeyBlob(m_blob)) {
        Clear();
        return static_cast<DWORD>(NTE_BAD_KEY);
    }
    return ERROR_SUCCESS;
}

DWORD PrivateKey::Bits() const
{
    // SM2 pairs report a fixed 256 bits; RSA reads bitlen from the loaded blob, so it needs a
    // successful Load first.
    if (IsSm2Header(m_blob, PRIVATEKEYBLOB)) {
        return 256;
    }
    return reinterpret_cast<const RSAPUBKEY*>(m_blob.data() + sizeof(BLOBHEADER))->bitlen;
}

void PrivateKey::Clear()
{
    SecureZeroMemory(m_blob.data(), m_blob.size());
    m_blob.clear();
}

}  // namespace softkeycsp
