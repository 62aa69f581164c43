// The essential-service, antivirus and firewall checks: what they decide from
// what the current SecuritySource reads. The system's readers are in
// SecuritySystem.cpp.
#include "Security.h"

#include "platform/Owners.h"
#include "platform/Step.h"

namespace {

// The source installed by SetSecuritySource. Null makes CurrentSecuritySource fall back to the
// system's source. Every check in this file reads it, with no locking.
SecuritySource* g_pSource = nullptr;

// The first-generation Security Center namespace. kNamespace2 serves the second generation;
// ReadSecurityCenter picks between them by bSecondGeneration.
constexpr wchar_t kNamespace1[] = L"ROOT\\securitycenter";
constexpr wchar_t kNamespace2[] = L"ROOT\\securitycenter2";
// One antivirus query serves both generations. The firewall class is spelled FireWallProduct in
// the first query and FirewallProduct in the second, and each is passed as it stands.
constexpr wchar_t kQueryAntivirus[] = L"SELECT * FROM AntiVirusProduct";
constexpr wchar_t kQueryFirewall1[] = L"SELECT * FROM FireWallProduct";
constexpr wchar_t kQueryFirewall2[] = L"SELECT * FROM FirewallProduct";

// Returned by the Security Center readers for an edition or Windows version that their generation
// does not serve.
constexpr HRESULT kNotThisWindows = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);

// A property as text; a missing or null property is empty.
HRESULT ReadText(const WmiObject& object, LPCWSTR lpwName, std::wstring& text)
{
    // Cleared first so that a missing property or a failing read leaves the text empty rather than
    // holding an earlier value.
    text.clear();
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = object.Get(lpwName, &value);
    if (SUCCEEDED(hr) && V_VT(&value) != VT_EMPTY && V_VT(&value) != VT_NULL) {
        // The conversion is done in place, so numbers and booleans come out as text too. A failed
        // conversion returns its code and leaves the text empty.
        hr = VariantChangeType(&value, &value, 0, VT_BSTR);
        if (SUCCEEDED(hr) && V_BSTR(&value) != NULL) {
            text.assign(V_BSTR(&value), SysStringLen(V_BSTR(&value)));
        }
    }
    // Frees whatever the variant holds on every path; the characters were already copied into
    // text.
    VariantClear(&value);
    return hr;
}

// A property as a 32-bit number: WMI hands uint32 over as VT_I4, so the bits
// are taken as they are. A missing or null property is 0.
HRESULT ReadNumber(const WmiObject& object, LPCWSTR lpwName, DWORD& dwValue)
{
    dwValue = 0;
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = object.Get(lpwName, &value);
    if (SUCCEEDED(hr)) {
        // The integer cases take the bits as they are instead of converting. For example,
        // 0x80001000 arrives as VT_I4 -2147479552, and V_UI4 gives back 0x80001000, which keeps
        // the 0x1000 bit that ProductStateEnabled tests.
        switch (V_VT(&value)) {
        case VT_EMPTY:
        case VT_NULL: break;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT: dwValue = V_UI4(&value); break;
        // A 16-bit value is widened without sign extension, so a VT_I2 of -1 becomes 0xFFFF, not
        // 0xFFFFFFFF.
        case VT_I2:
        case VT_UI2: dwValue = V_UI2(&value); break;
        case VT_I1:
        case VT_UI1: dwValue = V_UI1(&value); break;
        // Any other type, such as a string or a real, goes through VariantChangeType. On failure
        // its code is returned and dwValue stays 0.
        default:
            hr = VariantChangeType(&value, &value, 0, VT_UI4);
            if (SUCCEEDED(hr)) {
                dwValue = V_UI4(&value);
            }
        }
    }
    VariantClear(&value);
    return hr;
}

// A boolean property as 1 or 0; a missing or null property is 0.
HRESULT ReadFlag(const WmiObject& object, LPCWSTR lpwName, DWORD& dwFlag)
{
    dwFlag = 0;
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = object.Get(lpwName, &value);
    if (SUCCEEDED(hr) && V_VT(&value) != VT_EMPTY && V_VT(&value) != VT_NULL) {
        // VariantChangeType turns a number into a VARIANT_BOOL, and any value other than
        // VARIANT_FALSE counts as 1.
        hr = VariantChangeType(&value, &value, 0, VT_BOOL);
        if (SUCCEEDED(hr)) {
            dwFlag = V_BOOL(&value) != VARIANT_FALSE ? 1 : 0;
        }
    }
    VariantClear(&value);
    return hr;
}

// Picks which flags a first-generation record gets. The second-generation reader reads the same
// properties for both kinds.
enum class ProductKind { Antivirus, Firewall };

// The first failing property read ends the function with its code, leaving the record partly
// filled. QueryRecords then drops that record and ends the whole query.
HRESULT ReadFirstGeneration(const WmiObject& object, ProductKind kind, SecurityCenterRecord& record)
{
    TraceHelper trace("ReadSecurityCenterRecord");
    STEP_HR("Get(displayName)", ReadText(object, L"displayName", record.displayName));
    STEP_HR("Get(companyName)", ReadText(object, L"companyName", record.companyName));
    STEP_HR("Get(versionNumber)", ReadText(object, L"versionNumber", record.versionNumber));
    STEP_HR("Get(instanceGuid)", ReadText(object, L"instanceGuid", record.instanceGuid));
    // Antivirus objects carry the on-access scanning and up-to-date flags. Firewall objects carry
    // only enabled.
    if (kind == ProductKind::Antivirus) {
        STEP_HR("Get(onAccessScanningEnabled)", ReadFlag(object, L"onAccessScanningEnabled", record.onAccessScanningEnabled));
        STEP_HR("Get(productUptoDate)", ReadFlag(object, L"productUptoDate", record.productUptoDate));
    } else {
        STEP_HR("Get(enabled)", ReadFlag(object, L"enabled", record.enabled));
    }
    return S_OK;
}

// In this generation on/off lives inside productState and is decoded later by ProductStateEnabled.
// companyName, versionNumber and the three flags stay at their defaults.
HRESULT ReadSecondGeneration(const WmiObject& object, SecurityCenterRecord& record)
{
    TraceHelper trace("ReadSecurityCenterRecord2");
    STEP_HR("Get(displayName)", ReadText(object, L"displayName", record.displayName));
    STEP_HR("Get(pathToSignedProductExe)", ReadText(object, L"pathToSignedProductExe", record.pathToSignedProductExe));
    STEP_HR("Get(instanceGuid)", ReadText(object, L"instanceGuid", record.instanceGuid));
    STEP_HR("Get(pathToSignedReportingExe)",
            ReadText(object, L"pathToSignedReportingExe", record.pathToSignedReportingExe));
    STEP_HR("Get(productState)", ReadNumber(object, L"productState", record.productState));
    return S_OK;
}

// Appends one record per WMI object in enumeration order and never clears pList; the caller does
// that. A failing object ends the query with its code, and the records already appended stay in
// the list.
HRESULT QueryRecords(LPCWSTR lpwNamespace, LPCWSTR lpwQuery, bool bSecondGeneration, ProductKind kind,
                     SecurityCenterRecordList* pList)
{
    return CurrentSecuritySource().QueryWmi(lpwNamespace, lpwQuery, [&](const WmiObject& object) {
        SecurityCenterRecord record;
        const HRESULT hr = bSecondGeneration ? ReadSecondGeneration(object, record)
                                             : ReadFirstGeneration(object, kind, record);
        if (SUCCEEDED(hr)) {
            pList->push_back(std::move(record));
        }
        return hr;
    });
}

// Only bit 0x1000 decides. For example, 0x1010 gives 1 and 0x0010 gives 0.
DWORD ProductStateEnabled(DWORD dwProductState)
{
    return (dwProductState & SECURITY_PRODUCT_STATE_ON) != 0 ? 1 : 0;
}

// Copies the name, so the entry does not depend on the record it came from.
void AddEntry(SecurityProductList* pList, DWORD dwEnabled, const std::wstring& name)
{
    SecurityProductEntry entry;
    entry.enabled = dwEnabled;
    entry.name = name;
    pList->push_back(std::move(entry));
}

// The Windows Firewall's entry: on Windows XP and 2003 on when the global
// switch and every connection's firewall are on; on Vista and later the
// public profile's value. With the global switch off nothing else is read.
HRESULT ReadWindowsFirewall(SecuritySource& source, const OsVersionClass& stClass, DWORD* pdwEnabled)
{
    TraceHelper trace("ReadWindowsFirewall");
    *pdwEnabled = 0;
    BOOL bGlobal = FALSE;
    // If reading the global switch fails, the function returns that code at once and *pdwEnabled
    // stays 0.
    STEP_HR("GetMsFirewallGlobalEnabled ", source.FirewallGlobalEnabled(&bGlobal));
    if (!bGlobal) {
        return S_OK;
    }
    // CheckFirewall calls this only after HasWindowsFirewall. So major version 5 here means XP SP2
    // or later, or 5.2, and anything else is 6 or above.
    if (stClass.dwMajor == 5) {
        // The per-connection firewall exists on workstations only; a server
        // is decided by its global switch.
        if (!stClass.bIsServer) {
            std::vector<BOOL> adapters;
            STEP_HR("GetMsFirewallAdapterEnabled ", source.FirewallAdapterEnabled(stClass, &adapters));
            // A single connection with its firewall off makes the entry off. A workstation with no
            // connections at all is reported on.
            for (BOOL bOn : adapters) {
                if (!bOn) {
                    return S_OK;
                }
            }
        }
        *pdwEnabled = 1;
        return S_OK;
    }
    // FirewallProfileEnabled fills public, private and domain in that order. Only index 0, the
    // public profile, decides, so public off with private on reports off.
    BOOL values[3] = {FALSE, FALSE, FALSE};
    STEP_HR("GetMsFirewallProfileEnabled ", source.FirewallProfileEnabled(stClass, values));
    *pdwEnabled = values[0] ? 1 : 0;
    return S_OK;
}

}  // namespace

// ---- Classes ----------------------------------------------------------------

OsVersionClass ClassifyOsVersion(const OSVERSIONINFOEXW& stVersion)
{
    // The numbers are copied first so that the flags below can be derived from them alone, without
    // reading stVersion again.
    OsVersionClass c;
    c.dwMajor = stVersion.dwMajorVersion;
    c.dwMinor = stVersion.dwMinorVersion;
    c.dwServicePackMajor = stVersion.wServicePackMajor;
    // Every product type other than workstation counts as a server, a domain controller included.
    c.bIsServer = stVersion.wProductType != VER_NT_WORKSTATION;
    // A program that declares the systems it supports sees 10.0 on Windows
    // 10; that is "Windows 7 or later" as well.
    c.bIsWin7OrLater = c.dwMajor > 6 || (c.dwMajor == 6 && c.dwMinor != 0);
    // 6.0 with SP2 sets only this flag, and 6.0 with no pack sets only bIsVistaNoSP. Major
    // versions below 6 set only bIsXPorBefore, and 6.1 or 10.0 set only bIsWin7OrLater. So exactly
    // one class holds for each version.
    c.bIsVistaSP1OrLater = c.dwMajor == 6 && c.dwMinor == 0 && c.dwServicePackMajor > 0;
    c.bIsXPorBefore = c.dwMajor < 6;
    c.bIsVistaNoSP = c.dwMajor == 6 && c.dwMinor == 0 && c.dwServicePackMajor == 0;
    return c;
}

bool HasWindowsFirewall(const OsVersionClass& stClass)
{
    // 5.1 has the firewall only from service pack 2 on. For example, SP1 gives false and SP3 gives
    // true.
    if (stClass.dwMajor == 5 && stClass.dwMinor == 1) {
        return stClass.dwServicePackMajor >= 2;
    }
    if (stClass.dwMajor == 5 && stClass.dwMinor == 2) {
        return true;
    }
    // Versions below 5.1, such as 5.0, reach this line and give false.
    return stClass.dwMajor >= 6;
}

// ---- Source ------------------------------------------------------------------

void SetSecuritySource(SecuritySource* pSource) { g_pSource = pSource; }

// Each check calls this once and keeps the reference for all of its reads, so one check never
// mixes two sources.
SecuritySource& CurrentSecuritySource() { return g_pSource != nullptr ? *g_pSource : SystemSecuritySource(); }

// ---- Checks ------------------------------------------------------------------

HRESULT CheckEssentialService(DWORD* pdwUpdateNormal, DWORD* pdwWmiNormal)
{
    TraceHelper trace("CheckEssentialService");
    // Both pointers are checked before any read, so a null one returns E_INVALIDARG with neither
    // flag touched.
    STEP_IF("Check parameter", pdwUpdateNormal == NULL || pdwWmiNormal == NULL, E_INVALIDARG);
    SecuritySource& source = CurrentSecuritySource();
    // A service is abnormal only when it is disabled and stopped, or when it is paused whatever
    // its start type. For example, disabled but running is normal, and demand-start and stopped is
    // normal.
    const auto normal = [](DWORD dwStartType, DWORD dwState) -> DWORD {
        const bool bAbnormal =
            (dwStartType == SERVICE_DISABLED && dwState == SERVICE_STOPPED) || dwState == SERVICE_PAUSED;
        return bAbnormal ? 0 : 1;
    };
    DWORD dwStartType = 0;
    DWORD dwState = 0;
    // Windows Update is read and judged before WMI. A failing read here returns before either flag
    // is written.
    STEP_HR("GetServiceConfig(wuauserv) ", source.ServiceStartType(L"wuauserv", &dwStartType));
    STEP_HR("GetServiceStatus(wuauserv) ", source.ServiceState(L"wuauserv", &dwState));
    *pdwUpdateNormal = normal(dwStartType, dwState);
    // The same two variables are reused for the second service. Both are overwritten by successful
    // reads before normal uses them.
    STEP_HR("GetServiceConfig(Winmgmt) ", source.ServiceStartType(L"Winmgmt", &dwStartType));
    STEP_HR("GetServiceStatus(Winmgmt) ", source.ServiceState(L"Winmgmt", &dwState));
    *pdwWmiNormal = normal(dwStartType, dwState);
    return S_OK;
}

HRESULT CheckAntivirus(SecurityProductList* pList)
{
    TraceHelper trace("CheckAntivirus");
    STEP_IF("Check parameter", pList == NULL, E_INVALIDARG);
    // Cleared first. Entries are added only after every read has succeeded, so each failing return
    // leaves the list empty.
    pList->clear();
    SecuritySource& source = CurrentSecuritySource();
    DWORD dwState = 0;
    STEP_HR("GetServiceStatus(Winmgmt) ", source.ServiceState(L"Winmgmt", &dwState));
    // A paused WMI service ends the check before any Security Center query is made.
    STEP_IF("Check whether service is hung", dwState == SERVICE_PAUSED, E_FAIL);
    OSVERSIONINFOEXW stVersion = {};
    STEP_HR("GetVersionEx", source.OsVersion(&stVersion));
    const OsVersionClass stClass = ClassifyOsVersion(stVersion);
    // Returns S_OK with an empty list, since both Security Center readers refuse a server edition.
    if (stClass.bIsServer) {
        LOG_STEP("bIsServer");
        return S_OK;
    }
    SecurityCenterRecordList records;
    // On XP or earlier and on Vista without a pack, "on" means on-access scanning is enabled. From
    // Vista SP1 on, it means the productState bit.
    if (stClass.IsOlder()) {
        STEP_HR("GetAntivirusProductsINFO ", GetAntivirusProductsINFO(stClass, &records));
        for (const SecurityCenterRecord& record : records) {
            AddEntry(pList, record.onAccessScanningEnabled, record.displayName);
        }
    } else {
        STEP_HR("GetAntivirusProductsInfo2 ", GetAntivirusProductsInfo2(stClass, &records));
        for (const SecurityCenterRecord& record : records) {
            AddEntry(pList, ProductStateEnabled(record.productState), record.displayName);
        }
    }
    return S_OK;
}

HRESULT CheckFirewall(SecurityProductList* pList)
{
    TraceHelper trace("CheckFirewall");
    STEP_IF("Check parameter", pList == NULL, E_INVALIDARG);
    pList->clear();
    SecuritySource& source = CurrentSecuritySource();
    DWORD dwState = 0;
    STEP_HR("GetServiceStatus(Winmgmt) ", source.ServiceState(L"Winmgmt", &dwState));
    STEP_IF("Check whether service is hung", dwState == SERVICE_PAUSED, E_FAIL);
    OSVERSIONINFOEXW stVersion = {};
    STEP_HR("GetVersionEx", source.OsVersion(&stVersion));
    const OsVersionClass stClass = ClassifyOsVersion(stVersion);
    // A server skips the third-party products but still gets the Windows Firewall entry below.
    if (!stClass.bIsServer) {
        SecurityCenterRecordList records;
        if (stClass.IsOlder()) {
            STEP_HR("GetThirdpartyFirewallProductsInfo ", GetThirdpartyFirewallProductsInfo(stClass, &records));
            for (const SecurityCenterRecord& record : records) {
                AddEntry(pList, record.enabled, record.displayName);
            }
        } else {
            STEP_HR("GetThirdpartyFirewallProductsInfo2 ", GetThirdpartyFirewallProductsInfo2(stClass, &records));
            for (const SecurityCenterRecord& record : records) {
                AddEntry(pList, ProductStateEnabled(record.productState), record.displayName);
            }
        }
    }
    // The Windows Firewall entry, when present, always comes after the third-party ones. Before XP
    // SP2 there is none.
    if (HasWindowsFirewall(stClass)) {
        DWORD dwEnabled = 0;
        const HRESULT hr = ReadWindowsFirewall(source, stClass, &dwEnabled);
        if (FAILED(hr)) {
            // The third-party entries already listed are discarded too, so this failure also
            // returns an empty list, as every other failure does.
            pList->clear();
            return LOG_STEP_FAILURE("ReadWindowsFirewall", "FAILED(hResult)", hr);
        }
        AddEntry(pList, dwEnabled, kWindowsFirewallName);
    }
    return S_OK;
}

// ---- Security Center readers ------------------------------------------------------

namespace {

// The four readers differ only in the Security Center generation they serve
// (its Windows versions, namespace and record layout) and in their query.
HRESULT ReadSecurityCenter(const TraceHelper& trace, const OsVersionClass& stClass, bool bSecondGeneration,
                           LPCWSTR lpwQuery, ProductKind kind, const char* lpStep, SecurityCenterRecordList* pList)
{
    // The list is cleared before the version checks, so a refusal returns an empty list as well.
    STEP_IF("Check parameter", pList == NULL, E_INVALIDARG);
    pList->clear();
    STEP_IF("Check OS version", stClass.bIsServer, kNotThisWindows);
    // For example, the second generation on Vista without a pack is refused, and so is the first
    // generation on Windows 7. Because the classes are exclusive, each workstation passes exactly
    // one generation.
    const bool bOtherGeneration = bSecondGeneration ? (stClass.bIsXPorBefore || stClass.bIsVistaNoSP)
                                                    : (stClass.bIsWin7OrLater || stClass.bIsVistaSP1OrLater);
    // A refusal returns kNotThisWindows without opening any WMI connection.
    STEP_IF("Check OS version", bOtherGeneration, kNotThisWindows);
    STEP_HR(lpStep, QueryRecords(bSecondGeneration ? kNamespace2 : kNamespace1, lpwQuery, bSecondGeneration, kind,
                                 pList));
    return S_OK;
}

}  // namespace

HRESULT GetAntivirusProductsINFO(const OsVersionClass& stClass, SecurityCenterRecordList* pList)
{
    TraceHelper trace("GetAntivirusProductsINFO");
    return ReadSecurityCenter(trace, stClass, false, kQueryAntivirus, ProductKind::Antivirus,
                              "ExecQuery(AntiVirusProduct)", pList);
}

HRESULT GetAntivirusProductsInfo2(const OsVersionClass& stClass, SecurityCenterRecordList* pList)
{
    TraceHelper trace("GetAntivirusProductsInfo2");
    return ReadSecurityCenter(trace, stClass, true, kQueryAntivirus, ProductKind::Antivirus,
                              "ExecQuery(AntiVirusProduct)", pList);
}

HRESULT GetThirdpartyFirewallProductsInfo(const OsVersionClass& stClass, SecurityCenterRecordList* pList)
{
    TraceHelper trace("GetThirdpartyFirewallProductsInfo");
    return ReadSecurityCenter(trace, stClass, false, kQueryFirewall1, ProductKind::Firewall,
                              "ExecQuery(FireWallProduct)", pList);
}

HRESULT GetThirdpartyFirewallProductsInfo2(const OsVersionClass& stClass, SecurityCenterRecordList* pList)
{
    TraceHelper trace("GetThirdpartyFirewallProductsInfo2");
    return ReadSecurityCenter(trace, stClass, true, kQueryFirewall2, ProductKind::Firewall,
                              "ExecQuery(FirewallProduct)", pList);
}
