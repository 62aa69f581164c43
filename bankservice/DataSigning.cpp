/*
 * Signs data with a certificate's private key and wraps the result in a Base64 PKCS#7 SignedData.
 * SignBinaryData checks the hash against kAlgorithms, CalculateHashandSign hashes and signs
 * through CryptoAPI, and EncapsulatePKCS7 assembles the message from hand-built DER and
 * CryptEncodeObject output. Signatures leave CryptoAPI in its own byte order: an RSA signature is
 * reversed, and a raw SM2 r||s is reshaped by SM2EncodeRawSignature. Output buffers come from
 * AllocateBuffer for the caller to free with FreeBuffer. The SignRandomData overloads sign the
 * fixed test text from the UI string resources, with a given certificate or the first one found
 * for a subject CN.
 */
#include "bankservice/DataSigning.h"

#include "core/Misc.h"
#include "platform/Der.h"
#include "platform/Memory.h"
#include "platform/Owners.h"
#include "platform/Step.h"
#include "platform/StringIds.h"
#include "platform/UIStrings.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

struct AlgorithmRow {
    ALG_ID algHash;
    LPCSTR lpDigestOid;
    LPCSTR lpSignatureOid;
};

// Searched by GetAlgorithmIdentifiers. A hash not listed, CALG_SM3 included, is refused with
// NTE_BAD_ALGID before any key is opened.
const AlgorithmRow kAlgorithms[] = {
    {CALG_MD5, "1.2.840.113549.2.5", "1.2.840.113549.1.1.4"},
    {CALG_SHA1, "1.3.14.3.2.26", "1.2.840.113549.1.1.1"},
    {CALG_SHA_256, "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11"},
    {CALG_SHA_384, "2.16.840.1.101.3.4.2.2", "1.2.840.113549.1.1.12"},
    {CALG_SHA_512, "2.16.840.1.101.3.4.2.3", "1.2.840.113549.1.1.13"},
};

constexpr char kEcPublicKeyOid[] = "1.2.840.10045.2.1";
constexpr char kSm2CurveOid[] = "1.2.156.10197.1.301";
// The SM2 signature itself (the digest comes from the digest algorithm).
constexpr char kSm2SignatureOid[] = "1.2.156.10197.1.301.1";
constexpr char kDataOid[] = "1.2.840.113549.1.7.1";
constexpr char kSignedDataOid[] = "1.2.840.113549.1.7.2";
// Piece size for the chunked hashing path: 10000 bytes go in as 4096, 4096 and 1808.
constexpr DWORD kHashPiece = 4096;
// Fixed code page and language for GetSignTestText, so the signed bytes do not depend on the
// system's settings.
constexpr UINT kTestTextCodePage = 936;
constexpr LANGID kTestTextLanguage = 2052;
// DER NULL used as algorithm parameters; it is non-const because CRYPT blob fields take BYTE*.
BYTE kDerNull[] = {0x05, 0x00};

// CryptEncodeObject into a vector (two calls: size, bytes).
bool EncodeObject(LPCSTR lpStructType, const void* pvStruct, std::vector<BYTE>& encoded)
{
    DWORD cb = 0;
    // Standard two-call pattern with both encodings: the first call sizes, the second fills, and
    // the resize keeps what was written.
    if (!CryptEncodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, lpStructType, pvStruct, NULL, &cb)) {
        return false;
    }
    encoded.resize(cb);
    if (!CryptEncodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, lpStructType, pvStruct, encoded.data(), &cb)) {
        return false;
    }
    encoded.resize(cb);
    return true;
}

// SEQUENCE { OID, parameters }. Built here: not every CryptoAPI has an
// encoder for a lone algorithm identifier.
bool EncodeAlgorithmIdentifier(const CRYPT_ALGORITHM_IDENTIFIER& algorithm, std::vector<BYTE>& encoded)
{
    std::vector<BYTE> body;
    if (!AppendDerObjectIdentifier(body, algorithm.pszObjId)) {
        return false;
    }
    // Parameters are appended as raw bytes and so must already be DER, like kDerNull; a
    // zero-length blob gives SEQUENCE { OID } alone.
    body.insert(body.end(), algorithm.Parameters.pbData, algorithm.Parameters.pbData + algorithm.Parameters.cbData);
    encoded = DerElement(DER_TAG_SEQUENCE, body);
    return true;
}

void Append(std::vector<BYTE>& out, const std::vector<BYTE>& part)
{
    out.insert(out.end(), part.begin(), part.end());
}

// A copy into a buffer the caller frees.
HRESULT HandOut(const void* pvData, size_t cbData, size_t cbExtra, BYTE** ppbOut)
{
    // Allocates cbData + cbExtra and copies cbData, leaving the extra bytes unwritten; *ppbOut is
    // untouched when allocation fails.
    BYTE* pb = static_cast<BYTE*>(AllocateBuffer(cbData + cbExtra));
    if (pb == NULL) {
        return E_OUTOFMEMORY;
    }
    if (cbData != 0) {
        memcpy(pb, pvData, cbData);
    }
    *ppbOut = pb;
    return S_OK;
}

// One half of the raw SM2 signature as an INTEGER: a zero byte in front when
// the top bit is set, so that the value stays positive.
void AppendSM2Integer(std::vector<BYTE>& out, const BYTE* pbHalf)
{
    std::vector<BYTE> value;
    // An r starting 0x9A becomes INTEGER 00 9A ...; one starting 0x1F is copied unchanged, leading
    // zero bytes included.
    if ((pbHalf[0] & 0x80) != 0) {
        value.push_back(0x00);
    }
    // Each half is SM2_RAW_SIGNATURE_SIZE / 2 bytes; the caller passes r as the first half and s
    // as the second.
    value.insert(value.end(), pbHalf, pbHalf + SM2_RAW_SIGNATURE_SIZE / 2);
    AppendDerElement(out, DER_TAG_INTEGER, value.data(), value.size());
}

}  // namespace

HRESULT GetAlgorithmIdentifiers(ALG_ID algHash, LPCSTR* lppDigestOid, LPCSTR* lppSignatureOid)
{
    TraceHelper trace("GetAlgorithmIdentifiers");
    STEP_IF("Check parameter", lppDigestOid == NULL || lppSignatureOid == NULL, E_INVALIDARG);
    // Linear search on the hash ALG_ID; the OIDs returned point into the static table and need no
    // freeing.
    const AlgorithmRow* pRow = std::find_if(std::begin(kAlgorithms), std::end(kAlgorithms),
                                            [algHash](const AlgorithmRow& row) { return row.algHash == algHash; });
    STEP_IF("Check hash algorithm", pRow == std::end(kAlgorithms), NTE_BAD_ALGID);
    *lppDigestOid = pRow->lpDigestOid;
    *lppSignatureOid = pRow->lpSignatureOid;
    return S_OK;
}

HRESULT CalculateHash(HCRYPTPROV hProv, ALG_ID algHash, const BYTE* pbData, DWORD cbData, BYTE** ppbHash,
                      DWORD* pcbHash)
{
    TraceHelper trace("CalculateHash");
    // Outputs are zeroed before any work, so a failure leaves them NULL and 0.
    STEP_IF("Check parameter", ppbHash == NULL || pcbHash == NULL || (pbData == NULL && cbData != 0), E_INVALIDARG);
    *ppbHash = NULL;
    *pcbHash = 0;
    UniqueCryptProv ownProv;
    // With hProv 0, a temporary verify context of type PROV_RSA_AES is acquired and released by
    // ownProv on return. Otherwise the caller's provider must support algHash.
    if (hProv == 0) {
        STEP_BOOL("CryptAcquireContext",
                  CryptAcquireContextW(ownProv.put(), NULL, NULL, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
        hProv = ownProv.get();
    }
    UniqueCryptHash hash;
    STEP_BOOL("CryptCreateHash", CryptCreateHash(hProv, algHash, 0, 0, hash.put()));
    STEP_BOOL("CryptHashData", CryptHashData(hash.get(), pbData, cbData, 0));
    DWORD cbHash = 0;
    DWORD cbSize = sizeof(cbHash);
    // The size is asked first so the buffer fits the hash exactly: 20 bytes for SHA-1, 32 for
    // SHA-256.
    STEP_BOOL("CryptGetHashParam-HP_HASHSIZE",
              CryptGetHashParam(hash.get(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&cbHash), &cbSize, 0));
    UniqueBuffer<BYTE> buffer(static_cast<BYTE*>(AllocateBuffer(cbHash)));
    STEP_IF("New Memory", buffer == nullptr, E_OUTOFMEMORY);
    STEP_BOOL("CryptGetHashParam-HP_HASHVAL", CryptGetHashParam(hash.get(), HP_HASHVAL, buffer.get(), &cbHash, 0));
    *ppbHash = buffer.release();
    *pcbHash = cbHash;
    return S_OK;
}

HRESULT CalculateHashandSign(PCCERT_CONTEXT pCertificate, ALG_ID algHash, const BYTE* pbData, DWORD cbData,
                             BYTE** ppbSignature, DWORD* pcbSignature, BOOL bSinglePass)
{
    TraceHelper trace("CalculateHashandSign");
    STEP_IF("Check parameter",
            pCertificate == NULL || ppbSignature == NULL || pcbSignature == NULL || (pbData == NULL && cbData != 0),
            E_INVALIDARG);
    *ppbSignature = NULL;
    *pcbSignature = 0;
    LPCSTR lpDigestOid = NULL;
    LPCSTR lpSignatureOid = NULL;
    // Validates algHash before the private key is acquired; the OIDs themselves are not used here.
    STEP_HR("GetAlgorithmIdentifiers", GetAlgorithmIdentifiers(algHash, &lpDigestOid, &lpSignatureOid));

    HCRYPTPROV hProv = 0;
    DWORD dwKeySpec = 0;
    BOOL bCallerFree = FALSE;
    // dwKeySpec reports which key of the certificate's container signs, and CryptSignHash uses it
    // below.
    STEP_BOOL("CryptAcquireCertificatePrivateKey",
              CryptAcquireCertificatePrivateKey(pCertificate, 0, NULL, &hProv, &dwKeySpec, &bCallerFree));
    // A handle cached with the certificate is not ours to release.
    UniqueCryptProv prov(bCallerFree ? hProv : 0);
    UniqueCryptHash hash;
    STEP_BOOL("CryptCreateHash", CryptCreateHash(hProv, algHash, 0, 0, hash.put()));
    // Both paths feed the same bytes and give the same hash. Single pass hands everything over in
    // one call, the other path at most kHashPiece bytes per call. With cbData 0 the loop makes no
    // call, and the hash covers no data.
    if (bSinglePass) {
        STEP_BOOL("CryptHashData-CSP Once Hash", CryptHashData(hash.get(), pbData, cbData, 0));
    } else {
        for (DWORD dwDone = 0; dwDone < cbData;) {
            const DWORD cbPiece = std::min(kHashPiece, cbData - dwDone);
            STEP_BOOL("CryptHashData", CryptHashData(hash.get(), pbData + dwDone, cbPiece, 0));
            dwDone += cbPiece;
        }
    }
    DWORD cbSignature = 0;
    // The signature stays in CryptoAPI byte order; EncapsulatePKCS7 converts it for the message.
    STEP_BOOL("CryptSignHash", CryptSignHashW(hash.get(), dwKeySpec, NULL, 0, NULL, &cbSignature));
    UniqueBuffer<BYTE> signature(static_cast<BYTE*>(AllocateBuffer(cbSignature)));
    STEP_IF("New Memory", signature == nullptr, E_OUTOFMEMORY);
    STEP_BOOL("CryptSignHash", CryptSignHashW(hash.get(), dwKeySpec, NULL, 0, signature.get(), &cbSignature));
    *ppbSignature = signature.release();
    *pcbSignature = cbSignature;
    return S_OK;
}

HRESULT EncapsulatePKCS7(PCCERT_CONTEXT pCertificate, LPCSTR lpDigestOid, LPCSTR lpSignatureOid,
                         const BYTE* pbSignature, DWORD cbSignature, const BYTE* pbContent, DWORD cbContent,
                         LPCWSTR lpwContentFile, const CRYPT_ATTRIBUTES* pAuthAttributes, LPSTR* lppPKCS7,
                         DWORD* pcchPKCS7)
{
    TraceHelper trace("EncapsulatePKCS7");
    STEP_IF("Check parameter",
            pCertificate == NULL || lpDigestOid == NULL || lpSignatureOid == NULL || pbSignature == NULL ||
                cbSignature == 0 || lppPKCS7 == NULL || (pbContent == NULL && cbContent != 0),
            E_INVALIDARG);
    *lppPKCS7 = NULL;
    if (pcchPKCS7 != NULL) {
        *pcchPKCS7 = 0;
    }

    // digestAlgorithms: SET { AlgorithmIdentifier }
    CRYPT_ALGORITHM_IDENTIFIER digestAlgorithm = {};
    // The same identifier, with NULL parameters, serves as digestAlgorithms and as the
    // SignerInfo's digest algorithm.
    digestAlgorithm.pszObjId = const_cast<LPSTR>(lpDigestOid);
    digestAlgorithm.Parameters.cbData = sizeof(kDerNull);
    digestAlgorithm.Parameters.pbData = kDerNull;
    std::vector<BYTE> encoded;
    STEP_IF("EncodeObject", !EncodeAlgorithmIdentifier(digestAlgorithm, encoded), E_INVALIDARG);
    const std::vector<BYTE> digestAlgorithms = DerElement(DER_TAG_SET, encoded);

    // contentInfo: data, with the content as an OCTET STRING unless detached
    UniqueBuffer<BYTE> fileContent;
    // A file name overrides pbContent; fileContent owns the read buffer until return, since
    // pbContent then points into it.
    if (lpwContentFile != NULL) {
        BYTE* pbFile = NULL;
        DWORD cbFile = 0;
        STEP_HR("ReadFileSimple", ReadFileSimple(lpwContentFile, &pbFile, &cbFile));
        fileContent.reset(pbFile);
        pbContent = pbFile;
        cbContent = cbFile;
    }
    CRYPT_CONTENT_INFO contentInfo = {};
    contentInfo.pszObjId = const_cast<LPSTR>(kDataOid);
    std::vector<BYTE> octets;
    // A NULL pbContent means detached, and the ContentInfo carries only the data OID. A non-NULL
    // pointer with cbContent 0 still gets an empty OCTET STRING.
    if (pbContent != NULL) {
        CRYPT_DATA_BLOB data = {cbContent, const_cast<BYTE*>(pbContent)};
        STEP_BOOL("EncodeObject", EncodeObject(X509_OCTET_STRING, &data, octets));
        contentInfo.Content.cbData = static_cast<DWORD>(octets.size());
        contentInfo.Content.pbData = octets.data();
    }
    std::vector<BYTE> content;
    STEP_BOOL("EncodeObject", EncodeObject(PKCS_CONTENT_INFO, &contentInfo, content));

    // certificates: [0] { Certificate }
    std::vector<BYTE> certificates;
    // [0] wrapping the certificate's DER, the implicitly tagged SET holding this one certificate.
    AppendDerElement(certificates, DER_TAG_CONTEXT_0, pCertificate->pbCertEncoded, pCertificate->cbCertEncoded);

    // signerInfos: SET { SignerInfo }, the signature most significant byte first
    if (pAuthAttributes != NULL) {
        for (DWORD i = 0; i < pAuthAttributes->cAttr; ++i) {
            std::vector<BYTE> attribute;
            STEP_BOOL("EncodeObject-PKCS_ATTRIBUTE", EncodeObject(PKCS_ATTRIBUTE, &pAuthAttributes->rgAttr[i], attribute));
        }
    }
    // An RSA signature comes from CryptoAPI least significant byte first. An
    // SM2 key gives r||s most significant byte first; the SignedData carries
    // it as SEQUENCE { r, s } under the SM2 signature algorithm.
    std::vector<BYTE> signature;
    CMSG_SIGNER_INFO signer = {};
    // The branch follows the certificate's key, not algHash, so an SM2 certificate signed via a
    // listed hash still takes the SM2 path.
    if (IsSM2PublicKeyAlgorithm(pCertificate->pCertInfo->SubjectPublicKeyInfo.Algorithm)) {
        // The raw SM2 signature must be exactly SM2_RAW_SIGNATURE_SIZE; SM2_ENCODE_SEQUENCE turns
        // it into SEQUENCE { r, s }.
        STEP_IF("Check SM2 raw signature size", cbSignature != SM2_RAW_SIGNATURE_SIZE,
                HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
        BYTE* pbEncoded = NULL;
        DWORD cbEncoded = 0;
        STEP_HR("SM2EncodeRawSignature",
                SM2EncodeRawSignature(pbSignature, cbSignature, SM2_ENCODE_SEQUENCE, &pbEncoded, &cbEncoded));
        UniqueBuffer<BYTE> encodedSignature(pbEncoded);
        signature.assign(pbEncoded, pbEncoded + cbEncoded);
        signer.HashEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(kSm2SignatureOid);
    } else {
        signature.assign(pbSignature, pbSignature + cbSignature);
        std::reverse(signature.begin(), signature.end());
        signer.HashEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(lpSignatureOid);
        signer.HashEncryptionAlgorithm.Parameters.cbData = sizeof(kDerNull);
        signer.HashEncryptionAlgorithm.Parameters.pbData = kDerNull;
    }
    // Version 1 identifies the signer by issuer and serial number, both taken from the
    // certificate.
    signer.dwVersion = 1;
    signer.Issuer = pCertificate->pCertInfo->Issuer;
    signer.SerialNumber = pCertificate->pCertInfo->SerialNumber;
    signer.HashAlgorithm = digestAlgorithm;
    signer.EncryptedHash.cbData = static_cast<DWORD>(signature.size());
    signer.EncryptedHash.pbData = signature.data();
    if (pAuthAttributes != NULL) {
        // The CRYPT_ATTRIBUTES struct is copied, but its attribute array still points into the
        // caller's memory.
        signer.AuthAttrs = *pAuthAttributes;
    }
    STEP_BOOL("EncodeObject", EncodeObject(PKCS7_SIGNER_INFO, &signer, encoded));
    const std::vector<BYTE> signerInfos = DerElement(DER_TAG_SET, encoded);

    // SignedData: SEQUENCE { version 1, digestAlgorithms, contentInfo, certificates, signerInfos }
    static const BYTE kVersion = 1;
    std::vector<BYTE> body;
    // The +3 is room for the version INTEGER, 02 01 01.
    body.reserve(digestAlgorithms.size() + content.size() + certificates.size() + signerInfos.size() + 3);
    AppendDerElement(body, DER_TAG_INTEGER, &kVersion, 1);
    Append(body, digestAlgorithms);
    Append(body, content);
    Append(body, certificates);
    Append(body, signerInfos);
    std::vector<BYTE> signedData = DerElement(DER_TAG_SEQUENCE, body);

    // ContentInfo: signedData [0] { SignedData }
    CRYPT_CONTENT_INFO outer = {};
    // The encoder wraps signedData in the [0] content field of the outer ContentInfo.
    outer.pszObjId = const_cast<LPSTR>(kSignedDataOid);
    outer.Content.cbData = static_cast<DWORD>(signedData.size());
    outer.Content.pbData = signedData.data();
    std::vector<BYTE> message;
    STEP_BOOL("EncodeObject", EncodeObject(PKCS_CONTENT_INFO, &outer, message));

    std::string base64;
    STEP_HR("Base64EncodeEx", Base64EncodeEx(message.data(), message.size(), base64));
    BYTE* pbText = NULL;
    // Leaves one spare byte after the Base64 text, while *pcchPKCS7 counts the text alone. The
    // caller releases *lppPKCS7 with FreeBuffer.
    STEP_HR("New Memory", HandOut(base64.data(), base64.size(), 1, &pbText));
    *lppPKCS7 = reinterpret_cast<LPSTR>(pbText);
    if (pcchPKCS7 != NULL) {
        *pcchPKCS7 = static_cast<DWORD>(base64.size());
    }
    return S_OK;
}

HRESULT SignBinaryData(LPSTR* lppPKCS7, PCCERT_CONTEXT pCertificate, const BYTE* pbData, DWORD cbData,
                       ALG_ID algHash, DWORD dwOptions, DWORD* pcchPKCS7)
{
    TraceHelper trace("SignBinaryData");
    STEP_IF("Check parameter", lppPKCS7 == NULL || pCertificate == NULL || (pbData == NULL && cbData != 0),
            E_INVALIDARG);
    *lppPKCS7 = NULL;
    LPCSTR lpDigestOid = NULL;
    LPCSTR lpSignatureOid = NULL;
    STEP_HR("GetAlgorithmIdentifiers", GetAlgorithmIdentifiers(algHash, &lpDigestOid, &lpSignatureOid));
    BYTE* pbSignature = NULL;
    DWORD cbSignature = 0;
    // SIGN_DATA_SINGLE_PASS in dwOptions selects the one-call hashing path.
    STEP_HR("CalculateHashandSign",
            CalculateHashandSign(pCertificate, algHash, pbData, cbData, &pbSignature, &cbSignature,
                                 (dwOptions & SIGN_DATA_SINGLE_PASS) != 0));
    UniqueBuffer<BYTE> signature(pbSignature);
    // An empty content still goes into an attached message: only the option detaches.
    static const BYTE kEmpty = 0;
    // When detached, the content is NULL and its length 0; otherwise the length is cbData, which
    // is 0 for the &kEmpty case.
    const BYTE* pbContent = (dwOptions & SIGN_DATA_DETACHED) != 0 ? NULL : (pbData != NULL ? pbData : &kEmpty);
    // No content file and no authenticated attributes: the SignerInfo carries only the signature.
    STEP_HR("EncapsulatePKCS7",
            EncapsulatePKCS7(pCertificate, lpDigestOid, lpSignatureOid, signature.get(), cbSignature, pbContent,
                             pbContent != NULL ? cbData : 0, NULL, NULL, lppPKCS7, pcchPKCS7));
    return S_OK;
}

HRESULT GetSignTestText(std::string& text)
{
    TraceHelper trace("GetSignTestText");
    LPCWSTR lpwText = FindUIString(IDS_SIGN_TEST_TEXT, kTestTextLanguage);
    // A missing or empty resource string gives ERROR_RESOURCE_NAME_NOT_FOUND as an HRESULT.
    STEP_IF("LoadStringFromResource", lpwText == NULL || lpwText[0] == L'\0', HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
    const int cchText = static_cast<int>(wcslen(lpwText));
    // Two calls, size then conversion; passing cchText keeps the NUL out, so text holds exactly
    // the converted bytes.
    const int cbText = WideCharToMultiByte(kTestTextCodePage, 0, lpwText, cchText, NULL, 0, NULL, NULL);
    STEP_BOOL("WideCharToMultiByte", cbText > 0);
    text.assign(static_cast<size_t>(cbText), '\0');
    STEP_BOOL("WideCharToMultiByte",
              WideCharToMultiByte(kTestTextCodePage, 0, lpwText, cchText, text.data(), cbText, NULL, NULL) == cbText);
    return S_OK;
}

HRESULT SignRandomData(PCCERT_CONTEXT pCertificate, LPSTR* lppPKCS7)
{
    TraceHelper trace("SignRandomData");
    STEP_IF("Check parameter", pCertificate == NULL, E_INVALIDARG);
    if (lppPKCS7 != NULL) {
        *lppPKCS7 = NULL;
    }
    std::string text;
    STEP_HR("GetSignTestText", GetSignTestText(text));
    LPSTR lpPKCS7 = NULL;
    // Always SHA-1, attached, with chunked hashing (options 0).
    STEP_HR("SignBinaryData",
            SignBinaryData(&lpPKCS7, pCertificate, reinterpret_cast<const BYTE*>(text.data()),
                           static_cast<DWORD>(text.size()), CALG_SHA1, 0));
    // With lppPKCS7 NULL the message is still built and then freed, so the call only reports
    // whether signing succeeds.
    if (lppPKCS7 != NULL) {
        *lppPKCS7 = lpPKCS7;
    } else {
        FreeBuffer(lpPKCS7);
    }
    return S_OK;
}

HRESULT SignRandomData(LPCWSTR lpwSubjectCN, const CertificateOtherFilter* pFilter, LPSTR* lppPKCS7)
{
    TraceHelper trace("SignRandomData");
    STEP_IF("Check parameter", lpwSubjectCN == NULL || 0 == wcslen(lpwSubjectCN), E_INVALIDARG);
    if (lppPKCS7 != NULL) {
        *lppPKCS7 = NULL;
    }
    std::vector<UniqueCertContext> vtrSigntCertificateSet;
    STEP_HR("GetSignCertificateList", GetSignCertificateList(lpwSubjectCN, NULL, pFilter, vtrSigntCertificateSet));
    if (vtrSigntCertificateSet.empty()) {
        // An empty list is CRYPT_E_NOT_FOUND; otherwise the first certificate the list holds is
        // used and the others are ignored.
        return LOG_STEP_FAILURE("GetSignCertificateList", "vtrSigntCertificateSet Size is 0!", CRYPT_E_NOT_FOUND);
    }
    STEP_HR("SignRandomData", SignRandomData(vtrSigntCertificateSet.front().get(), lppPKCS7));
    return S_OK;
}

HRESULT SM2EncodeRawSignature(const BYTE* pbRaw, DWORD cbRaw, DWORD dwType, BYTE** ppbEncoded, DWORD* pcbEncoded)
{
    TraceHelper trace("SM2EncodeRawSignature");
    STEP_IF("Check parameter", pbRaw == NULL || ppbEncoded == NULL || pcbEncoded == NULL, E_INVALIDARG);
    *ppbEncoded = NULL;
    *pcbEncoded = 0;
    // The raw input must be exactly SM2_RAW_SIGNATURE_SIZE, and dwType one of the four known
    // forms.
    STEP_IF("Check SM2 raw signature size", cbRaw != SM2_RAW_SIGNATURE_SIZE, HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    STEP_IF("Invalid SM2 signature encoded type",
            dwType != SM2_ENCODE_INTEGERS && dwType != SM2_ENCODE_SEQUENCE && dwType != SM2_ENCODE_SEQUENCE_SHORT &&
                dwType != SM2_ENCODE_OCTET_SEQUENCE,
            E_INVALIDARG);
    std::vector<BYTE> encoded;
    AppendSM2Integer(encoded, pbRaw);
    AppendSM2Integer(encoded, pbRaw + SM2_RAW_SIGNATURE_SIZE / 2);
    // SM2_ENCODE_INTEGERS gives INTEGER r INTEGER s with no wrapper. SEQUENCE and SEQUENCE_SHORT
    // both give SEQUENCE { r, s }, and OCTET_SEQUENCE wraps that SEQUENCE in an OCTET STRING.
    if (dwType != SM2_ENCODE_INTEGERS) {
        encoded = DerElement(DER_TAG_SEQUENCE, encoded);
    }
    if (dwType == SM2_ENCODE_OCTET_SEQUENCE) {
        encoded = DerElement(DER_TAG_OCTET_STRING, encoded);
    }
    BYTE* pbOut = NULL;
    // No extra byte: *pcbEncoded is the whole buffer length.
    STEP_HR("New Memory", HandOut(encoded.data(), encoded.size(), 0, &pbOut));
    *ppbEncoded = pbOut;
    *pcbEncoded = static_cast<DWORD>(encoded.size());
    return S_OK;
}

bool IsSM2PublicKeyAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER& algorithm)
{
    // The curve OID is DER-encoded for comparison with the parameter bytes. The cbData check comes
    // first, so std::equal never reads past the blob; a NULL OID returns false.
    std::vector<BYTE> curve;
    AppendDerObjectIdentifier(curve, kSm2CurveOid);
    return algorithm.pszObjId != NULL && strcmp(algorithm.pszObjId, kEcPublicKeyOid) == 0 &&
           algorithm.Parameters.cbData == curve.size() &&
           std::equal(curve.begin(), curve.end(), algorithm.Parameters.pbData);
}
