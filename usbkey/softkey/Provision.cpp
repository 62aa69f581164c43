#include "usbkey/softkey/Provision.h"

#include "usbkey/softkey/IssueRequest.h"
#include "usbkey/store/KeyStore.h"
#include "platform/Der.h"

#include <objbase.h>
#include <wincrypt.h>


namespace softkey {
namespace {

constexpr DWORD kKeySpec = AT_SIGNATURE;
constexpr DWORD kKeyBits = 2048;
constexpr size_t kMaxCommonName = 64;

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

HRESULT StepFailed(const wchar_t* step, std::wstring* error)
{
    const DWORD code = GetLastError();
    *error = std::wstring(step) + L" failed (" + ErrorCode(code) + L")";
    return code != 0 ? HRESULT_FROM_WIN32(code) : E_FAIL;
}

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
    CERT_RDN_ATTR attribute = {};
    attribute.pszObjId = const_cast<LPSTR>(szOID_COMMON_NAME);
    attribute.dwValueType = CERT_RDN_UTF8_STRING;
    attribute.Value.pbData = reinterpret_cast<BYTE*>(const_cast<wchar_t*>(commonName.c_str()));
    attribute.Value.cbData = static_cast<DWORD>(commonName.size() * sizeof(wchar_t));
    CERT_RDN rdn = {1, &attribute};
    CERT_NAME_INFO name = {1, &rdn};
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
    HRESULT MakeKeyPair(const std::wstring& serial, std::wstring* error);
    HRESULT MakeRequest(const std::wstring& commonName, std::vector<BYTE>* request, std::wstring* error);
    HRESULT StoreCertificate(PCCERT_CONTEXT pCertificate, std::wstring* error);

    HCRYPTPROV m_prov = 0;
    HCRYPTKEY m_key = 0;
    std::wstring m_container;
    std::wstring m_qualified;
    PCERT_PUBLIC_KEY_INFO m_spki = nullptr;
    bool m_done = false;
};

HRESULT Provisioning::MakeKeyPair(const std::wstring& serial, std::wstring* error)
{
    m_container = NewContainerName();
    m_qualified = L"\\\\.\\" + serial + L"\\" + m_container;
    if (!CryptAcquireContextW(&m_prov, m_qualified.c_str(), kDefaultCSPName, PROV_RSA_FULL,
                              CRYPT_NEWKEYSET | CRYPT_SILENT)) {
        const HRESULT hr = StepFailed(L"CryptAcquireContext(new container)", error);
        m_prov = 0;
        m_container.clear();  // nothing was made
        *error = L"key " + serial + L": " + *error + L"; is the provider registered (softkey register)?";
        return hr;
    }
    if (!CryptGenKey(m_prov, kKeySpec, kKeyBits << 16, &m_key)) {
        return StepFailed(L"CryptGenKey(RSA 2048)", error);
    }
    DWORD cb = 0;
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
    std::vector<BYTE> subject;
    HRESULT hr = EncodeSubject(commonName, &subject, error);
    if (FAILED(hr)) {
        return hr;
    }
    DWORD cbKey = 0;
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, m_spki, 0, NULL, NULL, &cbKey)) {
        return StepFailed(L"CryptEncodeObjectEx(public key)", error);
    }
    std::vector<BYTE> key(cbKey);
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, m_spki, 0, NULL, key.data(), &cbKey)) {
        return StepFailed(L"CryptEncodeObjectEx(public key)", error);
    }
    key.resize(cbKey);
    std::vector<BYTE> body = {0x02, 0x01, 0x00};  // version 1
    body.insert(body.end(), subject.begin(), subject.end());
    body.insert(body.end(), key.begin(), key.end());
    body.insert(body.end(), {0xA0, 0x00});  // no attributes
    std::vector<BYTE> info = DerElement(DER_TAG_SEQUENCE, body);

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
    if (!CertAddCertificateContextToStore(hStore, pCertificate, CERT_STORE_ADD_REPLACE_EXISTING, &pAdded)) {
        hr = StepFailed(L"CertAddCertificateContextToStore(MY)", error);
    } else {
        CRYPT_KEY_PROV_INFO provInfo = {};
        provInfo.pwszContainerName = const_cast<LPWSTR>(m_container.c_str());
        provInfo.pwszProvName = const_cast<LPWSTR>(kDefaultCSPName);
        provInfo.dwProvType = PROV_RSA_FULL;
        provInfo.dwKeySpec = kKeySpec;
        if (!CertSetCertificateContextProperty(pAdded, CERT_KEY_PROV_INFO_PROP_ID, 0, &provInfo)) {
            hr = StepFailed(L"CertSetCertificateContextProperty(key provider)", error);
            CertDeleteCertificateFromStore(CertDuplicateCertificateContext(pAdded));
        }
        CertFreeCertificateContext(pAdded);
    }
    if (!CertCloseStore(hStore, 0) && SUCCEEDED(hr)) {
        hr = StepFailed(L"CertCloseStore(MY)", error);
    }
    return hr;
}

HRESULT Provisioning::Run(const ProvisionOptions& options, ProvisionResult* result, std::wstring* error)
{
    HRESULT hr = MakeKeyPair(options.serial, error);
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
    if (!CertComparePublicKeyInfo(X509_ASN_ENCODING, &pCertificate->pCertInfo->SubjectPublicKeyInfo, m_spki)) {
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
    if (!IsValidSerial(options.serial)) {
        *error = L"\"" + options.serial + L"\" is no key serial (1 to 32 of A-Z a-z 0-9 - _)";
        return E_INVALIDARG;
    }
    ProvisionOptions effective = options;
    if (effective.commonName.empty()) {
        effective.commonName = L"Soft Key " + options.serial;
    }
    if (effective.commonName.size() > kMaxCommonName) {
        *error = L"the common name is longer than 64 characters";
        return E_INVALIDARG;
    }
    for (wchar_t c : effective.commonName) {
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
    effective.serial = key.serial;
    Provisioning run;
    return run.Run(effective, result, error);
}

}  // namespace softkey
