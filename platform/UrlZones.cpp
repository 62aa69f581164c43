/*
 * Maps URL patterns to security zones through the registry under HKEY_CURRENT_USER, and sets zone
 * action policies. ParsePattern splits a pattern into a lower-case scheme and host and decides
 * where it belongs. A numeric address goes under ZoneMap\Ranges, in a "Range<n>" key with a
 * ":Range" address string. A name goes under ZoneMap\Domains, as a key for its last two labels
 * with an optional subkey for the rest. In both places each scheme is a DWORD value holding the
 * zone. The WithFallback functions call the urlmon interfaces first and use these registry forms
 * only when the call returns E_NOTIMPL. Listed patterns come back through StringEnumerator, an
 * IEnumString over its own list of texts.
 */
#include "UrlZones.h"

#include "Owners.h"
#include "Step.h"

#include <cwchar>
#include <cwctype>
#include <new>

const wchar_t kInternetSettingsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

namespace {

const std::wstring kDomainsKey = std::wstring(kInternetSettingsKey) + L"\\ZoneMap\\Domains";
const std::wstring kRangesKey = std::wstring(kInternetSettingsKey) + L"\\ZoneMap\\Ranges";
constexpr wchar_t kRangeValue[] = L":Range";
// Name buffers hold this many characters plus one for the terminator that the enumeration calls
// write.
constexpr DWORD kMaxNameChars = 16384;

// ---------------------------------------------------------------------------
// Patterns

struct ZonePattern {
    std::wstring scheme;  // lower case, "*" for every scheme
    std::wstring host;    // lower case
    bool bRange = false;  // an address (range): kept under Ranges
    std::wstring domain;  // Domains: the host's last two labels
    std::wstring rest;    // Domains: the labels before them, or empty
};

bool IsSchemeChar(wchar_t c) { return iswalnum(c) || c == L'+' || c == L'-' || c == L'.'; }
// Only ASCII letters and digits pass the alphanumeric test, so a host with any non-ASCII character
// is rejected with E_INVALIDARG.
bool IsHostChar(wchar_t c) { return (c < 0x80 && iswalnum(c)) || c == L'-' || c == L'.' || c == L'*' || c == L'_'; }

std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(towlower(c));
    }
    return text;
}

HRESULT ParsePattern(LPCWSTR lpwPattern, ZonePattern& pattern)
{
    const std::wstring text = lpwPattern;
    // The separator must exist and must not open the text: "://a.test" and "a.test" both fail.
    const size_t separator = text.find(L"://");
    if (separator == std::wstring::npos || separator == 0) {
        return E_INVALIDARG;
    }
    pattern.scheme = Lower(text.substr(0, separator));
    // A lone "*" skips the character check, since '*' is not a scheme character.
    if (pattern.scheme != L"*") {
        for (wchar_t c : pattern.scheme) {
            if (!IsSchemeChar(c)) {
                return E_INVALIDARG;
            }
        }
    }
    std::wstring host = text.substr(separator + 3);
    if (!host.empty() && host.back() == L'/') {
        host.pop_back();
    }
    // Rejecting leading dots, trailing dots and empty labels also guarantees that no dot sits at
    // position 0, which the rfind below relies on.
    if (host.empty() || host.front() == L'.' || host.back() == L'.' || host.find(L"..") != std::wstring::npos) {
        return E_INVALIDARG;
    }
    // A host is an address when it holds at least one digit and nothing but digits, '.', '-' and
    // '*'. So "10.0.*.*" is a range, while "*" (no digit) and "1-2.test" (letters) take the
    // Domains form.
    bool bAddress = true;
    bool bDigit = false;
    for (wchar_t c : host) {
        if (!IsHostChar(c)) {
            return E_INVALIDARG;
        }
        if (iswdigit(c)) {
            bDigit = true;
        } else if (c != L'.' && c != L'-' && c != L'*') {
            bAddress = false;
        }
    }
    pattern.host = Lower(host);
    pattern.bRange = bAddress && bDigit;
    if (!pattern.bRange) {
        // "ebank.varden.test": domain "varden.test", rest "ebank".
        size_t cut = pattern.host.rfind(L'.');
        if (cut != std::wstring::npos) {
            // For "a.b.c.d" the last dot is at 5 and the one before it at 3, giving domain "c.d"
            // and rest "a.b". A host with a single dot, such as "varden.test", finds no second dot
            // and is kept whole as the domain. Subtracting one cannot underflow because the host
            // never starts with a dot.
            cut = pattern.host.rfind(L'.', cut - 1);
        }
        if (cut == std::wstring::npos) {
            pattern.domain = pattern.host;
            pattern.rest.clear();
        } else {
            pattern.domain = pattern.host.substr(cut + 1);
            pattern.rest = pattern.host.substr(0, cut);
        }
        // A wildcard may appear only in the rest: "*.varden.test" is accepted, but "*.test" puts
        // '*' in the domain and is rejected.
        if (pattern.domain.find(L'*') != std::wstring::npos) {
            return E_INVALIDARG;
        }
    }
    return S_OK;
}

// ---------------------------------------------------------------------------
// Registry pieces

HKEY RootOf(URLZONEREG urlZoneReg) { return urlZoneReg == URLZONEREG_HKLM ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// The zone of a scheme value: true when the value exists as a DWORD.
bool QueryZoneValue(HKEY hKey, LPCWSTR lpwScheme, DWORD* pdwZone)
{
    DWORD dwType = 0;
    DWORD dwZone = 0;
    DWORD cbData = sizeof(dwZone);
    // The type and size checks make a string or binary value with the scheme's name count as no
    // mapping.
    if (RegQueryValueExW(hKey, lpwScheme, NULL, &dwType, reinterpret_cast<BYTE*>(&dwZone), &cbData) != ERROR_SUCCESS ||
        dwType != REG_DWORD || cbData != sizeof(dwZone)) {
        return false;
    }
    *pdwZone = dwZone;
    return true;
}

bool ValueExists(HKEY hKey, LPCWSTR lpwName)
{
    // With null buffers this tests only that the value exists, whatever its type.
    return RegQueryValueExW(hKey, lpwName, NULL, NULL, NULL, NULL) == ERROR_SUCCESS;
}

// Subkey names of a key; a missing key has none.
HRESULT SubkeyNames(HKEY hKey, std::vector<std::wstring>& names)
{
    names.clear();
    std::vector<wchar_t> name(kMaxNameChars + 1);
    for (DWORD dwIndex = 0;; ++dwIndex) {
        // cchName is reset on every pass because each call overwrites it with the length of the
        // name it returned.
        DWORD cchName = static_cast<DWORD>(name.size());
        const LONG lResult = RegEnumKeyExW(hKey, dwIndex, name.data(), &cchName, NULL, NULL, NULL, NULL);
        if (lResult == ERROR_NO_MORE_ITEMS) {
            return S_OK;
        }
        if (lResult != ERROR_SUCCESS) {
            // On any other error the function fails, and the names read so far remain in names.
            return HResultFromStatus(lResult);
        }
        names.emplace_back(name.data(), cchName);
    }
}

// The scheme values of a key that map to dwZone.
HRESULT SchemesOfZone(HKEY hKey, DWORD dwZone, std::vector<std::wstring>& schemes)
{
    schemes.clear();
    std::vector<wchar_t> name(kMaxNameChars + 1);
    for (DWORD dwIndex = 0;; ++dwIndex) {
        DWORD cchName = static_cast<DWORD>(name.size());
        DWORD dwType = 0;
        DWORD dwValue = 0;
        DWORD cbData = sizeof(dwValue);
        LONG lResult = RegEnumValueW(hKey, dwIndex, name.data(), &cchName, NULL, &dwType,
                                     reinterpret_cast<BYTE*>(&dwValue), &cbData);
        if (lResult == ERROR_NO_MORE_ITEMS) {
            return S_OK;
        }
        // The index still advances, so a value that does not fit is skipped rather than retried.
        if (lResult == ERROR_MORE_DATA) {
            continue;  // longer than a DWORD: not a zone
        }
        if (lResult != ERROR_SUCCESS) {
            return HResultFromStatus(lResult);
        }
        // Names starting with ':' are excluded, so the ":Range" entry of a range key is never
        // reported as a scheme.
        if (dwType == REG_DWORD && cbData == sizeof(dwValue) && dwValue == dwZone && name[0] != L':') {
            schemes.emplace_back(name.data(), cchName);
        }
    }
}

bool KeyIsEmpty(HKEY hKey)
{
    DWORD cSubKeys = 0;
    DWORD cValues = 0;
    // If the key cannot be queried it counts as not empty, so DeleteKeyIfEmpty leaves it in place.
    if (RegQueryInfoKeyW(hKey, NULL, NULL, NULL, &cSubKeys, NULL, NULL, &cValues, NULL, NULL, NULL, NULL) !=
        ERROR_SUCCESS) {
        return false;
    }
    return cSubKeys == 0 && cValues == 0;
}

// Deletes hParent\lpwName when it holds nothing.
void DeleteKeyIfEmpty(HKEY hParent, const std::wstring& name)
{
    UniqueHKey key;
    if (RegOpenKeyExW(hParent, name.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
        return;
    }
    const bool bEmpty = KeyIsEmpty(key.get());
    // The handle is closed before the key is deleted through its parent.
    key.reset();
    if (bEmpty) {
        RegDeleteKeyW(hParent, name.c_str());
    }
}

// The Ranges subkey whose ":Range" is the address, or empty.
HRESULT FindRange(HKEY hRanges, const std::wstring& address, std::wstring& found, std::vector<std::wstring>& all)
{
    found.clear();
    // all receives every subkey name even when a match is found, so CreateRangeMapping can choose
    // a free name from it.
    HRESULT hr = SubkeyNames(hRanges, all);
    if (FAILED(hr)) {
        return hr;
    }
    for (const std::wstring& name : all) {
        UniqueHKey range;
        if (RegOpenKeyExW(hRanges, name.c_str(), 0, KEY_READ, range.put()) != ERROR_SUCCESS) {
            continue;
        }
        wchar_t text[256] = {};
        DWORD dwType = 0;
        // One wchar_t is held back so the buffer stays zero-terminated. A longer value fails the
        // query and its key is skipped. Addresses are compared without regard to case.
        DWORD cbText = sizeof(text) - sizeof(wchar_t);
        if (RegQueryValueExW(range.get(), kRangeValue, NULL, &dwType, reinterpret_cast<BYTE*>(text), &cbText) ==
                ERROR_SUCCESS &&
            dwType == REG_SZ && _wcsicmp(text, address.c_str()) == 0) {
            found = name;
            return S_OK;
        }
    }
    return S_OK;
}

HRESULT CreateDomainMapping(DWORD dwZone, const ZonePattern& pattern)
{
    TraceHelper trace("CreateDomainMapping");
    // For "ebank.varden.test" this is Domains\varden.test\ebank. For "a.b.c.d" the rest "a.b"
    // becomes a single subkey literally named "a.b".
    std::wstring path = kDomainsKey + L"\\" + pattern.domain;
    if (!pattern.rest.empty()) {
        path += L"\\" + pattern.rest;
    }
    UniqueHKey key;
    STEP_WIN32("RegCreateKeyEx", RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, NULL, REG_OPTION_NON_VOLATILE,
                                                 KEY_READ | KEY_SET_VALUE, NULL, key.put(), NULL));
    // Any existing value with the scheme's name, of any type, fails with ERROR_FILE_EXISTS before
    // anything is written.
    STEP_IF("Check mapping", ValueExists(key.get(), pattern.scheme.c_str()), HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
    STEP_WIN32("RegSetValueEx", RegSetValueExW(key.get(), pattern.scheme.c_str(), 0, REG_DWORD,
                                               reinterpret_cast<const BYTE*>(&dwZone), sizeof(dwZone)));
    return S_OK;
}

HRESULT DeleteDomainMapping(DWORD dwZone, const ZonePattern& pattern)
{
    TraceHelper trace("DeleteDomainMapping");
    UniqueHKey domains;
    // Each level is opened in turn; a missing domain or host key fails with the error of that
    // open.
    STEP_WIN32("RegOpenKeyEx(Domains)",
               RegOpenKeyExW(HKEY_CURRENT_USER, kDomainsKey.c_str(), 0, KEY_READ | KEY_WRITE, domains.put()));
    UniqueHKey domain;
    STEP_WIN32("RegOpenKeyEx(domain)",
               RegOpenKeyExW(domains.get(), pattern.domain.c_str(), 0, KEY_READ | KEY_WRITE, domain.put()));
    UniqueHKey rest;
    HKEY hMapping = domain.get();
    if (!pattern.rest.empty()) {
        STEP_WIN32("RegOpenKeyEx(host)",
                   RegOpenKeyExW(domain.get(), pattern.rest.c_str(), 0, KEY_READ | KEY_WRITE, rest.put()));
        hMapping = rest.get();
    }
    DWORD dwMapped = 0;
    // Only a DWORD value equal to dwZone is deleted; a mapping to another zone is reported as
    // ERROR_FILE_NOT_FOUND and left alone.
    STEP_IF("Check mapping", !QueryZoneValue(hMapping, pattern.scheme.c_str(), &dwMapped) || dwMapped != dwZone,
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    STEP_WIN32("RegDeleteValue", RegDeleteValueW(hMapping, pattern.scheme.c_str()));
    // Handles are released child first, so once an empty host key is removed the domain key can
    // itself be found empty and removed.
    rest.reset();
    if (!pattern.rest.empty()) {
        DeleteKeyIfEmpty(domain.get(), pattern.rest);
    }
    domain.reset();
    DeleteKeyIfEmpty(domains.get(), pattern.domain);
    return S_OK;
}

HRESULT CreateRangeMapping(DWORD dwZone, const ZonePattern& pattern)
{
    TraceHelper trace("CreateRangeMapping");
    UniqueHKey ranges;
    STEP_WIN32("RegCreateKeyEx(Ranges)", RegCreateKeyExW(HKEY_CURRENT_USER, kRangesKey.c_str(), 0, NULL,
                                                         REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, NULL,
                                                         ranges.put(), NULL));
    std::wstring name;
    std::vector<std::wstring> names;
    // An address that already has a range key reuses it, so several schemes for one address share
    // a single key.
    STEP_HR("FindRange", FindRange(ranges.get(), pattern.host, name, names));
    if (name.empty()) {
        // The first free "Range<n>".
        for (unsigned n = 1; name.empty(); ++n) {
            wchar_t candidate[32];
            swprintf(candidate, 32, L"Range%u", n);
            bool bTaken = false;
            for (const std::wstring& existing : names) {
                bTaken = bTaken || _wcsicmp(existing.c_str(), candidate) == 0;
            }
            if (!bTaken) {
                name = candidate;
            }
        }
    }
    UniqueHKey range;
    STEP_WIN32("RegCreateKeyEx(Range)", RegCreateKeyExW(ranges.get(), name.c_str(), 0, NULL, REG_OPTION_NON_VOLATILE,
                                                        KEY_READ | KEY_SET_VALUE, NULL, range.put(), NULL));
    STEP_IF("Check mapping", ValueExists(range.get(), pattern.scheme.c_str()), HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
    // The byte count includes the terminating zero.
    const DWORD cbAddress = static_cast<DWORD>((pattern.host.size() + 1) * sizeof(wchar_t));
    STEP_WIN32("RegSetValueEx(:Range)", RegSetValueExW(range.get(), kRangeValue, 0, REG_SZ,
                                                       reinterpret_cast<const BYTE*>(pattern.host.c_str()), cbAddress));
    STEP_WIN32("RegSetValueEx", RegSetValueExW(range.get(), pattern.scheme.c_str(), 0, REG_DWORD,
                                               reinterpret_cast<const BYTE*>(&dwZone), sizeof(dwZone)));
    return S_OK;
}

HRESULT DeleteRangeMapping(DWORD dwZone, const ZonePattern& pattern)
{
    TraceHelper trace("DeleteRangeMapping");
    UniqueHKey ranges;
    STEP_WIN32("RegOpenKeyEx(Ranges)",
               RegOpenKeyExW(HKEY_CURRENT_USER, kRangesKey.c_str(), 0, KEY_READ | KEY_WRITE, ranges.put()));
    std::wstring name;
    std::vector<std::wstring> names;
    STEP_HR("FindRange", FindRange(ranges.get(), pattern.host, name, names));
    STEP_IF("Check range", name.empty(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    UniqueHKey range;
    STEP_WIN32("RegOpenKeyEx(Range)", RegOpenKeyExW(ranges.get(), name.c_str(), 0, KEY_READ | KEY_WRITE, range.put()));
    DWORD dwMapped = 0;
    STEP_IF("Check mapping", !QueryZoneValue(range.get(), pattern.scheme.c_str(), &dwMapped) || dwMapped != dwZone,
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    STEP_WIN32("RegDeleteValue", RegDeleteValueW(range.get(), pattern.scheme.c_str()));
    // A range with nothing left but its address goes.
    DWORD cSubKeys = 0;
    DWORD cValues = 0;
    // After the scheme value is removed, a key whose only remaining value is ":Range" and which
    // has no subkeys is deleted.
    if (RegQueryInfoKeyW(range.get(), NULL, NULL, NULL, &cSubKeys, NULL, NULL, &cValues, NULL, NULL, NULL, NULL) ==
            ERROR_SUCCESS &&
        cSubKeys == 0 && cValues == 1 && ValueExists(range.get(), kRangeValue)) {
        range.reset();
        RegDeleteKeyW(ranges.get(), name.c_str());
    }
    return S_OK;
}

// ---------------------------------------------------------------------------
// IEnumString over a list of texts

class StringEnumerator final : public IEnumString {
public:
    explicit StringEnumerator(std::vector<std::wstring> texts) : m_texts(std::move(texts)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == NULL) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEnumString)) {
            *ppv = static_cast<IEnumString*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = NULL;
        return E_NOINTERFACE;
    }
    // The count starts at 1, so the creator holds the first reference; the private destructor
    // makes Release the only path to deletion.
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&m_cRef); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG cRef = InterlockedDecrement(&m_cRef);
        if (cRef == 0) {
            delete this;
        }
        return cRef;
    }

    HRESULT STDMETHODCALLTYPE Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) override
    {
        // pceltFetched may be null only when a single element is requested.
        if (rgelt == NULL || (celt > 1 && pceltFetched == NULL)) {
            return E_POINTER;
        }
        ULONG cFetched = 0;
        while (cFetched < celt && m_next < m_texts.size()) {
            const std::wstring& text = m_texts[m_next];
            // Each string goes to the caller as a CoTaskMemAlloc copy including its terminator, to
            // be freed with CoTaskMemFree.
            const size_t cb = (text.size() + 1) * sizeof(wchar_t);
            LPOLESTR lpCopy = static_cast<LPOLESTR>(CoTaskMemAlloc(cb));
            if (lpCopy == NULL) {
                // On allocation failure the copies already handed out in this call are freed and
                // their slots set to null.
                for (ULONG i = 0; i < cFetched; ++i) {
                    CoTaskMemFree(rgelt[i]);
                    rgelt[i] = NULL;
                }
                return E_OUTOFMEMORY;
            }
            memcpy(lpCopy, text.c_str(), cb);
            rgelt[cFetched++] = lpCopy;
            ++m_next;
        }
        if (pceltFetched != NULL) {
            *pceltFetched = cFetched;
        }
        // With 3 texts left and celt 5, three copies are returned with S_FALSE.
        return cFetched == celt ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override
    {
        const size_t left = m_texts.size() - m_next;
        // With 2 texts left, Skip(5) moves to the end and returns S_FALSE.
        m_next += celt < left ? celt : left;
        return celt <= left ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override
    {
        m_next = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumString** ppEnum) override
    {
        if (ppEnum == NULL) {
            return E_POINTER;
        }
        // The clone gets its own copy of the texts and starts at the same position, with its own
        // reference count of 1.
        StringEnumerator* pClone = new (std::nothrow) StringEnumerator(m_texts);
        if (pClone == NULL) {
            *ppEnum = NULL;
            return E_OUTOFMEMORY;
        }
        pClone->m_next = m_next;
        *ppEnum = pClone;
        return S_OK;
    }

private:
    ~StringEnumerator() = default;
    LONG m_cRef = 1;
    std::vector<std::wstring> m_texts;
    size_t m_next = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Registry forms

HRESULT SetZoneActionPolicyInRegistry(DWORD dwZone, DWORD dwAction, const BYTE* pPolicy, DWORD cbPolicy,
                                      URLZONEREG urlZoneReg)
{
    TraceHelper trace("SetZoneActionPolicyInRegistry");
    // A policy of exactly four bytes is stored as REG_DWORD and any other size as REG_BINARY.
    STEP_IF("Check parameter", pPolicy == NULL || cbPolicy == 0, E_INVALIDARG);
    wchar_t zonePath[512];
    // Zone 3 gives "...\Internet Settings\Zones\3". The action is written in upper-case hex
    // without a prefix, so 0x1200 becomes "1200".
    swprintf(zonePath, 512, L"%ls\\Zones\\%lu", kInternetSettingsKey, dwZone);
    wchar_t actionName[16];
    swprintf(actionName, 16, L"%lX", dwAction);
    UniqueHKey key;
    // Only URLZONEREG_HKLM writes to HKEY_LOCAL_MACHINE; every other value writes to
    // HKEY_CURRENT_USER.
    STEP_WIN32("RegCreateKeyEx", RegCreateKeyExW(RootOf(urlZoneReg), zonePath, 0, NULL, REG_OPTION_NON_VOLATILE,
                                                 KEY_SET_VALUE, NULL, key.put(), NULL));
    STEP_WIN32("RegSetValueEx",
               RegSetValueExW(key.get(), actionName, 0, cbPolicy == sizeof(DWORD) ? REG_DWORD : REG_BINARY, pPolicy,
                              cbPolicy));
    return S_OK;
}

HRESULT SetZoneMappingInRegistry(DWORD dwZone, LPCWSTR lpwPattern, DWORD dwFlags)
{
    TraceHelper trace("SetZoneMappingInRegistry");
    // dwFlags must be exactly one of the two values; combined or other flags are rejected.
    STEP_IF("Check parameter", lpwPattern == NULL || (dwFlags != SZM_CREATE && dwFlags != SZM_DELETE), E_INVALIDARG);
    ZonePattern pattern;
    STEP_HR("ParsePattern", ParsePattern(lpwPattern, pattern));
    // Creation and deletion only ever touch HKEY_CURRENT_USER, whatever zone is given.
    if (dwFlags == SZM_CREATE) {
        // A pattern mapped already, to whichever zone, is left as it is.
        return pattern.bRange ? CreateRangeMapping(dwZone, pattern) : CreateDomainMapping(dwZone, pattern);
    }
    return pattern.bRange ? DeleteRangeMapping(dwZone, pattern) : DeleteDomainMapping(dwZone, pattern);
}

HRESULT GetZoneMappingsFromRegistry(DWORD dwZone, std::vector<std::wstring>& patterns)
{
    TraceHelper trace("GetZoneMappingsFromRegistry");
    patterns.clear();
    std::vector<std::wstring> schemes;
    UniqueHKey domains;
    // A missing Domains or Ranges key contributes no patterns. An error while enumerating returns
    // that error with the patterns gathered so far.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kDomainsKey.c_str(), 0, KEY_READ, domains.put()) == ERROR_SUCCESS) {
        std::vector<std::wstring> domainNames;
        STEP_HR("SubkeyNames(Domains)", SubkeyNames(domains.get(), domainNames));
        for (const std::wstring& domainName : domainNames) {
            UniqueHKey domain;
            if (RegOpenKeyExW(domains.get(), domainName.c_str(), 0, KEY_READ, domain.put()) != ERROR_SUCCESS) {
                continue;
            }
            STEP_HR("SchemesOfZone(domain)", SchemesOfZone(domain.get(), dwZone, schemes));
            for (const std::wstring& scheme : schemes) {
                patterns.push_back(scheme + L"://" + domainName);
            }
            std::vector<std::wstring> hostNames;
            STEP_HR("SubkeyNames(domain)", SubkeyNames(domain.get(), hostNames));
            for (const std::wstring& hostName : hostNames) {
                UniqueHKey host;
                if (RegOpenKeyExW(domain.get(), hostName.c_str(), 0, KEY_READ, host.put()) != ERROR_SUCCESS) {
                    continue;
                }
                STEP_HR("SchemesOfZone(host)", SchemesOfZone(host.get(), dwZone, schemes));
                for (const std::wstring& scheme : schemes) {
                    patterns.push_back(scheme + L"://" + hostName + L"." + domainName);
                }
            }
        }
    }
    UniqueHKey ranges;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRangesKey.c_str(), 0, KEY_READ, ranges.put()) == ERROR_SUCCESS) {
        std::vector<std::wstring> rangeNames;
        STEP_HR("SubkeyNames(Ranges)", SubkeyNames(ranges.get(), rangeNames));
        for (const std::wstring& rangeName : rangeNames) {
            UniqueHKey range;
            if (RegOpenKeyExW(ranges.get(), rangeName.c_str(), 0, KEY_READ, range.put()) != ERROR_SUCCESS) {
                continue;
            }
            wchar_t address[256] = {};
            DWORD dwType = 0;
            DWORD cbAddress = sizeof(address) - sizeof(wchar_t);
            // A range key without a readable, non-empty string ":Range" is skipped together with
            // all its schemes.
            if (RegQueryValueExW(range.get(), kRangeValue, NULL, &dwType, reinterpret_cast<BYTE*>(address),
                                 &cbAddress) != ERROR_SUCCESS ||
                dwType != REG_SZ || address[0] == L'\0') {
                continue;
            }
            STEP_HR("SchemesOfZone(range)", SchemesOfZone(range.get(), dwZone, schemes));
            for (const std::wstring& scheme : schemes) {
                patterns.push_back(scheme + L"://" + address);
            }
        }
    }
    return S_OK;
}

// ---------------------------------------------------------------------------
// urlmon first

HRESULT SetZoneActionPolicyWithFallback(IInternetZoneManager* pZoneManager, DWORD dwZone, DWORD dwAction,
                                        BYTE* pPolicy, DWORD cbPolicy, URLZONEREG urlZoneReg)
{
    TraceHelper trace("SetZoneActionPolicyWithFallback");
    STEP_IF("Check parameter", pZoneManager == NULL || pPolicy == NULL, E_INVALIDARG);
    const HRESULT hr = pZoneManager->SetZoneActionPolicy(dwZone, dwAction, pPolicy, cbPolicy, urlZoneReg);
    // Only E_NOTIMPL leads to the registry; success or any other failure from urlmon is returned
    // as it is.
    if (hr != E_NOTIMPL) {
        return hr;
    }
    LOG_STEP("SetZoneActionPolicy is not implemented: zone registry");
    return SetZoneActionPolicyInRegistry(dwZone, dwAction, pPolicy, cbPolicy, urlZoneReg);
}

HRESULT SetZoneMappingWithFallback(IInternetSecurityManager* pSecurityManager, DWORD dwZone, LPCWSTR lpwPattern,
                                   DWORD dwFlags)
{
    TraceHelper trace("SetZoneMappingWithFallback");
    STEP_IF("Check parameter", pSecurityManager == NULL || lpwPattern == NULL, E_INVALIDARG);
    const HRESULT hr = pSecurityManager->SetZoneMapping(dwZone, lpwPattern, dwFlags);
    if (hr != E_NOTIMPL) {
        return hr;
    }
    LOG_STEP("SetZoneMapping is not implemented: zone registry");
    return SetZoneMappingInRegistry(dwZone, lpwPattern, dwFlags);
}

HRESULT GetZoneMappingsWithFallback(IInternetSecurityManager* pSecurityManager, DWORD dwZone,
                                    IEnumString** ppEnumString, DWORD dwFlags)
{
    TraceHelper trace("GetZoneMappingsWithFallback");
    STEP_IF("Check parameter", pSecurityManager == NULL || ppEnumString == NULL, E_INVALIDARG);
    *ppEnumString = NULL;
    const HRESULT hr = pSecurityManager->GetZoneMappings(dwZone, ppEnumString, dwFlags);
    if (hr != E_NOTIMPL) {
        return hr;
    }
    // Any enumerator left by the call that returned E_NOTIMPL is released, so the caller receives
    // only the registry one.
    if (*ppEnumString != NULL) {
        (*ppEnumString)->Release();
        *ppEnumString = NULL;
    }
    LOG_STEP("GetZoneMappings is not implemented: zone registry");
    std::vector<std::wstring> patterns;
    STEP_HR("GetZoneMappingsFromRegistry", GetZoneMappingsFromRegistry(dwZone, patterns));
    // The caller owns the enumerator's initial reference.
    StringEnumerator* pEnumerator = new (std::nothrow) StringEnumerator(std::move(patterns));
    STEP_IF("new StringEnumerator", pEnumerator == NULL, E_OUTOFMEMORY);
    *ppEnumString = pEnumerator;
    return S_OK;
}
