// The customer's bank certificates: finding them in the current user's "MY"
// store, telling whether their key is in a USB key, and judging their
// validity against a reference time.
#include "Certificate.h"

#include "core/Misc.h"
#include "platform/Memory.h"
#include "platform/Step.h"

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <cwctype>

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr ULONGLONG kTicksPerSecond = 10000000ULL;
constexpr ULONGLONG kTicksPerHour = 3600ULL * kTicksPerSecond;  // 36,000,000,000
constexpr ULONGLONG kSecondsPerDay = 86400ULL;

std::atomic<UsbKeyCertificateJudge> g_usbKeyJudge{nullptr};

// FILETIME stores a 64-bit count of 100-nanosecond ticks in two halves; joining them lets the
// times be compared and subtracted as plain integers.
ULONGLONG ToTicks(const FILETIME& time)
{
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::wstring Lower(std::wstring text)
{
    for (wchar_t& ch : text) {
        ch = static_cast<wchar_t>(towlower(ch));
    }
    return text;
}

// Whether text holds one of the entries, letter case aside; an empty list
// passes.
bool ContainsOneOf(const std::wstring& text, const std::vector<std::wstring>& entries)
{
    // An empty filter list means no restriction, so every text matches.
    if (entries.empty()) {
        return true;
    }
    const std::wstring lowered = Lower(text);
    for (const std::wstring& entry : entries) {
        // Both sides are lowered, so "ca" matches inside "O=Some CA"; this is a substring test,
        // while EqualsOneOf below needs the whole text to match.
        if (lowered.find(Lower(entry)) != std::wstring::npos) {
            return true;
        }
    }
    return false;
}

bool EqualsOneOf(const std::wstring& text, const std::vector<std::wstring>& entries)
{
    // Returns false on an empty list; callers test for an empty list before they call this.
    const std::wstring lowered = Lower(text);
    for (const std::wstring& entry : entries) {
        if (lowered == Lower(entry)) {
            return true;
        }
    }
    return false;
}

bool HasKeyUsage(PCCERT_CONTEXT pCertificate, DWORD dwWanted)
{
    BYTE usage[2] = {};
    // Only two bytes of the key-usage bit string are read; the first byte holds the low bits and
    // the second byte is shifted up by 8.
    if (!CertGetIntendedKeyUsage(kEncoding, pCertificate->pCertInfo, usage, sizeof(usage))) {
        return false;
    }
    const DWORD dwUsage = usage[0] | (static_cast<DWORD>(usage[1]) << 8);
    // Every wanted bit must be set: with wanted bits 0xA0 and usage 0x80, 0xA0 & 0x80 is 0x80, not
    // 0xA0, so the test fails.
    return (dwUsage & dwWanted) == dwWanted;
}

bool HasSubjectKeyId(PCCERT_CONTEXT pCertificate, const std::vector<std::wstring>& ids)
{
    DWORD cbId = 0;
    // The first call asks only for the size; a missing property or zero size means the certificate
    // has no key id to match.
    if (!CertGetCertificateContextProperty(pCertificate, CERT_KEY_IDENTIFIER_PROP_ID, NULL, &cbId) || cbId == 0) {
        return false;
    }
    std::vector<BYTE> id(cbId);
    if (!CertGetCertificateContextProperty(pCertificate, CERT_KEY_IDENTIFIER_PROP_ID, id.data(), &cbId)) {
        return false;
    }
    std::wstring hex;
    // The id bytes are turned into hex text, and that text is compared with the filter entries,
    // letter case aside.
    if (FAILED(ConvertHexDataToString(id.data(), cbId, hex))) {
        return false;
    }
    return EqualsOneOf(hex, ids);
}

bool HasProvider(PCCERT_CONTEXT pCertificate, const std::vector<std::wstring>& providers)
{
    DWORD cbInfo = 0;
    if (!CertGetCertificateContextProperty(pCertificate, CERT_KEY_PROV_INFO_PROP_ID, NULL, &cbInfo) || cbInfo == 0) {
        return false;
    }
    std::vector<BYTE> buffer(cbInfo);
    if (!CertGetCertificateContextProperty(pCertificate, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &cbInfo)) {
        return false;
    }
    // The buffer holds the CRYPT_KEY_PROV_INFO structure and the data it points to, so pInfo stays
    // valid only while buffer lives.
    const auto* pInfo = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    return pInfo->pwszProvName != NULL && EqualsOneOf(pInfo->pwszProvName, providers);
}

bool PrivateKeyAcquirable(PCCERT_CONTEXT pCertificate)
{
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hKey = 0;
    DWORD dwKeySpec = 0;
    BOOL bCallerFree = FALSE;
    // The silent flag keeps the key lookup from showing any prompt; the handle is needed only to
    // prove the key can be reached.
    if (!CryptAcquireCertificatePrivateKey(pCertificate, CRYPT_ACQUIRE_SILENT_FLAG, NULL, &hKey, &dwKeySpec,
                                           &bCallerFree)) {
        return false;
    }
    // The handle is released only when the API says the caller owns it.
    if (bCallerFree) {
        CryptReleaseContext(hKey, 0);
    }
    return true;
}

HRESULT FreeableText(const std::wstring& text, LPWSTR* lppwText)
{
    // The copy holds text.size() + 1 characters so the terminator is copied too; the buffer is
    // released to the caller only after the copy is done.
    UniqueBuffer<WCHAR> copy(AllocateArray<WCHAR>(text.size() + 1));
    if (!copy) {
        return E_OUTOFMEMORY;
    }
    wmemcpy(copy.get(), text.c_str(), text.size() + 1);
    *lppwText = copy.release();
    return S_OK;
}

}  // namespace

HRESULT GetCertificateNameText(PCCERT_CONTEXT pCertificate, bool bIssuer, std::wstring& text)
{
    TraceHelper trace("GetCertificateNameText");
    STEP_IF("Check parameter", pCertificate == NULL, E_INVALIDARG);
    CERT_NAME_BLOB* pName = bIssuer ? &pCertificate->pCertInfo->Issuer : &pCertificate->pCertInfo->Subject;
    const DWORD dwType = CERT_X500_NAME_STR;
    // Called first with no buffer to learn the length in characters, terminator included; zero
    // means the name could not be converted.
    const DWORD cchName = CertNameToStrW(kEncoding, pName, dwType, NULL, 0);
    STEP_IF("CertNameToStr", cchName == 0, E_FAIL);
    std::vector<WCHAR> name(cchName);
    CertNameToStrW(kEncoding, pName, dwType, name.data(), cchName);
    text.assign(name.data());
    return S_OK;
}

// ---- Filters ---------------------------------------------------------------------------

void ParseFilters(LPCWSTR lpwFilter, std::vector<std::wstring>& entries)
{
    // Cleared first so a NULL filter leaves an empty list, which the checks treat as matching
    // everything.
    entries.clear();
    if (lpwFilter == NULL) {
        return;
    }
    std::wstring entry;
    for (const wchar_t* p = lpwFilter;; ++p) {
        // '#' splits entries, and empty pieces are dropped: "a##b#" gives "a" and "b".
        if (*p == L'#' || *p == L'\0') {
            if (!entry.empty()) {
                entries.push_back(entry);
            }
            entry.clear();
            if (*p == L'\0') {
                break;
            }
        } else {
            entry += *p;
        }
    }
}

bool CheckCertSubjectName(PCCERT_CONTEXT pCertificate, const std::vector<std::wstring>& entries)
{
    std::wstring subject;
    // With no entries nothing is converted and the certificate passes.
    if (entries.empty()) {
        return true;
    }
    return SUCCEEDED(GetCertificateNameText(pCertificate, false, subject)) && ContainsOneOf(subject, entries);
}

bool CheckCertIssuer(PCCERT_CONTEXT pCertificate, const std::vector<std::wstring>& entries)
{
    std::wstring issuer;
    if (entries.empty()) {
        return true;
    }
    return SUCCEEDED(GetCertificateNameText(pCertificate, true, issuer)) && ContainsOneOf(issuer, entries);
}

bool FilterCertificates(PCCERT_CONTEXT pCertificate, const std::vector<std::wstring>& subjects,
                        const std::vector<std::wstring>& issuers, const CertificateOtherFilter* pOther)
{
    // Subject and issuer tests run first; pOther adds key usage, key id, provider and private key
    // tests, each skipped when its field is 0, empty or false.
    if (pCertificate == NULL || !CheckCertSubjectName(pCertificate, subjects) ||
        !CheckCertIssuer(pCertificate, issuers)) {
        return false;
    }
    if (pOther == NULL) {
        return true;
    }
    if (pOther->dwKeyUsage != 0 && !HasKeyUsage(pCertificate, pOther->dwKeyUsage)) {
        return false;
    }
    // The same list is reused for the key-id and provider filters; ParseFilters clears it before
    // each parse.
    std::vector<std::wstring> list;
    ParseFilters(pOther->lpwSubjectKeyId, list);
    if (!list.empty() && !HasSubjectKeyId(pCertificate, list)) {
        return false;
    }
    ParseFilters(pOther->lpwProvider, list);
    if (!list.empty() && !HasProvider(pCertificate, list)) {
        return false;
    }
    // The private key is tested last, after the property reads.
    return !pOther->bPrivateKey || PrivateKeyAcquirable(pCertificate);
}

HRESULT GetSignCertificateList(LPCWSTR lpwSubject, LPCWSTR lpwIssuer, const CertificateOtherFilter* pOther,
                               std::vector<UniqueCertContext>& certificates)
{
    TraceHelper trace("GetSignCertificateList");
    certificates.clear();
    std::vector<std::wstring> subjects, issuers;
    ParseFilters(lpwSubject, subjects);
    ParseFilters(lpwIssuer, issuers);
    // The current user's "MY" store is opened read-only.
    UniqueCertStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0,
                                        CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"MY"));
    STEP_IF("hCertStore == NULL", !store, LastErrorResult());
    PCCERT_CONTEXT pCertificate = NULL;
    // Passing the previous context lets CertEnumCertificatesInStore free it on each step, so a
    // kept certificate must be duplicated to stay valid after the loop moves on.
    while ((pCertificate = CertEnumCertificatesInStore(store.get(), pCertificate)) != NULL) {
        if (FilterCertificates(pCertificate, subjects, issuers, pOther)) {
            certificates.emplace_back(CertDuplicateCertificateContext(pCertificate));
        }
    }
    wchar_t wszCount[16] = {};
    // At most 15 characters plus the terminator are written, which is more than the ten digits an
    // unsigned count can need.
    _snwprintf(wszCount, 15, L"%u", static_cast<unsigned>(certificates.size()));
    LogValue(trace.Name(), "Found", wszCount);
    return S_OK;
}

// ---- One certificate -------------------------------------------------------------------

HRESULT IsUsbKeyCertifciate(PCCERT_CONTEXT pCertificate, DWORD* pdwUsbKey)
{
    TraceHelper trace("IsUsbKeyCertifciate");
    STEP_IF("Check parameter", pCertificate == NULL || pdwUsbKey == NULL, E_INVALIDARG);
    *pdwUsbKey = 0;
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hProv = 0;
    DWORD dwKeySpec = 0;
    BOOL bCallerFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(pCertificate, 0, NULL, &hProv, &dwKeySpec, &bCallerFree)) {
        LOG_STEP_FAILURE("CryptAcquireCertificatePrivateKey", "no private key", LastErrorResult());
        return S_OK;
    }
    // Ownership of the handle is taken only when bCallerFree says the caller must release it;
    // otherwise it is wrapped as 0.
    UniqueCryptProv owned(bCallerFree ? hProv : 0);
    DWORD dwImpType = 0;
    DWORD cbImpType = sizeof(dwImpType);
    STEP_BOOL("CryptGetProvParam(PP_IMPTYPE)",
              CryptGetProvParam(hProv, PP_IMPTYPE, reinterpret_cast<BYTE*>(&dwImpType), &cbImpType, 0));
    *pdwUsbKey = (dwImpType & CRYPT_IMPL_HARDWARE) ? 1 : 0;
    return S_OK;
}

UsbKeyCertificateJudge SetUsbKeyCertificateJudge(UsbKeyCertificateJudge judge)
{
    // Swaps in a replacement for IsUsbKeyCertifciate and returns the previous judge; a null judge
    // restores the built-in test.
    return g_usbKeyJudge.exchange(judge);
}

HRESULT CheckCertifcateTime(PCCERT_CONTEXT pCertificate, const FILETIME* pReferenceTime, DWORD dwWarningHours,
                            DWORD* pdwState)
{
    TraceHelper trace("CheckCertifcateTime");
    STEP_IF("Check parameter", pCertificate == NULL || pReferenceTime == NULL || pdwState == NULL, E_INVALIDARG);
    // Both times are compared as raw tick counts, so the caller's reference must use the same time
    // base as NotAfter.
    const ULONGLONG notAfter = ToTicks(pCertificate->pCertInfo->NotAfter);
    const ULONGLONG reference = ToTicks(*pReferenceTime);
    // A span that would pass the end of the file-time range reaches to its end.
    const ULONGLONG span = dwWarningHours > ~0ULL / kTicksPerHour ? ~0ULL : dwWarningHours * kTicksPerHour;
    // With 24 hours, span is 24 × 36,000,000,000 = 864,000,000,000 ticks; the hours cap is ~0 /
    // 36,000,000,000 = 512,409,557, and any larger value saturates the span.
    const ULONGLONG warnFrom = reference > ~0ULL - span ? ~0ULL : reference + span;
    // An end before the reference is expired; an end in [reference, reference + span) is about to
    // expire; a later end is valid.
    if (notAfter < reference) {
        *pdwState = CERT_TIME_EXPIRED;
    } else if (notAfter < warnFrom) {
        *pdwState = CERT_TIME_WILL_EXPIRE;
    } else {
        *pdwState = CERT_TIME_VALID;
    }
    return S_OK;
}

HRESULT QuerySerialNumber(PCCERT_CONTEXT pCertificate, LPWSTR* lppwSerial)
{
    TraceHelper trace("QuerySerialNumber");
    STEP_IF("Check parameter", pCertificate == NULL || lppwSerial == NULL, E_INVALIDARG);
    *lppwSerial = NULL;
    const CRYPT_INTEGER_BLOB& serial = pCertificate->pCertInfo->SerialNumber;
    // A zero-length serial gives an empty byte vector here.
    std::vector<BYTE> bytes(serial.pbData, serial.pbData + serial.cbData);
    std::reverse(bytes.begin(), bytes.end());  // stored least significant byte first
    std::wstring hex;
    STEP_HR("ConvertHexDataToString", ConvertHexDataToString(bytes.data(), bytes.size(), hex));
    STEP_HR("New buffer", FreeableText(hex, lppwSerial));
    return S_OK;
}

HRESULT GetCertWillExpireTimeSpanFrom(PCCERT_CONTEXT pCertificate, const FILETIME* pNow, DWORD* pdwDays)
{
    TraceHelper trace("GetCertWillExpireTimeSpan");
    STEP_IF("Check parameter", pCertificate == NULL || pNow == NULL || pdwDays == NULL, E_INVALIDARG);
    *pdwDays = 0;
    const ULONGLONG notAfter = ToTicks(pCertificate->pCertInfo->NotAfter);
    const ULONGLONG now = ToTicks(*pNow);
    // A certificate that is already past its end, or ends exactly now, is an error, not zero days.
    STEP_IF("uLargeCertToDate.QuadPart <= uLargeLocalTime.QuadPart", notAfter <= now, E_FAIL);
    // Whole seconds are taken first, then rounded up to days: 90,000 s gives (90,000 + 86,399) /
    // 86,400 = 2, exactly 86,400 s gives 1, and half a second left truncates to 0 s and 0 days.
    const ULONGLONG seconds = (notAfter - now) / kTicksPerSecond;
    *pdwDays = static_cast<DWORD>((seconds + kSecondsPerDay - 1) / kSecondsPerDay);
    return S_OK;
}

HRESULT GetCertWillExpireTimeSpan(PCCERT_CONTEXT pCertificate, DWORD* pdwDays)
{
    TraceHelper trace("GetCertWillExpireTimeSpan");
    STEP_IF("Check parameter", pCertificate == NULL || pdwDays == NULL, E_INVALIDARG);
    // NotAfter is UTC, so the comparison is with UTC too.
    SYSTEMTIME now = {};
    GetSystemTime(&now);
    FILETIME nowFile = {};
    STEP_BOOL("SystemTimeToFileTime Failed.", SystemTimeToFileTime(&now, &nowFile));
    STEP_HR("GetCertWillExpireTimeSpanFrom", GetCertWillExpireTimeSpanFrom(pCertificate, &nowFile, pdwDays));
    return S_OK;
}

// ---- The bank-certificate item -----------------------------------------------------------

HRESULT GetSpecifyBankCertificates(const FILETIME* pReferenceTime, DWORD dwWarningHours,
                                   std::vector<BankCertificateEntry>& entries)
{
    TraceHelper trace("GetSpecifyBankCertificates");
    STEP_IF("Check parameter", pReferenceTime == NULL, E_INVALIDARG);
    entries.clear();
    std::vector<UniqueCertContext> certificates;
    STEP_HR("GetSignCertificateList",
            GetSignCertificateList(BANK_CERTIFICATE_SUBJECT_FILTER, NULL, NULL, certificates));
    // The judge is loaded once, so every certificate in this call is judged by the same function
    // even if it is swapped meanwhile.
    const UsbKeyCertificateJudge judge = g_usbKeyJudge.load();
    for (const UniqueCertContext& certificate : certificates) {
        BankCertificateEntry entry;
        // An installed judge replaces the built-in private-key test.
        STEP_HR("IsUsbKeyCertifciate", judge != nullptr ? judge(certificate.get(), &entry.UsbKey)
                                                        : IsUsbKeyCertifciate(certificate.get(), &entry.UsbKey));
        if (entry.UsbKey == 0) {
            continue;  // a key kept in software is not the bank's
        }
        STEP_HR("CheckCertifcateTime",
                CheckCertifcateTime(certificate.get(), pReferenceTime, dwWarningHours, &entry.TimeState));
        entry.WillExpire = entry.TimeState == CERT_TIME_WILL_EXPIRE ? 1 : 0;
        LPWSTR lpwText = NULL;
        // Each returned text is copied into the entry and its buffer freed at once; the pointer is
        // reset so the next call starts from NULL.
        STEP_HR("GetCertificateCN", GetCertificateCN(certificate.get(), &lpwText));
        entry.CommonName = lpwText;
        FreeBuffer(lpwText);
        lpwText = NULL;
        STEP_HR("QuerySerialNumber", QuerySerialNumber(certificate.get(), &lpwText));
        entry.SerialNumber = lpwText;
        FreeBuffer(lpwText);
        // The label joins the two texts: a common name "X" and serial "01AB" give "X, SN=01AB".
        entry.Label = entry.CommonName + L", SN=" + entry.SerialNumber;
        STEP_HR("GetCertificateNameText", GetCertificateNameText(certificate.get(), false, entry.Subject));
        STEP_HR("GetCertificateNameText", GetCertificateNameText(certificate.get(), true, entry.Issuer));
        // The raw NotBefore and NotAfter are kept alongside TimeState.
        entry.NotBefore = certificate.get()->pCertInfo->NotBefore;
        entry.NotAfter = certificate.get()->pCertInfo->NotAfter;
        LogValue(trace.Name(), "Certificate", entry.Label.c_str());
        entries.push_back(std::move(entry));
    }
    return S_OK;
}
