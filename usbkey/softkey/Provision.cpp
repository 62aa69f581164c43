/*
 * Gives an inserted soft key a new key container, a key pair and a certificate from the bank.
 * ProvisionKey checks the serial, the common name and the key record, then hands over to a
 * Provisioning object. Run executes the steps in order: MakeKeyPair creates the container and an
 * RSA or SM2 pair, and MakeRequest builds and signs a PKCS#10 request inside the provider, through
 * SignSm2Request for SM2. RequestCertificate fetches the certificate and CertificateIsForKey
 * checks it; it then goes onto the key and into the user's MY store. The object holds handles,
 * container names and the public key between steps, and its destructor frees them and deletes the
 * container unless Run set m_done.
 */
#include "usbkey/softkey/Provision.h"

#include "usbkey/softkey/IssueRequest.h"
#include "usbkey/store/KeyStore.h"
#include "platform/Der.h"
#include "platform/WinDecl.h"

#include <objbase.h>
#include <wincrypt.h>


namespace softkey {
namespace {

// The key slot of the RSA pair and its signature, and the spec recorded in the MY store entry for
// either algorithm.
constexpr DWORD kKeySpec = AT_SIGNATURE;
// CryptGenKey takes the key size in the upper 16 bits of its flags, hence kKeyBits << 16 below.
constexpr DWORD kKeyBits = 2048;
// Counted in UTF-16 code units, as commonName.size() returns them.
constexpr size_t kMaxCommonName = 64;
constexpr char kSm2WithSm3Oid[] = "1.2.156.10197.1.501";
// SEQUENCE { SEQUENCE { id-ecPublicKey, sm2p256v1 }, BIT STRING { 0, point } }
constexpr BYTE kSm2KeyInfoPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D,
                                      0x02, 0x01, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82,
                                      0x2D, 0x03, 0x42, 0x00};

// One half of r || s as a DER INTEGER.
void AppendInteger(std::vector<BYTE>& out, const BYTE* pb)
{
    // Reads exactly 32 bytes from pb, strips leading zero bytes but keeps at least the last one,
    // then prepends 0x00 when the top bit is set so the INTEGER stays positive. Example: 00 00 8F
    // ... skips 2 and becomes 00 8F ..., 31 bytes; 32 zero bytes become a single 00.
    size_t skip = 0;
    while (skip < 31 && pb[skip] == 0) {
        ++skip;
    }
    std::vector<BYTE> value;
    if (pb[skip] & 0x80) {
        value.push_back(0);
    }
    value.insert(value.end(), pb + skip, pb + 32);
    AppendDerElement(out, DER_TAG_INTEGER, value.data(), value.size());
}

// Two uppercase hex digits per byte; reverse walks from the last byte to the first.
std::wstring Hex(const BYTE* pb, DWORD cb, bool reverse)
{
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring text;
    for (DWORD i = 0; i < cb; ++i) {
        const BYTE b = pb[reverse ? cb - 1 - i : i];
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

std::wstring ErrorCode(DWORD code)
{
    wchar_t text[16] = {};
    _snwprintf(text, 15, L"0x%08lX", code);
    return text;
}

// Reads the last error before building the message, so it must follow the failing call directly; a
// last error of 0 becomes E_FAIL.
HRESULT StepFailed(const wchar_t* step, std::wstring* error)
{
    const DWORD code = GetLastError();
    *error = std::wstring(step) + L" failed (" + ErrorCode(code) + L")";
    return code != 0 ? HRESULT_FROM_WIN32(code) : E_FAIL;
}

// A new braced GUID string for each run.
std::wstring NewContainerName()
{
    GUID guid = {};
    CoCreateGuid(&guid);
    wchar_t text[64] = {};
    StringFromGUID2(guid, text, 64);
    return text;
}

std::wstring NameText(const CERT_NAME_BLOB& name)
{
    wchar_t text[1024] = {};
    CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&name), CERT_X500_NAME_STR, text,
                   ARRAYSIZE(text));
    return text;
}

// The subject of the request: the common name only; the bank decides the rest.
HRESULT EncodeSubject(const std::wstring& commonName, std::vector<BYTE>* encoded, std::wstring* error)
{
    // With X509_UNICODE_NAME and a UTF-8 string type the value is passed as UTF-16 and its byte
    // count is size times sizeof(wchar_t); the encoder converts it.
    CERT_RDN_ATTR attribute = {};
    attribute.pszObjId = const_cast<LPSTR>(szOID_COMMON_NAME);
    attribute.dwValueType = CERT_RDN_UTF8_STRING;
    attribute.Value.pbData = reinterpret_cast<BYTE*>(const_cast<wchar_t*>(commonName.c_str()));
    attribute.Value.cbData = static_cast<DWORD>(commonName.size() * sizeof(wchar_t));
    CERT_RDN rdn = {1, &attribute};
    CERT_NAME_INFO name = {1, &rdn};
    // The first call asks for the size and the second encodes; the final resize trims to the
    // length actually written.
    DWORD cb = 0;
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_UNICODE_NAME, &name, 0, NULL, NULL, &cb)) {
        return StepFailed(L"CryptEncodeObjectEx(subject)", error);
    }
    encoded->resize(cb);
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_UNICODE_NAME, &name, 0, NULL, encoded->data(), &cb)) {
        return StepFailed(L"CryptEncodeObjectEx(subject)", error);
    }
    encoded->resize(cb);
    return S_OK;
}

// What one provisioning run holds; whatever it made is undone unless it
// completed.
class Provisioning {
public:
    // Runs on every exit from ProvisionKey. The key and context are released before the container
    // is deleted, and only a container that was created is deleted, and only when Run did not
    // finish.
    ~Provisioning()
    {
        if (m_key) {
            CryptDestroyKey(m_key);
        }
        if (m_prov) {
            CryptReleaseContext(m_prov, 0);
        }
        if (!m_done && !m_container.empty()) {
            HCRYPTPROV hDelete = 0;
            CryptAcquireContextW(&hDelete, m_qualified.c_str(), kDefaultCSPName, PROV_RSA_FULL,
                                 CRYPT_DELETEKEYSET | CRYPT_SILENT);
        }
        if (m_spki) {
            LocalFree(m_spki);
        }
    }

    HRESULT Run(const ProvisionOptions& options, ProvisionResult* result, std::wstring* error);

private:
    HRESULT MakeKeyPair(const std::wstring& serial, bool sm2, std::wstring* error);
    HRESULT MakeRequest(const std::wstring& commonName, std::vector<BYTE>* request, std::wstring* error);
    HRESULT SignSm2Request(const std::vector<BYTE>& info, std::vector<BYTE>* request, std::wstring* error);
    bool CertificateIsForKey(PCCERT_CONTEXT pCertificate) const;
    HRESULT StoreCertificate(PCCERT_CONTEXT pCertificate, std::wstring* error);

    HCRYPTPROV m_prov = 0;
    HCRYPTKEY m_key = 0;
    // The bare braced GUID, as recorded in the MY store entry; cleared when creation failed so the
    // destructor deletes nothing.
    std::wstring m_container;
    // The container name qualified by the key serial, used to create and to delete it in the
    // provider.
    std::wstring m_qualified;
    // The RSA public key info from LocalAlloc, freed by the destructor; stays null for SM2.
    PCERT_PUBLIC_KEY_INFO m_spki = nullptr;
    std::vector<BYTE> m_sm2Point;  // the SM2 public point; empty for RSA
    // Set by Run only after the certificate is on the key and in the store.
    bool m_done = false;
};

HRESULT Provisioning::MakeKeyPair(const std::wstring& serial, bool sm2, std::wstring* error)
{
    m_container = NewContainerName();
    // Example: serial AB12 gives \\.\AB12\{GUID}, naming the container on that key.
    m_qualified = L"\\\\.\\" + serial + L"\\" + m_container;
    if (!CryptAcquireContextW(&m_prov, m_qualified.c_str(), kDefaultCSPName, PROV_RSA_FULL,
                              CRYPT_NEWKEYSET | CRYPT_SILENT)) {
        // A failing acquire leaves no context and no container, so both are reset before the error
        // gains the serial and a hint to register the provider.
        const HRESULT hr = StepFailed(L"CryptAcquireContext(new container)", error);
        m_prov = 0;
        m_container.clear();  // nothing was made
        *error = L"key " + serial + L": " + *error + L"; is the provider registered (softkey register)?";
        return hr;
    }
    if (sm2) {
        if (!CryptGenKey(m_prov, CALG_SM2_SIGN, 0, &m_key)) {
            return StepFailed(L"CryptGenKey(SM2)", error);
        }
        BYTE blob[sizeof(BLOBHEADER) + SM2_PUBLIC_POINT_SIZE] = {};
        DWORD cbBlob = sizeof(blob);
        if (!CryptExportKey(m_key, 0, PUBLICKEYBLOB, 0, blob, &cbBlob)) {
            return StepFailed(L"CryptExportKey(SM2)", error);
        }
        // The PUBLICKEYBLOB must be exactly a BLOBHEADER followed by an uncompressed point that
        // starts with 0x04.
        if (cbBlob != sizeof(blob) || blob[sizeof(BLOBHEADER)] != 0x04) {
            *error = L"key " + serial + L": the provider's SM2 public key is not a 65-byte point";
            return NTE_BAD_PUBLIC_KEY;
        }
        // Only the point is kept; MakeRequest puts it after the fixed key-info prefix and
        // CertificateIsForKey compares it with the certificate's key bits.
        m_sm2Point.assign(blob + sizeof(BLOBHEADER), blob + cbBlob);
        return S_OK;
    }
    if (!CryptGenKey(m_prov, kKeySpec, kKeyBits << 16, &m_key)) {
        return StepFailed(L"CryptGenKey(RSA 2048)", error);
    }
    DWORD cb = 0;
    // A size query, then the export into a LocalAlloc buffer owned by m_spki.
    if (!CryptExportPublicKeyInfoEx(m_prov, kKeySpec, X509_ASN_ENCODING, const_cast<LPSTR>(szOID_RSA_RSA), 0, NULL,
                                    NULL, &cb)) {
        return StepFailed(L"CryptExportPublicKeyInfo", error);
    }
    m_spki = static_cast<PCERT_PUBLIC_KEY_INFO>(LocalAlloc(LPTR, cb));
    if (m_spki == nullptr ||
        !CryptExportPublicKeyInfoEx(m_prov, kKeySpec, X509_ASN_ENCODING, const_cast<LPSTR>(szOID_RSA_RSA), 0, NULL,
                                    m_spki, &cb)) {
        return StepFailed(L"CryptExportPublicKeyInfo", error);
    }
    return S_OK;
}

// A PKCS#10 request signed inside the key. The CertificationRequestInfo is
// put together here (Wine's crypt32 has no encoder for
// X509_CERT_REQUEST_TO_BE_SIGNED); its parts, the signature and the signed
// envelope come from CryptoAPI.
HRESULT Provisioning::MakeRequest(const std::wstring& commonName, std::vector<BYTE>* request, std::wstring* error)
{
    // Builds SEQUENCE { version, subject, key info, attributes } from DER pieces; SM2 requests are
    // signed in SignSm2Request, RSA ones with SHA-256 by CryptSignCertificate and wrapped by the
    // X509_CERT encoder.
    std::vector<BYTE> subject;
    HRESULT hr = EncodeSubject(commonName, &subject, error);
    if (FAILED(hr)) {
        return hr;
    }
    std::vector<BYTE> key;
    if (!m_sm2Point.empty()) {
        key.assign(std::begin(kSm2KeyInfoPrefix), std::end(kSm2KeyInfoPrefix));
        key.insert(key.end(), m_sm2Point.begin(), m_sm2Point.end());
    } else {
        DWORD cbKey = 0;
        if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, m_spki, 0, NULL, NULL, &cbKey)) {
            return StepFailed(L"CryptEncodeObjectEx(public key)", error);
        }
        key.resize(cbKey);
        if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, m_spki, 0, NULL, key.data(), &cbKey)) {
            return StepFailed(L"CryptEncodeObjectEx(public key)", error);
        }
        key.resize(cbKey);
    }
    std::vector<BYTE> body = {0x02, 0x01, 0x00};  // version 1
    body.insert(body.end(), subject.begin(), subject.end());
    body.insert(body.end(), key.begin(), key.end());
    // 0xA0 0x00 is the context tag [0] with length 0, an empty attribute set.
    body.insert(body.end(), {0xA0, 0x00});  // no attributes
    std::vector<BYTE> info = DerElement(DER_TAG_SEQUENCE, body);
    if (!m_sm2Point.empty()) {
        return SignSm2Request(info, request, error);
    }

    CRYPT_ALGORITHM_IDENTIFIER algorithm = {};
    algorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_SHA256RSA);
    DWORD cbSignature = 0;
    if (!CryptSignCertificate(m_prov, kKeySpec, X509_ASN_ENCODING, info.data(), static_cast<DWORD>(info.size()),
                              &algorithm, NULL, NULL, &cbSignature)) {
        return StepFailed(L"CryptSignCertificate(request)", error);
    }
    std::vector<BYTE> signature(cbSignature);
    if (!CryptSignCertificate(m_prov, kKeySpec, X509_ASN_ENCODING, info.data(), static_cast<DWORD>(info.size()),
                              &algorithm, NULL, signature.data(), &cbSignature)) {
        return StepFailed(L"CryptSignCertificate(request)", error);
    }
    CERT_SIGNED_CONTENT_INFO signedInfo = {};
    signedInfo.ToBeSigned.cbData = static_cast<DWORD>(info.size());
    signedInfo.ToBeSigned.pbData = info.data();
    signedInfo.SignatureAlgorithm = algorithm;
    signedInfo.Signature.cbData = cbSignature;
    signedInfo.Signature.pbData = signature.data();
    DWORD cb = 0;
    // X509_CERT encodes the generic signed envelope SEQUENCE { info, algorithm, signature }, the
    // same shape a signed PKCS#10 request has.
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_CERT, &signedInfo, 0, NULL, NULL, &cb)) {
        return StepFailed(L"CryptEncodeObjectEx(request)", error);
    }
    request->resize(cb);
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_CERT, &signedInfo, 0, NULL, request->data(), &cb)) {
        return StepFailed(L"CryptEncodeObjectEx(request)", error);
    }
    request->resize(cb);
    return S_OK;
}

// SM2 with SM3 over the request information (the hash begins with Z of the
// default ID), the signature as SEQUENCE { r, s }; the envelope is put
// together here, as CryptoAPI's encoder would reverse the signature bytes.
HRESULT Provisioning::SignSm2Request(const std::vector<BYTE>& info, std::vector<BYTE>* request, std::wstring* error)
{
    HCRYPTHASH hHash = 0;
    if (!CryptCreateHash(m_prov, CALG_SM3, m_key, 0, &hHash)) {
        return StepFailed(L"CryptCreateHash(SM3)", error);
    }
    BYTE raw[SM2_SIGNATURE_SIZE] = {};
    DWORD cbRaw = sizeof(raw);
    const BOOL ok = CryptHashData(hHash, info.data(), static_cast<DWORD>(info.size()), 0) &&
                    CryptSignHashW(hHash, AT_SIGNATURE, NULL, 0, raw, &cbRaw);
    const HRESULT hr = ok ? S_OK : StepFailed(L"CryptSignHash(SM2)", error);
    // The hash is destroyed on either outcome, after StepFailed has already read the last error.
    CryptDestroyHash(hHash);
    if (FAILED(hr)) {
        return hr;
    }
    std::vector<BYTE> integers;
    // raw holds r in its first 32 bytes and s in the next 32; each becomes a minimal DER INTEGER.
    AppendInteger(integers, raw);
    AppendInteger(integers, raw + 32);
    // The BIT STRING content starts with 0x00, the count of unused bits, followed by SEQUENCE { r,
    // s }.
    std::vector<BYTE> bits(1, 0x00);
    const std::vector<BYTE> value = DerElement(DER_TAG_SEQUENCE, integers);
    bits.insert(bits.end(), value.begin(), value.end());
    std::vector<BYTE> algorithm;
    AppendDerObjectIdentifier(algorithm, kSm2WithSm3Oid);
    // The request becomes SEQUENCE { info, SEQUENCE { OID }, BIT STRING }; the algorithm
    // identifier carries no parameters.
    std::vector<BYTE> body = info;
    const std::vector<BYTE> algorithmId = DerElement(DER_TAG_SEQUENCE, algorithm);
    body.insert(body.end(), algorithmId.begin(), algorithmId.end());
    AppendDerElement(body, 0x03, bits.data(), bits.size());  // BIT STRING
    *request = DerElement(DER_TAG_SEQUENCE, body);
    return S_OK;
}

bool Provisioning::CertificateIsForKey(PCCERT_CONTEXT pCertificate) const
{
    const CERT_PUBLIC_KEY_INFO& key = pCertificate->pCertInfo->SubjectPublicKeyInfo;
    // RSA compares the whole public key info; SM2 compares only the certificate's key bits with
    // the stored point.
    if (m_sm2Point.empty()) {
        return CertComparePublicKeyInfo(X509_ASN_ENCODING, const_cast<CERT_PUBLIC_KEY_INFO*>(&key), m_spki) != FALSE;
    }
    return key.PublicKey.cbData == m_sm2Point.size() &&
           memcmp(key.PublicKey.pbData, m_sm2Point.data(), m_sm2Point.size()) == 0;
}

// Into the current user's "MY" store, with the key-provider information that
// leads CryptAcquireCertificatePrivateKey to the key.
HRESULT Provisioning::StoreCertificate(PCCERT_CONTEXT pCertificate, std::wstring* error)
{
    HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (hStore == NULL) {
        return StepFailed(L"CertOpenStore(MY)", error);
    }
    PCCERT_CONTEXT pAdded = NULL;
    HRESULT hr = S_OK;
    // REPLACE_EXISTING replaces an equal certificate already in the store; pAdded is the store's
    // copy, and it receives the property.
    if (!CertAddCertificateContextToStore(hStore, pCertificate, CERT_STORE_ADD_REPLACE_EXISTING, &pAdded)) {
        hr = StepFailed(L"CertAddCertificateContextToStore(MY)", error);
    } else {
        CRYPT_KEY_PROV_INFO provInfo = {};
        // The container name is stored bare, without the serial prefix; provider type and key spec
        // match those used to create it.
        provInfo.pwszContainerName = const_cast<LPWSTR>(m_container.c_str());
        provInfo.pwszProvName = const_cast<LPWSTR>(kDefaultCSPName);
        provInfo.dwProvType = PROV_RSA_FULL;
        provInfo.dwKeySpec = kKeySpec;
        if (!CertSetCertificateContextProperty(pAdded, CERT_KEY_PROV_INFO_PROP_ID, 0, &provInfo)) {
            hr = StepFailed(L"CertSetCertificateContextProperty(key provider)", error);
            // CertDeleteCertificateFromStore frees the context it is given, so it gets a duplicate
            // and pAdded stays valid for the free below.
            CertDeleteCertificateFromStore(CertDuplicateCertificateContext(pAdded));
        }
        CertFreeCertificateContext(pAdded);
    }
    // A close error counts only when nothing failed before, so the first error message is kept.
    if (!CertCloseStore(hStore, 0) && SUCCEEDED(hr)) {
        hr = StepFailed(L"CertCloseStore(MY)", error);
    }
    return hr;
}

HRESULT Provisioning::Run(const ProvisionOptions& options, ProvisionResult* result, std::wstring* error)
{
    // Each step runs only when the previous one succeeded; on any failure the destructor removes
    // the new container.
    HRESULT hr = MakeKeyPair(options.serial, options.sm2, error);
    std::vector<BYTE> request;
    if (SUCCEEDED(hr)) {
        hr = MakeRequest(options.commonName, &request, error);
    }
    std::vector<BYTE> der;
    if (SUCCEEDED(hr)) {
        hr = RequestCertificate(options.issueUrl, request, &der, error);
    }
    if (FAILED(hr)) {
        return hr;
    }
    PCCERT_CONTEXT pCertificate = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                               static_cast<DWORD>(der.size()));
    if (pCertificate == NULL) {
        hr = StepFailed(L"CertCreateCertificateContext", error);
        *error = options.issueUrl + L": the answer is no certificate: " + *error;
        return hr;
    }
    // The certificate goes onto the key before the store; if storing fails, m_done stays false and
    // the container is deleted with it.
    if (!CertificateIsForKey(pCertificate)) {
        *error = options.issueUrl + L": the certificate is not for this key";
        hr = NTE_BAD_PUBLIC_KEY;
    } else if (!CryptSetKeyParam(m_key, KP_CERTIFICATE, der.data(), 0)) {
        hr = StepFailed(L"CryptSetKeyParam(KP_CERTIFICATE)", error);
    } else {
        hr = StoreCertificate(pCertificate, error);
    }
    if (SUCCEEDED(hr)) {
        const CERT_INFO* info = pCertificate->pCertInfo;
        result->container = m_container;
        result->subject = NameText(info->Subject);
        result->issuer = NameText(info->Issuer);
        // CryptoAPI keeps the serial number least significant byte first; reversing prints it in
        // the usual order.
        result->serialNumber = Hex(info->SerialNumber.pbData, info->SerialNumber.cbData, true);
        BYTE hash[20] = {};
        DWORD cbHash = sizeof(hash);
        CertGetCertificateContextProperty(pCertificate, CERT_SHA1_HASH_PROP_ID, hash, &cbHash);
        result->thumbprint = Hex(hash, cbHash, false);
        m_done = true;
    }
    CertFreeCertificateContext(pCertificate);
    return hr;
}

}  // namespace

HRESULT ProvisionKey(const ProvisionOptions& options, ProvisionResult* result, std::wstring* error)
{
    // ProvisionKey checks its own input rather than relying on the command line's checks.
    if (!IsValidSerial(options.serial)) {
        *error = L"\"" + options.serial + L"\" is no key serial (1 to 32 of A-Z a-z 0-9 - _)";
        return E_INVALIDARG;
    }
    ProvisionOptions effective = options;
    if (effective.commonName.empty()) {
        // Example: serial ab12 with no --cn gives Soft Key ab12, 13 characters.
        effective.commonName = L"Soft Key " + options.serial;
    }
    // The checks also cover the default name; a 32-character serial gives 41 units, within the
    // limit.
    if (effective.commonName.size() > kMaxCommonName) {
        *error = L"the common name is longer than 64 characters";
        return E_INVALIDARG;
    }
    for (wchar_t c : effective.commonName) {
        // Rejects C0 controls and DEL; characters above 0x7F pass.
        if (c < 0x20 || c == 0x7F) {
            *error = L"the common name holds control characters";
            return E_INVALIDARG;
        }
    }
    KeyRecord key;
    const Status status = ReadKey(options.serial, &key);
    if (!status) {
        *error = status.hr == kKeyNotFound ? L"key " + options.serial + L" does not exist" : status.message;
        return status.hr;
    }
    if (!key.inserted) {
        *error = L"key " + options.serial + L" is not inserted";
        return static_cast<HRESULT>(0x80100069L);  // SCARD_W_REMOVED_CARD
    }
    // The stored serial replaces the typed one, since letter case does not tell keys apart, so the
    // container path uses the stored spelling.
    effective.serial = key.serial;
    // Its destructor cleans up after Run whatever the outcome.
    Provisioning run;
    return run.Run(effective, result, error);
}

}  // namespace softkey
