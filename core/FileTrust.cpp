// File digests, certificate chains and executable signatures.
//
// Authenticode is verified by WinVerifyTrust, but the trust decision is
// ours: the signer's chain must pass the signer-name rule and the chain
// check, and the chain check insists on a root that the machine trusts
// (some WinVerifyTrust implementations report success for a chain that ends
// at an unknown root).
#include "core/FileTrust.h"

#include "core/Misc.h"
#include "platform/Memory.h"
#include "platform/Step.h"

#include "VardenProfile.h"

#include <wintrust.h>
#include <cstring>
#include <cwchar>

namespace {

constexpr DWORD kCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// WINTRUST_ACTION_GENERIC_VERIFY_V2
GUID kGenericVerifyV2 = {0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

static_assert(sizeof(void*) != 4 || sizeof(WINTRUST_FILE_INFO) == 16, "the file info is 16 bytes");
static_assert(sizeof(void*) != 4 || sizeof(WINTRUST_DATA) == 48, "the trust data is 48 bytes");

using PFN_WinVerifyTrust = LONG(WINAPI*)(HWND, GUID*, LPVOID);
using PFN_WTHelperProvDataFromStateData = decltype(&WTHelperProvDataFromStateData);
using PFN_WTHelperGetProvSignerFromChain = decltype(&WTHelperGetProvSignerFromChain);
using PFN_WTHelperGetProvCertFromChain = decltype(&WTHelperGetProvCertFromChain);

// Chain errors that mean the path is not a valid chain of CAs.
constexpr DWORD kConstraintErrors = CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_CYCLIC | CERT_TRUST_INVALID_EXTENSION |
                                    CERT_TRUST_INVALID_POLICY_CONSTRAINTS | CERT_TRUST_INVALID_BASIC_CONSTRAINTS |
                                    CERT_TRUST_INVALID_NAME_CONSTRAINTS |
                                    CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT |
                                    CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT |
                                    CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT |
                                    CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;

template <typename Pfn>
Pfn ResolveExport(HMODULE hModule, const char* lpName)
{
    return reinterpret_cast<Pfn>(reinterpret_cast<void*>(GetProcAddress(hModule, lpName)));
}

// A verify-only context that knows algId: the full RSA provider first, the
// AES provider for the SHA-2 family it lacks.
HRESULT CreateFileHash(ALG_ID algId, UniqueCryptProv& provider, UniqueCryptHash& hash)
{
    TraceHelper trace("CreateFileHash");
    // Some providers make a "hash" of any algorithm id they know, ciphers too.
    STEP_IF("Check algorithm", GET_ALG_CLASS(algId) != ALG_CLASS_HASH, NTE_BAD_ALGID);
    STEP_BOOL("CryptAcquireContext(PROV_RSA_FULL)",
              CryptAcquireContextW(provider.put(), NULL, NULL, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    if (CryptCreateHash(provider.get(), algId, 0, 0, hash.put())) {
        return S_OK;
    }
    const HRESULT hrFull = LastErrorResult();
    // Only NTE_BAD_ALGID leads to the second provider; any other failure of the full RSA provider
    // is returned as it is. For example, CALG_SHA_256 fails here with NTE_BAD_ALGID and is then
    // created by the AES provider.
    STEP_IF("CryptCreateHash", hrFull != NTE_BAD_ALGID, hrFull);
    STEP_BOOL("CryptAcquireContext(PROV_RSA_AES)",
              CryptAcquireContextW(provider.put(), NULL, NULL, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    STEP_BOOL("CryptCreateHash", CryptCreateHash(provider.get(), algId, 0, 0, hash.put()));
    return S_OK;
}

// Whether the common name is the accepted name: the accepted text is "CN="
// followed by the whole name (the prefix may be left out); letter case is
// ignored, nothing else. An empty name is never accepted.
bool IsAcceptedName(LPCWSTR lpwAccepted, LPCWSTR lpwName)
{
    // Null arguments become empty strings, so a null accepted name ends in the empty check below
    // and is refused.
    std::wstring accepted = lpwAccepted != NULL ? lpwAccepted : L"";
    std::wstring name = lpwName != NULL ? lpwName : L"";
    // The prefix is matched without regard to case, so "cn=" is stripped too; only the accepted
    // text loses a prefix, never the certificate's name. An accepted text of just "CN=" becomes
    // empty and accepts nothing.
    if (accepted.size() >= 3 && _wcsnicmp(accepted.c_str(), L"CN=", 3) == 0) {
        accepted.erase(0, 3);
    }
    // Example: accepted "CN=Example Signer" becomes "Example Signer" (14 characters); the name
    // "EXAMPLE SIGNER" has the same length, both are upper-cased and compare equal. "Example
    // Signer Ltd" already fails on length.
    if (accepted.empty() || name.size() != accepted.size()) {
        return false;
    }
    CharUpperBuffW(accepted.data(), static_cast<DWORD>(accepted.size()));
    CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
    return accepted == name;
}

// ---- The parts of WinVerifyTrustBySelf ---------------------------------------

void SetWinrustDataStruct(LPCWSTR lpwPath, WINTRUST_FILE_INFO* pFileInfo, WINTRUST_DATA* pTrustData)
{
    *pFileInfo = {};
    // Only the path identifies the file; with no handle and no known subject, WinVerifyTrust opens
    // the file and works out its type itself.
    pFileInfo->cbStruct = sizeof(WINTRUST_FILE_INFO);
    pFileInfo->pcwszFilePath = lpwPath;
    pFileInfo->hFile = NULL;
    pFileInfo->pgKnownSubject = NULL;

    *pTrustData = {};
    pTrustData->cbStruct = sizeof(WINTRUST_DATA);
    pTrustData->dwUIChoice = WTD_UI_NONE;
    // Revocation is not checked in either field, so an unreachable revocation server cannot fail
    // the verification.
    pTrustData->fdwRevocationChecks = WTD_REVOKE_NONE;
    pTrustData->dwUnionChoice = WTD_CHOICE_FILE;
    pTrustData->pFile = pFileInfo;
    // The verify action keeps the provider state in hWVTStateData after the call, which
    // GetSignerCert reads. It must be closed with WTD_STATEACTION_CLOSE; ReleaseWinTrustData does
    // that.
    pTrustData->dwStateAction = WTD_STATEACTION_VERIFY;
    pTrustData->dwProvFlags = WTD_REVOCATION_CHECK_NONE;
}

HRESULT _WinVerifyTrustEx(HMODULE hWintrust, WINTRUST_DATA* pTrustData)
{
    TraceHelper trace("_WinVerifyTrustEx");
    // The export is looked up on every call, and a missing export fails with the error
    // GetProcAddress left.
    const auto pfnWinVerifyTrust = ResolveExport<PFN_WinVerifyTrust>(hWintrust, "WinVerifyTrust");
    STEP_IF("GetProcAddress(WinVerifyTrust)", pfnWinVerifyTrust == NULL, LastErrorResult());
    const LONG lStatus = pfnWinVerifyTrust(NULL, &kGenericVerifyV2, pTrustData);
    // WinVerifyTrust's nonzero status is itself an HRESULT such as TRUST_E_NOSIGNATURE, so it is
    // passed on unchanged. The state may still be open then; the caller's closer releases it.
    STEP_IF("WinVerifyTrust", lStatus != 0, static_cast<HRESULT>(lStatus));
    return S_OK;
}

// Closes the verification's state; whatever the verification gave.
void ReleaseWinTrustData(HMODULE hWintrust, WINTRUST_DATA* pTrustData)
{
    const auto pfnWinVerifyTrust = ResolveExport<PFN_WinVerifyTrust>(hWintrust, "WinVerifyTrust");
    // Nothing is closed when no state was opened, and the handle is cleared afterwards, so a
    // second call does nothing.
    if (pfnWinVerifyTrust != NULL && pTrustData->hWVTStateData != NULL) {
        pTrustData->dwStateAction = WTD_STATEACTION_CLOSE;
        pfnWinVerifyTrust(NULL, &kGenericVerifyV2, pTrustData);
        pTrustData->hWVTStateData = NULL;
    }
}

HRESULT _WTHelperProvDataFromStateData(HMODULE hWintrust, HANDLE hStateData, CRYPT_PROVIDER_DATA** ppProvData)
{
    TraceHelper trace("_WTHelperProvDataFromStateData");
    const auto pfn = ResolveExport<PFN_WTHelperProvDataFromStateData>(hWintrust, "WTHelperProvDataFromStateData");
    STEP_IF("GetProcAddress(WTHelperProvDataFromStateData)", pfn == NULL, LastErrorResult());
    *ppProvData = pfn(hStateData);
    STEP_IF("WTHelperProvDataFromStateData", *ppProvData == NULL, TRUST_E_NOSIGNATURE);
    return S_OK;
}

HRESULT _WTHelperGetProvSignerFromChain(HMODULE hWintrust, CRYPT_PROVIDER_DATA* pProvData,
                                        CRYPT_PROVIDER_SGNR** ppSigner)
{
    TraceHelper trace("_WTHelperGetProvSignerFromChain");
    const auto pfn = ResolveExport<PFN_WTHelperGetProvSignerFromChain>(hWintrust, "WTHelperGetProvSignerFromChain");
    STEP_IF("GetProcAddress(WTHelperGetProvSignerFromChain)", pfn == NULL, LastErrorResult());
    *ppSigner = pfn(pProvData, 0, FALSE, 0);
    STEP_IF("WTHelperGetProvSignerFromChain", *ppSigner == NULL, TRUST_E_NO_SIGNER_CERT);
    return S_OK;
}

HRESULT GetProvCertFromChain(HMODULE hWintrust, CRYPT_PROVIDER_SGNR* pSigner,
                             std::vector<UniqueCertContext>& certificates)
{
    TraceHelper trace("GetProvCertFromChain");
    const auto pfn = ResolveExport<PFN_WTHelperGetProvCertFromChain>(hWintrust, "WTHelperGetProvCertFromChain");
    STEP_IF("GetProcAddress(WTHelperGetProvCertFromChain)", pfn == NULL, LastErrorResult());
    // A signer without any certificate is refused here rather than yielding an empty chain, which
    // CheckSignerChainNames would also refuse.
    STEP_IF("Check certificate count", pSigner->csCertChain == 0, TRUST_E_NO_SIGNER_CERT);
    for (DWORD i = 0; i < pSigner->csCertChain; ++i) {
        // Element 0 is the signer's own certificate, and later elements go up towards the root;
        // CheckSignerChainNames depends on the signer coming first.
        CRYPT_PROVIDER_CERT* pProvCert = pfn(pSigner, i);
        if (pProvCert == NULL || pProvCert->pCert == NULL) {
            return LOG_STEP_FAILURE("WTHelperGetProvCertFromChain", "pProvCert == NULL", TRUST_E_NO_SIGNER_CERT);
        }
        // Each certificate is duplicated because the provider data that owns the originals is
        // freed when WinVerifyTrustBySelf closes the state; the duplicates outlive it.
        certificates.emplace_back(CertDuplicateCertificateContext(pProvCert->pCert));
    }
    return S_OK;
}

HRESULT GetSignerCert(HMODULE hWintrust, HANDLE hStateData, std::vector<UniqueCertContext>& certificates,
                      bool* pbTimestamped)
{
    TraceHelper trace("GetSignerCert");
    CRYPT_PROVIDER_DATA* pProvData = NULL;
    STEP_HR("_WTHelperProvDataFromStateData", _WTHelperProvDataFromStateData(hWintrust, hStateData, &pProvData));
    CRYPT_PROVIDER_SGNR* pSigner = NULL;
    STEP_HR("_WTHelperGetProvSignerFromChain", _WTHelperGetProvSignerFromChain(hWintrust, pProvData, &pSigner));
    STEP_HR("GetProvCertFromChain", GetProvCertFromChain(hWintrust, pSigner, certificates));
    *pbTimestamped = pSigner->csCounterSigners > 0;
    return S_OK;
}

}  // namespace

// ---- Digest ------------------------------------------------------------------

HRESULT CalculateFileHashValue(LPCWSTR lpwPath, ALG_ID algId, std::wstring& digest)
{
    TraceHelper trace("CalculateFileHashValue");
    STEP_IF("Check parameter", lpwPath == NULL || lpwPath[0] == L'\0', E_INVALIDARG);
    // Other readers may keep the file open, but a writer is shut out while the digest is computed.
    UniqueFile file(CreateFileW(lpwPath, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, NULL));
    STEP_IF("CreateFile", !file, LastErrorResult());
    UniqueCryptProv provider;
    UniqueCryptHash hash;
    STEP_HR("CreateFileHash", CreateFileHash(algId, provider, hash));

    std::vector<BYTE> buffer(FILE_HASH_READ_BLOCK);
    for (;;) {
        DWORD cbRead = 0;
        // A read of 0 bytes is the end of the file; an empty file is hashed as no data.
        if (!ReadFile(file.get(), buffer.data(), FILE_HASH_READ_BLOCK, &cbRead, NULL)) {
            return LOG_STEP_FAILURE("ReadFile", "bResult == FALSE", LastErrorResult());
        }
        if (cbRead == 0) {
            break;
        }
        if (!CryptHashData(hash.get(), buffer.data(), cbRead, 0)) {
            return LOG_STEP_FAILURE("CryptHashData", "bResult == FALSE", LastErrorResult());
        }
    }

    // 64 bytes fit the largest SHA-2 value (SHA-512). A SHA-256 digest fills 32 of them, and
    // cbValue tells ConvertHexDataToString how many to use.
    BYTE rgbValue[64] = {};
    DWORD cbValue = sizeof(rgbValue);
    STEP_BOOL("CryptGetHashParam(HP_HASHVAL)", CryptGetHashParam(hash.get(), HP_HASHVAL, rgbValue, &cbValue, 0));
    STEP_HR("ConvertHexDataToString", ConvertHexDataToString(rgbValue, cbValue, digest));
    return S_OK;
}

HRESULT CalculateFileHashValue(LPCWSTR lpwPath, ALG_ID algId, LPWSTR* lppwDigest)
{
    TraceHelper trace("CalculateFileHashValue");
    // The output is cleared first, so it stays NULL on every failure after this check.
    STEP_IF("Check parameter", lppwDigest == NULL, E_INVALIDARG);
    *lppwDigest = NULL;
    std::wstring digest;
    STEP_HR("CalculateFileHashValue", CalculateFileHashValue(lpwPath, algId, digest));
    // The caller owns the returned copy, which comes from AllocateArray and includes the
    // terminator.
    LPWSTR lpwDigest = AllocateArray<WCHAR>(digest.size() + 1);
    STEP_IF("New buffer", lpwDigest == NULL, E_OUTOFMEMORY);
    wmemcpy(lpwDigest, digest.c_str(), digest.size() + 1);
    *lppwDigest = lpwDigest;
    return S_OK;
}

// ---- Certificates ------------------------------------------------------------

HRESULT GetCertificateCN(PCCERT_CONTEXT pCertificate, LPWSTR* lppwName)
{
    TraceHelper trace("GetCertificateCN");
    STEP_IF("Check parameter", pCertificate == NULL || lppwName == NULL, E_INVALIDARG);
    *lppwName = NULL;
    void* pvOid = const_cast<char*>(szOID_COMMON_NAME);
    // With no buffer the call returns the length needed, terminator included. A certificate
    // without a common name yields 1, an empty string, which the check refuses as not found.
    const DWORD cchName = CertGetNameStringW(pCertificate, CERT_NAME_ATTR_TYPE, 0, pvOid, NULL, 0);
    STEP_IF("CertGetNameString", cchName <= 1, CRYPT_E_NOT_FOUND);
    UniqueBuffer<WCHAR> name(AllocateArray<WCHAR>(cchName));
    STEP_IF("New buffer", !name, E_OUTOFMEMORY);
    CertGetNameStringW(pCertificate, CERT_NAME_ATTR_TYPE, 0, pvOid, name.get(), cchName);
    STEP_IF("Check name", name.get()[0] == L'\0', CRYPT_E_NOT_FOUND);
    *lppwName = name.release();
    return S_OK;
}

namespace {

// Whether the top of the chain is one of the anchors.
bool ChainEndsAtAnchor(PCCERT_CHAIN_CONTEXT pChain, HCERTSTORE hAnchors)
{
    if (pChain->cChain == 0) {
        return false;
    }
    // The last simple chain and its last element hold the certificate that ends the chain, the
    // root when the chain is complete. CERT_FIND_EXISTING finds it in the anchor store only when
    // the same certificate is there.
    const CERT_SIMPLE_CHAIN* pSimple = pChain->rgpChain[pChain->cChain - 1];
    if (pSimple == NULL || pSimple->cElement == 0) {
        return false;
    }
    PCCERT_CONTEXT pTop = pSimple->rgpElement[pSimple->cElement - 1]->pCertContext;
    UniqueCertContext anchor(CertFindCertificateInStore(hAnchors, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                        CERT_FIND_EXISTING, pTop, NULL));
    return anchor.valid();
}

}  // namespace

HRESULT CheckCertificateChain(PCCERT_CONTEXT pCertificate, HCERTCHAINENGINE hEngine, HCERTSTORE hAdditional,
                              HCERTSTORE hAnchors, DWORD dwFlags)
{
    TraceHelper trace("CheckCertificateChain");
    STEP_IF("Check parameter", pCertificate == NULL, E_INVALIDARG);
    CERT_CHAIN_PARA chainPara = {};
    chainPara.cbSize = sizeof(chainPara);
    UniqueCertChain chain;
    STEP_BOOL("CertGetCertificateChain",
              CertGetCertificateChain(hEngine, pCertificate, NULL, hAdditional ? hAdditional : pCertificate->hCertStore,
                                      &chainPara, 0, NULL, chain.put()));
    const DWORD dwErrorStatus = chain.get()->TrustStatus.dwErrorStatus;
    wchar_t wszStatus[16] = {};
    // Eight hex digits after "0x" take 10 characters, which fits the 15 allowed.
    _snwprintf(wszStatus, 15, L"0x%08lx", static_cast<unsigned long>(dwErrorStatus));
    LogValue(trace.Name(), "dwErrorStatus", wszStatus);

    // Each flag enables one group of checks and unset flags are skipped: with dwFlags 0 any chain
    // that builds passes, untrusted root included.
    if (dwFlags & VALIDATE_CERT_TIME) {
        STEP_IF("Check time", (dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) != 0, VARDEN_E_CERT_NOT_TIME_VALID);
    }
    if (dwFlags & VALIDATE_CERT_COMPLETE) {
        // A partial chain and an untrusted root both count as an incomplete chain, so the chain
        // must end at a root this machine trusts; with an anchor store it must also end at one of
        // those anchors.
        STEP_IF("Check complete chain",
                (dwErrorStatus & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT)) != 0 ||
                    (hAnchors != NULL && !ChainEndsAtAnchor(chain.get(), hAnchors)),
                VARDEN_E_CERT_CHAIN_PARTIAL);
    }
    if (dwFlags & VALIDATE_CERT_SIGNATURE) {
        STEP_IF("Check signature", (dwErrorStatus & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0,
                VARDEN_E_CERT_NOT_SIGNATURE_VALID);
    }
    if (dwFlags & VALIDATE_CERT_CONSTRAINTS) {
        STEP_IF("Check constraints", (dwErrorStatus & kConstraintErrors) != 0, VARDEN_E_CERT_CHAIN_PARTIAL);
    }
    return S_OK;
}

HRESULT ValidateCertificate(PCCERT_CONTEXT pCertificate, DWORD dwFlags)
{
    TraceHelper trace("ValidateCertificate");
    STEP_IF("Check parameter", pCertificate == NULL, E_INVALIDARG);
    // No engine, extra store or anchors: the chain is built from the certificate's own store, and
    // only the machine's trusted roots decide completeness.
    STEP_HR("CheckCertificateChain", CheckCertificateChain(pCertificate, NULL, NULL, NULL, dwFlags));
    return S_OK;
}

// ---- Executable signatures -----------------------------------------------------

HRESULT LoadWintrustLibrary(HMODULE* phModule)
{
    TraceHelper trace("LoadWintrustLibrary");
    STEP_IF("Check parameter", phModule == NULL, E_INVALIDARG);
    *phModule = NULL;
    WCHAR wszPath[MAX_PATH] = {};
    // When the buffer is too small, GetSystemDirectory returns the size it needs, which is at
    // least MAX_PATH; the length check refuses that case instead of using a cut path.
    const UINT cchSystem = GetSystemDirectoryW(wszPath, MAX_PATH);
    STEP_IF("GetSystemDirectory", cchSystem == 0, LastErrorResult());
    STEP_IF("Check length", cchSystem >= MAX_PATH, HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
    std::wstring path(wszPath, cchSystem);
    path += L"\\wintrust.dll";
    // A full system-directory path is loaded, so the DLL is never found through the search path.
    // The caller frees the module.
    HMODULE hModule = LoadLibraryExW(path.c_str(), NULL, 0);
    STEP_IF("LoadLibraryEx", hModule == NULL, LastErrorResult());
    *phModule = hModule;
    return S_OK;
}

HRESULT WinVerifyTrustBySelf(HMODULE hWintrust, LPCWSTR lpwPath, std::vector<UniqueCertContext>& signerCertificates,
                             bool* pbTimestamped)
{
    TraceHelper trace("WinVerifyTrustBySelf");
    STEP_IF("Check parameter", hWintrust == NULL || lpwPath == NULL || lpwPath[0] == L'\0', E_INVALIDARG);
    // The output is cleared first and filled only after every step succeeded, so a failure always
    // leaves it empty.
    signerCertificates.clear();

    WINTRUST_FILE_INFO fileInfo;
    WINTRUST_DATA trustData;
    SetWinrustDataStruct(lpwPath, &fileInfo, &trustData);
    // The closer runs on every return after this point, including a failing WinVerifyTrust, and
    // closes the verification state after GetSignerCert has copied the certificates.
    struct StateCloser {
        HMODULE hModule;
        WINTRUST_DATA* pData;
        ~StateCloser() { ReleaseWinTrustData(hModule, pData); }
    } closer{hWintrust, &trustData};

    STEP_HR("_WinVerifyTrustEx", _WinVerifyTrustEx(hWintrust, &trustData));
    std::vector<UniqueCertContext> certificates;
    bool bTimestamped = false;
    STEP_HR("GetSignerCert", GetSignerCert(hWintrust, trustData.hWVTStateData, certificates, &bTimestamped));
    signerCertificates = std::move(certificates);
    if (pbTimestamped != NULL) {
        *pbTimestamped = bTimestamped;
    }
    return S_OK;
}

HRESULT CheckCertificateUsage(PCCERT_CONTEXT pCertificate, LPCSTR lpszUsage)
{
    TraceHelper trace("CheckCertificateUsage");
    STEP_IF("Check parameter", pCertificate == NULL || pCertificate->pCertInfo == NULL || lpszUsage == NULL,
            E_INVALIDARG);
    const std::wstring usage(lpszUsage, lpszUsage + strlen(lpszUsage));
    LogValue(trace.Name(), "Usage", usage.c_str());
    const CERT_INFO* pInfo = pCertificate->pCertInfo;
    const CERT_EXTENSION* pExtension =
        CertFindExtension(szOID_ENHANCED_KEY_USAGE, pInfo->cExtension, pInfo->rgExtension);
    // A certificate that has no extended key usage extension is refused, as is one whose list
    // lacks the usage.
    STEP_IF("Find extended key usage", pExtension == NULL, CERT_E_WRONG_USAGE);
    DWORD cbUsage = 0;
    // The first call reports the decoded size; the second decodes into a buffer of that size.
    STEP_BOOL("CryptDecodeObject (size)",
              CryptDecodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, pExtension->Value.pbData,
                                pExtension->Value.cbData, 0, NULL, &cbUsage));
    std::vector<BYTE> buffer(cbUsage);
    STEP_BOOL("CryptDecodeObject", CryptDecodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE,
                                                     pExtension->Value.pbData, pExtension->Value.cbData, 0,
                                                     buffer.data(), &cbUsage));
    const auto* pUsage = reinterpret_cast<const CERT_ENHKEY_USAGE*>(buffer.data());
    for (DWORD i = 0; i < pUsage->cUsageIdentifier; ++i) {
        // Usages are compared as exact OID strings; the list can hold several, and any match is
        // enough.
        if (pUsage->rgpszUsageIdentifier[i] != NULL && strcmp(pUsage->rgpszUsageIdentifier[i], lpszUsage) == 0) {
            return S_OK;
        }
    }
    return LOG_STEP_FAILURE("Check extended key usage", "usage not listed", CERT_E_WRONG_USAGE);
}

HRESULT CheckSignerChainNames(const std::vector<UniqueCertContext>& chain, LPCWSTR lpwAccepted1,
                              LPCWSTR lpwAccepted2, DWORD dwValidateFlags)
{
    TraceHelper trace("CheckSignerChainNames");
    STEP_IF("Check signer", chain.empty() || !chain.front(), TRUST_E_NO_SIGNER_CERT);
    // The signer's own certificate decides; a name higher in the chain (an
    // issuing CA) would accept every code signer that CA ever certified.
    PCCERT_CONTEXT pSigner = chain.front().get();
    LPWSTR lpwName = NULL;
    STEP_HR("GetCertificateCN", GetCertificateCN(pSigner, &lpwName));
    UniqueBuffer<WCHAR> name(lpwName);
    LogValue(trace.Name(), "CN", name.get());
    // Either accepted name is enough; the name check comes before the usage and chain checks, so a
    // wrong signer fails with E_FAIL.
    STEP_IF("Check signer name", !IsAcceptedName(lpwAccepted1, name.get()) && !IsAcceptedName(lpwAccepted2, name.get()),
            E_FAIL);
    STEP_HR("CheckCertificateUsage", CheckCertificateUsage(pSigner, szOID_PKIX_KP_CODE_SIGNING));
    // No anchor store is passed here, so the chain must end at a root the machine trusts, as far
    // as the flags ask.
    STEP_HR("ValidateCertificate", ValidateCertificate(pSigner, dwValidateFlags));
    return S_OK;
}

LPCWSTR GetAcceptedSignerName1() { return VARDEN_SIGNER_NAME_1; }
LPCWSTR GetAcceptedSignerName2() { return VARDEN_SIGNER_NAME_2; }

HRESULT VerifyExecutableFileSignedCertValidation(LPCWSTR lpwPath)
{
    TraceHelper trace("VerifyExecutableFileSignedCertValidation");
    STEP_IF("Check parameter", lpwPath == NULL || lpwPath[0] == L'\0', E_INVALIDARG);
    LogValue(trace.Name(), "File", lpwPath);
    UniqueLibrary wintrust;
    STEP_HR("LoadWintrustDllLibrary", LoadWintrustLibrary(wintrust.put()));
    // The library is loaded before the file is checked, so a missing wintrust.dll is reported even
    // for a missing file; a missing file fails with ERROR_FILE_NOT_FOUND before any trust call.
    STEP_IF("Check file", !FileExists(lpwPath), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    std::vector<UniqueCertContext> chain;
    bool bTimestamped = false;
    STEP_HR("WinVerifyTrustBySelf", WinVerifyTrustBySelf(wintrust.get(), lpwPath, chain, &bTimestamped));
    // Without a time stamp the signature is only as good as the signer's
    // certificate today: an expired signer is refused, as Windows itself does
    // (Wine's WinVerifyTrust lets it pass).
    const DWORD dwFlags = VALIDATE_CERT_SIGNER_CHECKS | (bTimestamped ? 0 : VALIDATE_CERT_TIME);
    STEP_HR("CheckSignerChainNames",
            CheckSignerChainNames(chain, GetAcceptedSignerName1(), GetAcceptedSignerName2(), dwFlags));
    return S_OK;
}
