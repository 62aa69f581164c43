/*
 * Composes the expiry notice for certificates on USB keys that were not in the known set.
 * GetArrivalNewKeyWillExpireCert skips keys that IsKnownKey finds and loads the resource pattern
 * once. For each remaining certificate in time state 1, it fills that pattern through
 * FormatCertExpiryNotice, using the whole days that DaysUntil computes. The pattern is filled by
 * plain text replacement, so the resource text is never treated as a printf format.
 */
#include "bankservice/KeyCertNotice.h"

#include "core/Settings.h"
#include "platform/Step.h"
#include "platform/Trace.h"
#include "platform/UIStrings.h"

namespace {

// File times count 100-nanosecond ticks, so one second is ten million of them.
constexpr ULONGLONG kTicksPerSecond = 10000000ULL;
constexpr ULONGLONG kSecondsPerDay = 86400ULL;

// A linear scan; a key is known only when both its type and its serial match one entry.
bool IsKnownKey(const USBKeyCSPInfoList& knownKeys, const USBKeyCSPInfo& key)
{
    for (const USBKeyCSPInfo& known : knownKeys) {
        if (known.Type == key.Type && known.KeySN == key.KeySN) {
            return true;
        }
    }
    return false;
}

// Only the first occurrence is replaced; a pattern without the field is left as it is.
void ReplaceFirst(std::wstring& text, const wchar_t* lpwField, const std::wstring& value)
{
    const size_t pos = text.find(lpwField);
    if (pos != std::wstring::npos) {
        text.replace(pos, wcslen(lpwField), value);
    }
}

}  // namespace

// A null reference time, or a SYSTEMTIME that will not convert, gives 0 rather than an error.
DWORD DaysUntil(const SYSTEMTIME& stNotAfter, const FILETIME* pReferenceTime)
{
    FILETIME ftNotAfter = {};
    if (pReferenceTime == NULL || !SystemTimeToFileTime(&stNotAfter, &ftNotAfter)) {
        return 0;
    }
    // The two 32-bit halves are joined into one tick count so the times can be compared and
    // subtracted.
    const ULONGLONG ullEnd = (static_cast<ULONGLONG>(ftNotAfter.dwHighDateTime) << 32) | ftNotAfter.dwLowDateTime;
    const ULONGLONG ullNow =
        (static_cast<ULONGLONG>(pReferenceTime->dwHighDateTime) << 32) | pReferenceTime->dwLowDateTime;
    if (ullEnd <= ullNow) {
        return 0;
    }
    // A started second counts whole too, so one tick left is one day.
    const ULONGLONG ullSeconds = (ullEnd - ullNow + kTicksPerSecond - 1) / kTicksPerSecond;
    // Example: 86,401 seconds left gives (86401 + 86399) / 86400 = 2 days, while exactly 86,400
    // seconds gives 1.
    const ULONGLONG ullDays = (ullSeconds + kSecondsPerDay - 1) / kSecondsPerDay;
    // Clamped so that a very distant end date cannot wrap the DWORD.
    return ullDays > 0xFFFFFFFFULL ? 0xFFFFFFFFUL : static_cast<DWORD>(ullDays);
}

std::wstring FormatCertExpiryNotice(LPCWSTR lpwPattern, const std::wstring& label, DWORD dwDays)
{
    std::wstring text = lpwPattern != NULL ? lpwPattern : L"";
    // The days first: the label may itself hold "%d".
    ReplaceFirst(text, L"%d", std::to_wstring(dwDays));
    const size_t pos = text.find(L"%ws");
    if (pos != std::wstring::npos) {
        // 3 is the length of "%ws"; the label goes in verbatim.
        text.replace(pos, 3, label);
    }
    return text;
}

HRESULT GetArrivalNewKeyWillExpireCert(const USBKeyCSPInfoList& knownKeys, const USBKeyCSPInfoList& newKeys,
                                       const FILETIME* pReferenceTime, std::wstring& text)
{
    TraceHelper trace("GetArrivalNewKeyWillExpireCert");
    text.clear();
    STEP_IF("Check parameter", pReferenceTime == NULL, E_INVALIDARG);
    // One pattern serves every line. A missing or empty string fails the whole call, rather than
    // producing lines without text.
    LPCWSTR lpwPattern = LoadResString(IDS_CERT_EXPIRY_NOTICE, GetLanguageIndex());
    STEP_IF("LoadResString", lpwPattern == NULL || lpwPattern[0] == L'\0', E_FAIL);
    for (const USBKeyCSPInfo& key : newKeys) {
        if (IsKnownKey(knownKeys, key)) {
            continue;
        }
        for (const USBKeyCertificateInfo& cert : key.Certificates) {
            // Certificates in any other time state add no line.
            if (cert.TimeState != 1) {
                continue;
            }
            // The common name stands in when the certificate has no display text.
            const std::wstring& label = cert.DisplayText.empty() ? cert.CommonName : cert.DisplayText;
            if (!text.empty()) {
                text += L"\r\n";
            }
            text += FormatCertExpiryNotice(lpwPattern, label, DaysUntil(cert.NotAfter, pReferenceTime));
        }
    }
    // S_FALSE tells the caller there is nothing to show.
    return text.empty() ? S_FALSE : S_OK;
}
