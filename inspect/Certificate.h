// The bank's certificates in the Windows certificate stores: the CA's chain
// (the certificate-chain document carried as resource "CERTIFICATE" 500:
// roots written into the machine's registry stores, intermediates added to
// the current user's "CA" store) and the customer's bank certificates in the
// current user's "MY" store.
//
// Every function opens its own stores and frees every context it takes:
// under Wine a store saves its changes only when it is closed. The calling
// thread must have COM initialised for the document functions (MSXML).
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <msxml2.h>

#include <string>
#include <vector>

#include "core/FileTrust.h"  // GetCertificateCN, ValidateCertificate
#include "platform/Owners.h"

// ---- The certificate-chain document ---------------------------------------------

constexpr WORD CERTIFICATE_CHAIN_RESOURCE_ID = 500;
constexpr wchar_t CERTIFICATE_CHAIN_RESOURCE_TYPE[] = L"CERTIFICATE";
constexpr wchar_t CERTIFICATE_ROOT_CA[] = L"RootCACertificate";
constexpr wchar_t CERTIFICATE_P7B_CONTENT[] = L"P7bContent";

// The chain document of the running program (resource 500 of the process's
// own executable) loaded into a new DOM that the caller releases. A missing
// resource gives its Win32 error (0x80070716), a malformed one LoadXMLDom's.
HRESULT LoadCertChainDocument(IXMLDOMDocument** ppDocument);

// 0 when every certificate of the chain bundle is installed: a self-issued
// one in the current user's "Root" store, any other in its "CA" store.
// A certificate that is missing gives 0x80092004 (CRYPT_E_NOT_FOUND).
HRESULT CheckCertChain();
HRESULT CheckCertChainfromBlobData(const BYTE* pbText, DWORD cbText);
HRESULT CheckCertChainfromXMLDOMDoc(IXMLDOMDocument* pDocument);

// Installs the chain: writes each root entry of the document into the
// registry (HKEY_LOCAL_MACHINE\ImportPath\EntryPoint, value "BLOB"; the
// 32-bit view on 64-bit Windows) and adds the bundle's intermediates to the
// current user's "CA" store. Entries already there are overwritten or count
// as added, so repairing twice succeeds.
HRESULT RepairCertChain();
HRESULT ImportCertificateChainfromBlobData(const BYTE* pbText, DWORD cbText);
HRESULT ImportCertChainfromXMLDOMDoc(IXMLDOMDocument* pDocument);

// The walk over the document.
HRESULT ParseRootCACertificateNode(IXMLDOMNode* pRootCANode);
HRESULT ParseCertificateNode(IXMLDOMNode* pCertificateNode);
// The three child elements in order: ImportPath, EntryPoint, Content. Any
// other number of child elements, or other names, give 0x800705B9.
HRESULT GetRegisteredCertificateInfoNode(IXMLDOMNode* pCertificateNode, std::wstring& importPath,
                                         std::wstring& entryPoint, std::wstring& content);
// Base64-decodes lpwContent and sets it as the REG_BINARY value "BLOB" of
// HKEY_LOCAL_MACHINE\lpwImportPath\lpwEntryPoint. The path key must exist;
// the entry's name must be a SHA-1 thumbprint (40 hex digits, else
// 0x80070057) and the content must decode to something.
HRESULT WriteCertificatetoRegistry(LPCWSTR lpwImportPath, LPCWSTR lpwEntryPoint, LPCWSTR lpwContent);
HRESULT ParseP7bContentNode(IXMLDOMNode* pP7bNode);

// The bundle (P7bContent, Base64-decoded) of a loaded document.
HRESULT GetP7ContentfromXMLDOMDoc(IXMLDOMDocument* pDocument, std::vector<BYTE>& bundle);

// ---- The chain bundle ------------------------------------------------------------

// True when the certificate's issuer name equals its subject name byte for
// byte.
bool IsSelfSignedCertificate(PCCERT_CONTEXT pCertificate);

// Opens a certificates-only PKCS#7 bundle as a message store. An empty
// bundle gives 0x80070057.
HRESULT ImportP7bCertificatestoStore(const BYTE* pbData, DWORD cbData, HCERTSTORE* phStore);
HRESULT CheckCertificateChainIntegrity(const BYTE* pbData, DWORD cbData);
// 0 when the exact certificate is in the store, 0x80092004 when not.
HRESULT CertificatesisExistinStore(HCERTSTORE hStore, PCCERT_CONTEXT pCertificate);
// Adds every certificate of the bundle that is not self-signed to the
// current user's "CA" store; one already there (0x80092005) counts as added.
HRESULT AddCACertficatetoStore(HCERTSTORE hBundle);

// The subjects (X.500 text, "CN=..., O=...") of the bundle's self-signed
// certificates and of the others, in bundle order: the report's lines.
HRESULT GetCertificateChainInfo(const BYTE* pbData, DWORD cbData, std::vector<std::wstring>& roots,
                                std::vector<std::wstring>& intermediates);

// ---- Bank certificates --------------------------------------------------------------

constexpr DWORD CERT_TIME_VALID = 0;
constexpr DWORD CERT_TIME_WILL_EXPIRE = 1;
constexpr DWORD CERT_TIME_EXPIRED = 2;

// The subject filter that marks the bank's certificates.
constexpr wchar_t BANK_CERTIFICATE_SUBJECT_FILTER[] = L"OU=vrdb";

// One bank certificate. The first six fields are the scan's; the subject,
// issuer and validity serve the report.
struct BankCertificateEntry {
    std::wstring CommonName;
    std::wstring SerialNumber;   // lower-case hex, most significant byte first
    std::wstring Label;          // CommonName ", SN=" SerialNumber
    DWORD UsbKey = 0;            // 1: the private key is held in hardware
    DWORD WillExpire = 0;        // 1: TimeState is CERT_TIME_WILL_EXPIRE
    DWORD TimeState = CERT_TIME_VALID;
    std::wstring Subject;        // X.500 text
    std::wstring Issuer;         // X.500 text
    FILETIME NotBefore = {};
    FILETIME NotAfter = {};
};

// The bank certificates of the current user's "MY" store whose private key
// is in a USB key, judged against the reference time (UTC file time) and the
// warning span in hours. A failing step ends the list with its code; the
// entries gathered so far stay.
HRESULT GetSpecifyBankCertificates(const FILETIME* pReferenceTime, DWORD dwWarningHours,
                                   std::vector<BankCertificateEntry>& entries);

// The tests that GetSignCertificateList applies beyond the subject and
// issuer. Each applies only when given.
struct CertificateOtherFilter {
    DWORD dwKeyUsage = 0;              // every bit must be in the key usage
    LPCWSTR lpwSubjectKeyId = nullptr; // "#"-separated hex key identifiers; one must match
    LPCWSTR lpwProvider = nullptr;     // "#"-separated provider names; the key's must be one (letter case aside)
    BOOL bPrivateKey = FALSE;          // the private key must be acquirable
};

// The certificates of the current user's "MY" store that pass
// FilterCertificates, duplicated into certificates (freed by the owners).
// lpwSubject and lpwIssuer are "#"-separated lists; null or empty means no
// condition.
HRESULT GetSignCertificateList(LPCWSTR lpwSubject, LPCWSTR lpwIssuer, const CertificateOtherFilter* pOther,
                               std::vector<UniqueCertContext>& certificates);
// Splits at every "#"; empty entries are dropped (an empty entry would
// match every name).
void ParseFilters(LPCWSTR lpwFilter, std::vector<std::wstring>& entries);
bool FilterCertificates(PCCERT_CONTEXT pCertificate, const std::vector<std::wstring>& subjects,
                        const std::vector<std::wstring>& issuers, const CertificateOtherFilter* pOther);
// Case-insensitive substring tests of the subject or issuer as X.500 text
// against one of the entries; an empty list passes.
bool CheckCertSubjectName(PCCERT_CONTEXT pCertificate, const std::vector<std::wstring>& entries);
bool CheckCertIssuer(PCCERT_CONTEXT pCertificate, const std::vector<std::wstring>& entries);

// Whether the certificate's private key is held in hardware: acquire it and
// read the provider's PP_IMPTYPE; a key that cannot be acquired gives flag 0
// and result 0.
HRESULT IsUsbKeyCertifciate(PCCERT_CONTEXT pCertificate, DWORD* pdwUsbKey);

// The judgement GetSpecifyBankCertificates uses in place of
// IsUsbKeyCertifciate. Tests set their own until a provider that keeps its
// keys in a (soft) USB key exists; null restores IsUsbKeyCertifciate.
// Returns the previous one.
using UsbKeyCertificateJudge = HRESULT (*)(PCCERT_CONTEXT pCertificate, DWORD* pdwUsbKey);
UsbKeyCertificateJudge SetUsbKeyCertificateJudge(UsbKeyCertificateJudge judge);

// NotAfter before the reference: CERT_TIME_EXPIRED; before reference +
// dwWarningHours: CERT_TIME_WILL_EXPIRE; else CERT_TIME_VALID.
HRESULT CheckCertifcateTime(PCCERT_CONTEXT pCertificate, const FILETIME* pReferenceTime, DWORD dwWarningHours,
                            DWORD* pdwState);

// The serial number, most significant byte first, "%02x" each, into a new
// string that the caller frees with FreeBuffer.
HRESULT QuerySerialNumber(PCCERT_CONTEXT pCertificate, LPWSTR* lppwSerial);

// The whole days left until NotAfter, counted from now (UTC), any started
// day counting whole. An expired certificate gives 0x80004005.
HRESULT GetCertWillExpireTimeSpan(PCCERT_CONTEXT pCertificate, DWORD* pdwDays);
// The same from a given time.
HRESULT GetCertWillExpireTimeSpanFrom(PCCERT_CONTEXT pCertificate, const FILETIME* pNow, DWORD* pdwDays);

// The subject or issuer as X.500 text ("CN=..., OU=..., O=...").
HRESULT GetCertificateNameText(PCCERT_CONTEXT pCertificate, bool bIssuer, std::wstring& text);
