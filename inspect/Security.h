// The essential services (Windows Update, WMI), and the antivirus and firewall
// products that protect this PC: read from the Service Control Manager, the
// Security Center through WMI and the Windows Firewall's COM interfaces. Used
// by the diagnostic report; nothing here changes the system.
//
// Everything the checks read from the system goes through one SecuritySource.
// The system's own source is used unless a test installs another one, so the
// decoding (service states, OS classes, product states, the firewall entry)
// can be shown without a Security Center.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <functional>
#include <string>
#include <vector>

struct IWbemServices;

// ---- Records ---------------------------------------------------------------

// One protecting product. enabled: 1 on, 0 off.
struct SecurityProductEntry {
    DWORD enabled = 0;
    std::wstring name;
};
using SecurityProductList = std::vector<SecurityProductEntry>;

// One Security Center object as read from WMI. The fields of the generation
// that was read are set; the others stay empty or 0.
//   "ROOT\securitycenter"  (before Vista SP1): displayName, companyName,
//       versionNumber, instanceGuid, and onAccessScanningEnabled and
//       productUptoDate (antivirus) or enabled (firewall)
//   "ROOT\securitycenter2" (Vista SP1 and later): displayName,
//       pathToSignedProductExe, instanceGuid, pathToSignedReportingExe,
//       productState
struct SecurityCenterRecord {
    std::wstring displayName;
    std::wstring companyName;
    std::wstring versionNumber;
    std::wstring instanceGuid;
    std::wstring pathToSignedProductExe;
    std::wstring pathToSignedReportingExe;
    DWORD onAccessScanningEnabled = 0;  // 1 when true
    DWORD productUptoDate = 0;          // 1 when true
    DWORD enabled = 0;                  // 1 when true
    DWORD productState = 0;
};
using SecurityCenterRecordList = std::vector<SecurityCenterRecord>;

// Bit of "productState" that says the product is on.
constexpr DWORD SECURITY_PRODUCT_STATE_ON = 0x1000;

// The name of the Windows Firewall's own entry.
constexpr wchar_t kWindowsFirewallName[] = L"Windows Firewall";

// ---- Operating-system classes ----------------------------------------------

// The classes of the running Windows (from GetVersionEx with the extended
// structure). Exactly one of Win7OrLater, VistaSP1OrLater and the "older"
// pair (XPorBefore, VistaNoSP) holds; bIsServer is independent.
struct OsVersionClass {
    DWORD dwMajor = 0;
    DWORD dwMinor = 0;
    DWORD dwServicePackMajor = 0;
    BOOL bIsServer = FALSE;           // product type is not VER_NT_WORKSTATION
    BOOL bIsWin7OrLater = FALSE;      // 6.x with x not 0, or a major version above 6
    BOOL bIsVistaSP1OrLater = FALSE;  // 6.0 with a service pack
    BOOL bIsXPorBefore = FALSE;       // major version below 6
    BOOL bIsVistaNoSP = FALSE;        // 6.0 without a service pack
    bool IsOlder() const { return bIsXPorBefore || bIsVistaNoSP; }
};
OsVersionClass ClassifyOsVersion(const OSVERSIONINFOEXW& stVersion);

// Windows XP SP2 and later: where the Windows Firewall exists.
bool HasWindowsFirewall(const OsVersionClass& stClass);

// ---- The source of what the checks read ------------------------------------

// One object of a WMI query result. Get fills *pValue (the caller clears it
// with VariantClear); a property the object lacks gives VT_EMPTY or VT_NULL.
class WmiObject {
public:
    virtual ~WmiObject() = default;
    virtual HRESULT Get(LPCWSTR lpwName, VARIANT* pValue) const = 0;
};

class SecuritySource {
public:
    virtual ~SecuritySource() = default;
    // The service's start type (SERVICE_*_START, SERVICE_DISABLED).
    virtual HRESULT ServiceStartType(LPCWSTR lpwName, DWORD* pdwStartType) = 0;
    // The service's current state (SERVICE_STOPPED ... SERVICE_PAUSED).
    virtual HRESULT ServiceState(LPCWSTR lpwName, DWORD* pdwState) = 0;
    virtual HRESULT OsVersion(OSVERSIONINFOEXW* pstVersion) = 0;
    // Runs the WQL query on the namespace and calls onObject for each object
    // in order; a failing onObject ends the query with its code.
    virtual HRESULT QueryWmi(LPCWSTR lpwNamespace, LPCWSTR lpwQuery,
                             const std::function<HRESULT(const WmiObject&)>& onObject) = 0;
    // The Windows Firewall: the global switch of the current profile; per
    // network connection whether its firewall is on (Windows XP and 2003);
    // the public, private and domain profiles (Vista and later).
    virtual HRESULT FirewallGlobalEnabled(BOOL* pbEnabled) = 0;
    virtual HRESULT FirewallAdapterEnabled(const OsVersionClass& stClass, std::vector<BOOL>* pList) = 0;
    virtual HRESULT FirewallProfileEnabled(const OsVersionClass& stClass, BOOL pbValues[3]) = 0;
};

// The system's source: the functions below.
SecuritySource& SystemSecuritySource();
// Puts another source in place for this process (tests); null puts the
// system's source back. Not thread-safe: set it before the checks run.
void SetSecuritySource(SecuritySource* pSource);
SecuritySource& CurrentSecuritySource();

// ---- The checks ------------------------------------------------------------

// "wuauserv" and then "Winmgmt": 1 normal, 0 abnormal. A service is abnormal
// when it is disabled and stopped, or paused. Returns 0 or the first failing
// read's code; a flag not reached is left as it was.
HRESULT CheckEssentialService(DWORD* pdwUpdateNormal, DWORD* pdwWmiNormal);

// The antivirus and firewall products (the list is emptied first). Both first
// ask the WMI service's state: a failing read ends with its code, a paused
// service with E_FAIL ("Check whether service is hung"). A server edition has
// no Security Center products; the firewall list then still carries the
// "Windows Firewall" entry.
HRESULT CheckAntivirus(SecurityProductList* pList);
HRESULT CheckFirewall(SecurityProductList* pList);

// ---- The system readers ----------------------------------------------------

// OpenSCManager, OpenService, QueryServiceStatus.
HRESULT GetServiceStatus(LPCWSTR lpwName, SERVICE_STATUS* pstStatus);
// OpenSCManager (SC_MANAGER_QUERY_LOCK_STATUS), OpenService,
// QueryServiceConfig. *ppConfig is freed by the caller with FreeServiceConfig.
HRESULT GetServiceConfig(LPCWSTR lpwName, LPQUERY_SERVICE_CONFIGW* ppConfig);
void FreeServiceConfig(LPQUERY_SERVICE_CONFIGW pConfig);

// The WBEM services of a namespace (not empty), with the proxy blanket set.
// Needs COM on the calling thread.
HRESULT ObtainWbemContext(LPCWSTR lpwNamespace, IWbemServices** ppServices);

// The Security Center's products through the current source, by generation.
// The first two ("ROOT\securitycenter") refuse a server edition and Vista SP1
// or later; the "2" forms ("ROOT\securitycenter2") refuse a server edition,
// Windows XP and before, and Vista without a service pack. A refusal is
// HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED). The list is emptied first.
HRESULT GetAntivirusProductsINFO(const OsVersionClass& stClass, SecurityCenterRecordList* pList);
HRESULT GetAntivirusProductsInfo2(const OsVersionClass& stClass, SecurityCenterRecordList* pList);
HRESULT GetThirdpartyFirewallProductsInfo(const OsVersionClass& stClass, SecurityCenterRecordList* pList);
HRESULT GetThirdpartyFirewallProductsInfo2(const OsVersionClass& stClass, SecurityCenterRecordList* pList);

// The Windows Firewall's COM interfaces; need COM on the calling thread.
HRESULT GetMsFirewallGlobalEnabled(BOOL* pbEnabled);
// Refuses a server edition (HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)).
HRESULT GetMsFirewallAdapterEnabled(const OsVersionClass& stClass, std::vector<BOOL>* pList);
// Vista and later only (HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED) otherwise):
// public, private, domain.
HRESULT GetMsFirewallProfileEnabled(const OsVersionClass& stClass, BOOL pbValues[3]);
