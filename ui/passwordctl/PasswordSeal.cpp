/*
 * Turns a PEM certificate and a typed password into Base64 text. LoadCertificateFromPem yields the
 * certificate context that SealPasswordValue takes, so the certificate is loaded first.
 * SealPasswordValue checks the time stamp and the password and imports the certificate's public
 * key into a verify-only CryptoAPI context. It builds the plain text in a WipedBytes buffer sized
 * to the key's modulus and encrypts it in place. It then reverses the bytes and encodes them with
 * EncodeBase64.
 */
#include "ui/passwordctl/PasswordSeal.h"

#include "platform/Step.h"

#include <algorithm>
#include <vector>

namespace {

// Wipes a byte buffer when it goes out of scope.
class WipedBytes {
public:
    explicit WipedBytes(size_t cb) : m_bytes(cb) {}
    // SecureZeroMemory is used because a plain memset before destruction may be removed by the
    // optimiser; copying is deleted, so no unwiped duplicate of the plain text can be made.
    ~WipedBytes() { SecureZeroMemory(m_bytes.data(), m_bytes.size()); }
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    BYTE* data() { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }

private:
    std::vector<BYTE> m_bytes;
};

// Standard Base64 with '=' padding, no line breaks.
std::wstring EncodeBase64(const std::vector<BYTE>& data)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::wstring out;
    // Four characters for each started group of three bytes: a 256-byte cipher text gives 86
    // groups, 344 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    for (size_t i = 0; i < data.size(); i += 3) {
        const DWORD n = (DWORD)data[i] << 16 | (i + 1 < data.size() ? (DWORD)data[i + 1] << 8 : 0) |
                        (i + 2 < data.size() ? (DWORD)data[i + 2] : 0);
        out += (wchar_t)kAlphabet[(n >> 18) & 63];
        out += (wchar_t)kAlphabet[(n >> 12) & 63];
        // For a last group of two bytes, 0x4D 0x61, n is 0x4D6100 and the output is "TWE=".
        out += i + 1 < data.size() ? (wchar_t)kAlphabet[(n >> 6) & 63] : L'=';
        out += i + 2 < data.size() ? (wchar_t)kAlphabet[n & 63] : L'=';
    }
    return out;
}

} // namespace

bool IsValidPassTime(const std::wstring& passTime)
{
    if (passTime.empty() || passTime.size() > PASSWORD_PASSTIME_MAX_CHARS) {
        return false;
    }
    // Digits only means the text can never contain the '|' separator.
    return std::all_of(passTime.begin(), passTime.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

HRESULT LoadCertificateFromPem(const char* lpPem, size_t cchPem, UniqueCertContext* pCert)
{
    TraceHelper trace("LoadCertificateFromPem");
    STEP_IF("Check parameter", lpPem == NULL || pCert == NULL || cchPem == 0 || cchPem > 64 * 1024, E_INVALIDARG);
    DWORD cbDer = 0;
    // The first call only reports the DER size in cbDer.
    STEP_BOOL("CryptStringToBinaryA(size)",
              CryptStringToBinaryA(lpPem, (DWORD)cchPem, CRYPT_STRING_BASE64HEADER, NULL, &cbDer, NULL, NULL));
    std::vector<BYTE> der(cbDer);
    STEP_BOOL("CryptStringToBinaryA",
              CryptStringToBinaryA(lpPem, (DWORD)cchPem, CRYPT_STRING_BASE64HEADER, der.data(), &cbDer, NULL, NULL));
    UniqueCertContext cert(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), cbDer));
    STEP_BOOL("CertCreateCertificateContext", cert.valid());
    *pCert = std::move(cert);
    return S_OK;
}

HRESULT SealPasswordValue(PCCERT_CONTEXT pCert, const std::wstring& passTime, const wchar_t* pwPassword,
                          size_t cchPassword, std::wstring* pValue)
{
    TraceHelper trace("SealPasswordValue");
    STEP_IF("Check parameter", pCert == NULL || pValue == NULL || (pwPassword == NULL && cchPassword != 0),
            E_INVALIDARG);
    STEP_IF("Check time stamp", !IsValidPassTime(passTime), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    STEP_IF("Check password", cchPassword == 0 || cchPassword > 256, HRESULT_FROM_WIN32(ERROR_INVALID_DATA));

    UniqueCryptProv prov;
    STEP_BOOL("CryptAcquireContext",
              CryptAcquireContextW(prov.put(), NULL, NULL, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_SILENT));
    UniqueCryptKey key;
    STEP_BOOL("CryptImportPublicKeyInfo",
              CryptImportPublicKeyInfo(prov.get(), X509_ASN_ENCODING, &pCert->pCertInfo->SubjectPublicKeyInfo,
                                       key.put()));
    DWORD dwAlg = 0, cbAlg = sizeof(dwAlg);
    STEP_BOOL("CryptGetKeyParam(KP_ALGID)", CryptGetKeyParam(key.get(), KP_ALGID, (BYTE*)&dwAlg, &cbAlg, 0));
    STEP_IF("Check key algorithm", dwAlg != CALG_RSA_KEYX, NTE_BAD_ALGID);
    DWORD dwBits = 0, cbBits = sizeof(dwBits);
    STEP_BOOL("CryptGetKeyParam(KP_KEYLEN)", CryptGetKeyParam(key.get(), KP_KEYLEN, (BYTE*)&dwBits, &cbBits, 0));
    const size_t cbModulus = dwBits / 8;
    // Limits the modulus to 128 to 1,024 bytes (1,024 to 8,192 bits), which also bounds the buffer
    // below.
    STEP_IF("Check key length", cbModulus < 128 || cbModulus > 1024, NTE_BAD_LEN);

    // "PASSTIME|" in ASCII, then the password in UTF-8, in one wiped buffer
    // as large as the ciphertext.
    WipedBytes buffer(cbModulus);
    size_t cbPlain = 0;
    for (wchar_t c : passTime) {
        // Each character is an ASCII digit here, so the narrowing cast keeps its value.
        buffer.data()[cbPlain++] = (BYTE)c;
    }
    buffer.data()[cbPlain++] = '|';
    const int cbRoom = (int)(buffer.size() - cbPlain);
    // The password is converted straight into the buffer. If its UTF-8 form does not fit in
    // cbRoom, the call fails and returns 0, which is reported as a translation error.
    const int cbPassword = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, pwPassword, (int)cchPassword,
                                               (LPSTR)buffer.data() + cbPlain, cbRoom, NULL, NULL);
    STEP_IF("WideCharToMultiByte", cbPassword <= 0, HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION));
    cbPlain += cbPassword;
    // PKCS#1 v1.5 padding takes at least 11 bytes.
    STEP_IF("Check plain text length", cbPlain + 11 > cbModulus, NTE_BAD_LEN);

    DWORD cbData = (DWORD)cbPlain;
    STEP_BOOL("CryptEncrypt", CryptEncrypt(key.get(), 0, TRUE, 0, buffer.data(), &cbData, (DWORD)buffer.size()));
    STEP_IF("Check cipher text length", cbData != cbModulus, NTE_BAD_LEN);
    // CryptEncrypt writes the cipher text little-endian.
    std::vector<BYTE> cipher(buffer.data(), buffer.data() + cbData);
    std::reverse(cipher.begin(), cipher.end());

    *pValue = EncodeBase64(cipher);
    return S_OK;
}
