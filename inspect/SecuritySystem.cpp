// The system's readers behind the security checks: the Service Control
// Manager, the Security Center through WMI and the Windows Firewall's COM
// interfaces.
#include "Security.h"

#include "platform/Owners.h"
#include "platform/Step.h"
#include "platform/WinDecl.h"

#include <netcon.h>
#include <netfw.h>
#include <wbemidl.h>

#include <memory>

namespace {

// Lets UniqueServiceHandle close the manager and service handles on every early return of the
// service readers.
struct CloseServiceHandleFn {
    void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using UniqueServiceHandle = UniqueResource<SC_HANDLE, static_cast<SC_HANDLE>(NULL), CloseServiceHandleFn>;

// Frees GetServiceConfig's buffer on any early return, until release hands it to the caller.
struct FreeServiceConfigFn {
    void operator()(LPQUERY_SERVICE_CONFIGW p) const { FreeServiceConfig(p); }
};

// The code for an edition or version that a reader does not serve, the same as in the Security
// Center readers.
constexpr HRESULT kNotThisWindows = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);

// A WMI class object seen through the checks' reader.
class ClassObjectReader : public WmiObject {
public:
    // Holds the pointer without AddRef. It is valid only while QueryWmi's ComPtr keeps the object,
    // which covers the single onObject call.
    explicit ClassObjectReader(IWbemClassObject* pObject) : m_pObject(pObject) {}
    HRESULT Get(LPCWSTR lpwName, VARIANT* pValue) const override
    {
        // Only the value is wanted, so the type and flavor outputs are NULL. An unknown property
        // name returns WBEM_E_NOT_FOUND, which the property readers pass on as a failure.
        return m_pObject->Get(lpwName, 0, pValue, NULL, NULL);
    }

private:
    IWbemClassObject* m_pObject;
};

// Reads the live system. The three firewall methods only forward to the GetMsFirewall functions,
// which do their own edition and version checks.
class SystemSource : public SecuritySource {
public:
    HRESULT ServiceStartType(LPCWSTR lpwName, DWORD* pdwStartType) override
    {
        LPQUERY_SERVICE_CONFIGW pConfig = NULL;
        const HRESULT hr = GetServiceConfig(lpwName, &pConfig);
        // The start type is written only on success, and the buffer is freed right after this one
        // field is copied.
        if (SUCCEEDED(hr)) {
            *pdwStartType = pConfig->dwStartType;
            FreeServiceConfig(pConfig);
        }
        return hr;
    }

    HRESULT ServiceState(LPCWSTR lpwName, DWORD* pdwState) override
    {
        SERVICE_STATUS stStatus = {};
        const HRESULT hr = GetServiceStatus(lpwName, &stStatus);
        if (SUCCEEDED(hr)) {
            *pdwState = stStatus.dwCurrentState;
        }
        return hr;
    }

    HRESULT OsVersion(OSVERSIONINFOEXW* pstVersion) override
    {
        TraceHelper trace("GetOsVersion");
        *pstVersion = OSVERSIONINFOEXW{};
        pstVersion->dwOSVersionInfoSize = sizeof(*pstVersion);
        // Without a manifest declaring newer systems, GetVersionEx reports 6.2 on later Windows.
        // ClassifyOsVersion puts 6.2 and 10.0 in the same class.
        STEP_BOOL("GetVersionEx", GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(pstVersion)));
        return S_OK;
    }

    HRESULT QueryWmi(LPCWSTR lpwNamespace, LPCWSTR lpwQuery,
                     const std::function<HRESULT(const WmiObject&)>& onObject) override
    {
        TraceHelper trace("QueryWmi");
        LogValue(trace.Name(), "Namespace", lpwNamespace);
        LogValue(trace.Name(), "Query", lpwQuery);
        ComPtr<IWbemServices> services;
        STEP_HR("ObtainWbemContext ", ObtainWbemContext(lpwNamespace, services.put()));
        // ExecQuery takes BSTRs. If either allocation fails, the result is E_OUTOFMEMORY before
        // the query runs.
        UniqueBstr language(SysAllocString(L"WQL"));
        UniqueBstr query(SysAllocString(lpwQuery));
        STEP_IF("SysAllocString", !language || !query, E_OUTOFMEMORY);
        ComPtr<IEnumWbemClassObject> enumerator;
        // Forward-only and return-immediately: objects stream as they arrive and cannot be
        // rewound, so each one is read exactly once.
        STEP_HR("pIWbemService->ExecQuery ",
                services->ExecQuery(language.get(), query.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                    NULL, enumerator.put()));
        STEP_IF("pIWbemService->ExecQuery ", !enumerator, E_POINTER);
        for (;;) {
            ComPtr<IWbemClassObject> object;
            ULONG ulReturned = 0;
            // WBEM_INFINITE waits for each object. At the end Next returns WBEM_S_FALSE, a success
            // code, so the loop exits through ulReturned being 0 rather than through a failure.
            STEP_HR("pIEnumWbemClassObj->Next ", enumerator->Next(WBEM_INFINITE, 1, object.put(), &ulReturned));
            if (ulReturned == 0 || !object) {
                break;
            }
            // A failing onObject stops the enumeration and returns its code. Objects already
            // handled keep their effects.
            STEP_HR("Read object", onObject(ClassObjectReader(object.get())));
        }
        return S_OK;
    }

    HRESULT FirewallGlobalEnabled(BOOL* pbEnabled) override { return GetMsFirewallGlobalEnabled(pbEnabled); }

    HRESULT FirewallAdapterEnabled(const OsVersionClass& stClass, std::vector<BOOL>* pList) override
    {
        return GetMsFirewallAdapterEnabled(stClass, pList);
    }

    HRESULT FirewallProfileEnabled(const OsVersionClass& stClass, BOOL pbValues[3]) override
    {
        return GetMsFirewallProfileEnabled(stClass, pbValues);
    }
};

}  // namespace

SecuritySource& SystemSecuritySource()
{
    // A function-local static, built on first use and shared by every caller in the process. It
    // holds no state of its own.
    static SystemSource source;
    return source;
}

// ---- Services ------------------------------------------------------------------

HRESULT GetServiceStatus(LPCWSTR lpwName, SERVICE_STATUS* pstStatus)
{
    TraceHelper trace("GetServiceStatus");
    // A null or empty name is refused before any handle is opened.
    STEP_IF("Check parameter", lpwName == NULL || *lpwName == L'\0' || pstStatus == NULL, E_INVALIDARG);
    UniqueServiceHandle manager(OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT));
    STEP_BOOL("OpenSCManager", manager.valid());
    UniqueServiceHandle service(OpenServiceW(manager.get(), lpwName, SERVICE_QUERY_STATUS));
    STEP_BOOL("OpenService", service.valid());
    STEP_BOOL("QueryServiceStatus", QueryServiceStatus(service.get(), pstStatus));
    return S_OK;
}

HRESULT GetServiceConfig(LPCWSTR lpwName, LPQUERY_SERVICE_CONFIGW* ppConfig)
{
    TraceHelper trace("GetServiceConfig");
    STEP_IF("Check parameter", lpwName == NULL || *lpwName == L'\0' || ppConfig == NULL, E_INVALIDARG);
    *ppConfig = NULL;
    UniqueServiceHandle manager(OpenSCManagerW(NULL, NULL, SC_MANAGER_QUERY_LOCK_STATUS));
    STEP_BOOL("OpenSCManager", manager.valid());
    UniqueServiceHandle service(OpenServiceW(manager.get(), lpwName, SERVICE_QUERY_CONFIG));
    STEP_BOOL("OpenService", service.valid());
    DWORD cbNeeded = 0;
    // The sizing call is expected to fail with ERROR_INSUFFICIENT_BUFFER and report cbNeeded. If
    // it succeeds instead, the result is E_UNEXPECTED; any other error gives its HRESULT, and a
    // zero size gives ERROR_INSUFFICIENT_BUFFER's.
    const BOOL bSized = QueryServiceConfigW(service.get(), NULL, 0, &cbNeeded);
    const DWORD dwError = bSized ? ERROR_SUCCESS : GetLastError();
    STEP_IF("QueryServiceConfig(size)", dwError != ERROR_INSUFFICIENT_BUFFER || cbNeeded == 0,
            bSized ? E_UNEXPECTED : HRESULT_FROM_WIN32(dwError));
    std::unique_ptr<QUERY_SERVICE_CONFIGW, FreeServiceConfigFn> config(
        static_cast<LPQUERY_SERVICE_CONFIGW>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, cbNeeded)));
    STEP_IF("HeapAlloc", !config, E_OUTOFMEMORY);
    // If this second call fails, the deleter frees the buffer and *ppConfig stays NULL.
    STEP_BOOL("QueryServiceConfig", QueryServiceConfigW(service.get(), config.get(), cbNeeded, &cbNeeded));
    *ppConfig = config.release();
    return S_OK;
}

void FreeServiceConfig(LPQUERY_SERVICE_CONFIGW pConfig)
{
    // Null is accepted and ignored, so callers can free without checking.
    if (pConfig != NULL) {
        HeapFree(GetProcessHeap(), 0, pConfig);
    }
}

// ---- WMI -------------------------------------------------------------------------

HRESULT ObtainWbemContext(LPCWSTR lpwNamespace, IWbemServices** ppServices)
{
    TraceHelper trace("ObtainWbemContext");
    STEP_IF("Check parameter", lpwNamespace == NULL || *lpwNamespace == L'\0' || ppServices == NULL, E_INVALIDARG);
    *ppServices = NULL;
    ComPtr<IWbemLocator> locator;
    STEP_HR("CoCreateInstance ",
            CoCreateInstance(CLSID_WbemLocator, NULL, CLSCTX_INPROC_SERVER, IID_IWbemLocator, locator.put_void()));
    UniqueBstr space(SysAllocString(lpwNamespace));
    STEP_IF("SysAllocString", !space, E_OUTOFMEMORY);
    ComPtr<IWbemServices> services;
    // With no user or password this connects to the namespace on the local machine as the calling
    // user.
    STEP_HR("ConnectServer ", locator->ConnectServer(space.get(), NULL, NULL, NULL, 0, NULL, NULL, services.put()));
    STEP_IF("ConnectServer ", !services, E_POINTER);
    // Sets per-call authentication and impersonation on the proxy, so that queries through it run
    // with the caller's identity.
    STEP_HR("CoSetProxyBlanket ", CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, NULL,
                                                    RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, NULL,
                                                    EOAC_NONE));
    *ppServices = services.release();
    return S_OK;
}

// ---- Windows Firewall --------------------------------------------------------------

HRESULT GetMsFirewallGlobalEnabled(BOOL* pbEnabled)
{
    TraceHelper trace("GetMsFirewallGlobalEnabled");
    STEP_IF("Check parameter", pbEnabled == NULL, E_INVALIDARG);
    *pbEnabled = FALSE;
    ComPtr<INetFwMgr> manager;
    // The older firewall manager. Its current profile's switch is read on every version, Vista and
    // later included, before ReadWindowsFirewall looks further.
    STEP_HR("CoCreateInstance ", CoCreateInstance(__uuidof(NetFwMgr), NULL, CLSCTX_INPROC_SERVER,
                                                  __uuidof(INetFwMgr), manager.put_void()));
    ComPtr<INetFwPolicy> policy;
    STEP_HR("get_LocalPolicy ", manager->get_LocalPolicy(policy.put()));
    STEP_IF("get_LocalPolicy ", !policy, E_POINTER);
    ComPtr<INetFwProfile> profile;
    STEP_HR("get_CurrentProfile ", policy->get_CurrentProfile(profile.put()));
    STEP_IF("get_CurrentProfile ", !profile, E_POINTER);
    VARIANT_BOOL bEnabled = VARIANT_FALSE;
    STEP_HR("get_FirewallEnabled ", profile->get_FirewallEnabled(&bEnabled));
    *pbEnabled = bEnabled != VARIANT_FALSE;
    return S_OK;
}

HRESULT GetMsFirewallAdapterEnabled(const OsVersionClass& stClass, std::vector<BOOL>* pList)
{
    TraceHelper trace("GetMsFirewallAdapterEnabled");
    STEP_IF("Check parameter", pList == NULL, E_INVALIDARG);
    // Cleared first, so a refusal or failure never returns entries left over from an earlier call.
    pList->clear();
    const BOOL bIsServer = stClass.bIsServer;
    STEP_IF("Check OS version", bIsServer, kNotThisWindows);
    // The connections' properties come from the shell's network library,
    // loaded from the system folder only.
    UniqueLibrary netshell(LoadLibraryExW(L"netshell.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32));
    STEP_BOOL("LoadLibrary(netshell.dll)", netshell.valid());
    using FreeNetconPropertiesFn = VOID(WINAPI*)(NETCON_PROPERTIES*);
    const auto pfnFree =
        reinterpret_cast<FreeNetconPropertiesFn>(GetProcAddress(netshell.get(), "NcFreeNetconProperties"));
    STEP_BOOL("GetProcAddress(NcFreeNetconProperties)", pfnFree != NULL);
    ComPtr<INetSharingManager> manager;
    STEP_HR("CoCreateInstance ", CoCreateInstance(CLSID_NetSharingManager, NULL, CLSCTX_ALL, IID_INetSharingManager,
                                                  manager.put_void()));
    ComPtr<INetSharingEveryConnectionCollection> connections;
    STEP_HR("get_EnumEveryConnection ", manager->get_EnumEveryConnection(connections.put()));
    STEP_IF("get_EnumEveryConnection ", !connections, E_POINTER);
    ComPtr<IUnknown> unknown;
    STEP_HR("get__NewEnum ", connections->get__NewEnum(unknown.put()));
    STEP_IF("get__NewEnum ", !unknown, E_POINTER);
    ComPtr<IEnumVARIANT> enumerator;
    STEP_HR("QueryInterface(IEnumVARIANT) ", unknown->QueryInterface(IID_IEnumVARIANT, enumerator.put_void()));
    for (;;) {
        VARIANT item;
        VariantInit(&item);
        ULONG ulFetched = 0;
        const HRESULT hrNext = enumerator->Next(1, &item, &ulFetched);
        STEP_HR("IEnumVARIANT::Next ", hrNext);
        // S_FALSE or nothing fetched means the end of the collection, so the item is cleared and
        // the loop left.
        if (hrNext != S_OK || ulFetched == 0) {
            VariantClear(&item);
            break;
        }
        ComPtr<INetConnection> connection;
        HRESULT hr = E_NOINTERFACE;
        // An item that is not a non-null IUnknown keeps E_NOINTERFACE, which ends the read with
        // that code.
        if (V_VT(&item) == VT_UNKNOWN && V_UNKNOWN(&item) != NULL) {
            hr = V_UNKNOWN(&item)->QueryInterface(IID_INetConnection, connection.put_void());
        }
        VariantClear(&item);
        STEP_HR("QueryInterface(INetConnection) ", hr);
        NETCON_PROPERTIES* pProperties = NULL;
        // The properties are read only to log the connection's name. A failure here is ignored,
        // and the connection is still checked.
        if (SUCCEEDED(connection->GetProperties(&pProperties)) && pProperties != NULL) {
            LogValue(trace.Name(), "Connection", pProperties->pszwName != NULL ? pProperties->pszwName : L"");
            pfnFree(pProperties);
        }
        ComPtr<INetSharingConfiguration> configuration;
        STEP_HR("get_INetSharingConfigurationForINetConnection ",
                manager->get_INetSharingConfigurationForINetConnection(connection.get(), configuration.put()));
        STEP_IF("get_INetSharingConfigurationForINetConnection ", !configuration, E_POINTER);
        VARIANT_BOOL bEnabled = VARIANT_FALSE;
        STEP_HR("get_InternetFirewallEnabled ", configuration->get_InternetFirewallEnabled(&bEnabled));
        // One entry per connection, in enumeration order, TRUE when its firewall is on.
        pList->push_back(bEnabled != VARIANT_FALSE);
    }
    return S_OK;
}

HRESULT GetMsFirewallProfileEnabled(const OsVersionClass& stClass, BOOL pbValues[3])
{
    TraceHelper trace("GetMsFirewallProfileEnabled");
    STEP_IF("Check parameter", pbValues == NULL, E_INVALIDARG);
    // Set to FALSE first. On a refusal or a failing profile, the entries not reached stay FALSE.
    pbValues[0] = pbValues[1] = pbValues[2] = FALSE;
    const BOOL bIsVistaLater = stClass.dwMajor >= 6;
    // Only the major version is tested, so server editions of 6.0 and later pass, unlike in the
    // adapter reader.
    STEP_IF("Check OS version", !bIsVistaLater, kNotThisWindows);
    ComPtr<INetFwPolicy2> policy;
    STEP_HR("CoCreateInstance ", CoCreateInstance(__uuidof(NetFwPolicy2), NULL, CLSCTX_INPROC_SERVER,
                                                  __uuidof(INetFwPolicy2), policy.put_void()));
    // This order fixes what each index means: 0 public, 1 private, 2 domain. ReadWindowsFirewall
    // uses index 0.
    const NET_FW_PROFILE_TYPE2 profiles[3] = {NET_FW_PROFILE2_PUBLIC, NET_FW_PROFILE2_PRIVATE, NET_FW_PROFILE2_DOMAIN};
    for (int i = 0; i < 3; ++i) {
        VARIANT_BOOL bEnabled = VARIANT_FALSE;
        STEP_HR("get_FirewallEnabled ", policy->get_FirewallEnabled(profiles[i], &bEnabled));
        pbValues[i] = bEnabled != VARIANT_FALSE;
    }
    return S_OK;
}
