// The trusted-sites zone: its mappings, adding a site, and the trusted-sites
// item.
#include "InternetExplorer.h"

#include "platform/Owners.h"
#include "platform/Step.h"
#include "platform/UrlZones.h"

#include "VardenProfile.h"

#include <urlmon.h>

#include <cwchar>

// Indices 0 and 1 are the two bank sites and index 2 the CA site, as CheckCustomTrustSites and
// RepairCustomTrustSites use them.
const wchar_t* const TrustedSiteUrls[TRUSTED_SITE_URL_COUNT] = {
    VARDEN_TRUSTED_SITE_URL_0,
    VARDEN_TRUSTED_SITE_URL_1,
    VARDEN_TRUSTED_SITE_URL_2,
};

namespace {

HRESULT CreateSecurityManager(ComPtr<IInternetSecurityManager>& securityManager)
{
    // An in-process COM object, so the calling thread must already have COM initialized for
    // CoCreateInstance to succeed.
    return CoCreateInstance(kClsidInternetSecurityManager, NULL, CLSCTX_INPROC_SERVER, kIidInternetSecurityManager,
                            securityManager.put_void());
}

// "https://host" and "https://host/" name the same site.
bool SameSite(const std::wstring& site, LPCWSTR lpwUrl)
{
    std::wstring left = site;
    std::wstring right = lpwUrl;
    if (!left.empty() && left.back() == L'/') {
        left.pop_back();
    }
    if (!right.empty() && right.back() == L'/') {
        right.pop_back();
    }
    return _wcsicmp(left.c_str(), right.c_str()) == 0;
}

// Only a check that found the setting wrong, or a repair that failed before, calls for a repair;
// NORMAL and REPAIRED are left alone.
bool NeedsRepair(SettingState state) { return state == SETTING_STATE_ABNORMAL || state == SETTING_STATE_REPAIR_FAILED; }

}  // namespace

HRESULT GetSites(DWORD dwZone, IInternetSecurityManager* pSecurityManager, std::vector<std::wstring>& sites)
{
    TraceHelper trace("GetSites");
    STEP_IF("Check parameter", pSecurityManager == NULL, E_INVALIDARG);
    // Cleared before anything else, so on failure the caller is left with an empty list rather
    // than stale sites.
    sites.clear();
    ComPtr<IEnumString> enumerator;
    STEP_HR("IInternetSecurityManager::GetZoneMappings",
            GetZoneMappingsWithFallback(pSecurityManager, dwZone, enumerator.put(), 0));
    STEP_IF("Check enumerator", !enumerator, E_UNEXPECTED);
    for (;;) {
        LPOLESTR lpSite = NULL;
        ULONG cFetched = 0;
        // Fetches one mapping at a time. The loop ends on S_FALSE, on any error, or when nothing
        // came back. Each string belongs to the caller and is freed with CoTaskMemFree once
        // copied.
        const HRESULT hr = enumerator->Next(1, &lpSite, &cFetched);
        if (hr != S_OK || cFetched != 1) {
            if (lpSite != NULL && cFetched == 1) {
                CoTaskMemFree(lpSite);
            }
            break;
        }
        if (lpSite != NULL) {
            sites.emplace_back(lpSite);
            CoTaskMemFree(lpSite);
        }
    }
    return S_OK;
}

HRESULT GetTrustSites(std::vector<std::wstring>& sites)
{
    TraceHelper trace("GetTrustSites");
    sites.clear();
    ComPtr<IInternetSecurityManager> securityManager;
    STEP_HR("CoCreateInstance(IID_IInternetSecurityManager)", CreateSecurityManager(securityManager));
    STEP_HR("GetSites", GetSites(URLZONE_TRUSTED, securityManager.get(), sites));
    return S_OK;
}

HRESULT AddTrustSite(LPCWSTR lpwUrl)
{
    TraceHelper trace("AddTrustSite");
    // Null or empty URLs are rejected before any COM object is created.
    STEP_IF("Check parameter", lpwUrl == NULL || lpwUrl[0] == L'\0', E_INVALIDARG);
    LogValue(trace.Name(), "URL", lpwUrl);
    ComPtr<IInternetSecurityManager> securityManager;
    STEP_HR("CoCreateInstance(IID_IInternetSecurityManager)", CreateSecurityManager(securityManager));
    ComPtr<IInternetZoneManager> zoneManager;
    STEP_HR("CoCreateInstance(IID_IInternetZoneManager)",
            CoCreateInstance(kClsidInternetZoneManager, NULL, CLSCTX_INPROC_SERVER, kIidInternetZoneManager,
                             zoneManager.put_void()));
    ZONEATTRIBUTES attributes = {};
    attributes.cbSize = sizeof(attributes);
    // The current attributes are read first so the verification flag can be cleared and restored
    // without altering any other attribute of the zone.
    STEP_HR("IInternetZoneManager::GetZoneAttributes", zoneManager->GetZoneAttributes(URLZONE_TRUSTED, &attributes));

    HRESULT hrMapping = S_OK;
    if ((attributes.dwFlags & ZAFLAGS_REQUIRE_VERIFICATION) != 0) {
        // The zone takes only verified (https) sites; the flag is lifted for
        // the mapping and set again on every path.
        attributes.dwFlags &= ~ZAFLAGS_REQUIRE_VERIFICATION;
        STEP_HR("IInternetZoneManager::SetZoneAttributes(clear flag)",
                zoneManager->SetZoneAttributes(URLZONE_TRUSTED, &attributes));
        // The mapping result is held rather than returned so the flag is restored even when the
        // mapping fails; if clearing the flag failed, the mapping is never attempted.
        hrMapping = SetZoneMappingWithFallback(securityManager.get(), URLZONE_TRUSTED, lpwUrl, SZM_CREATE);
        attributes.dwFlags |= ZAFLAGS_REQUIRE_VERIFICATION;
        STEP_HR("IInternetZoneManager::SetZoneAttributes(set flag)",
                zoneManager->SetZoneAttributes(URLZONE_TRUSTED, &attributes));
    } else {
        hrMapping = SetZoneMappingWithFallback(securityManager.get(), URLZONE_TRUSTED, lpwUrl, SZM_CREATE);
    }
    if (hrMapping == HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)) {
        // Mapped already: fine when it is the trusted zone that holds it, a
        // failure when another zone (restricted sites) does.
        std::vector<std::wstring> sites;
        STEP_HR("GetSites", GetSites(URLZONE_TRUSTED, securityManager.get(), sites));
        bool bTrusted = false;
        for (const std::wstring& site : sites) {
            bTrusted = bTrusted || SameSite(site, lpwUrl);
        }
        STEP_IF("Check trusted zone", !bTrusted, hrMapping);
        LOG_STEP("IInternetSecurityManager::SetZoneMapping(already mapped)");
        return S_OK;
    }
    STEP_HR("IInternetSecurityManager::SetZoneMapping", hrMapping);
    return S_OK;
}

SettingState CheckTrustedSites(const std::vector<std::wstring>& sites, DWORD dwCount, const LPCWSTR* lpwWanted)
{
    // A null list with a nonzero count cannot be checked and counts as wrong. With dwCount 0
    // nothing is searched and 0 >= 0 gives NORMAL.
    if (lpwWanted == NULL && dwCount > 0) {
        return SETTING_STATE_ABNORMAL;
    }
    // Each wanted URL counts once, whichever site names it first.
    std::vector<bool> found(dwCount, false);
    DWORD dwMatches = 0;
    for (const std::wstring& site : sites) {
        for (DWORD i = 0; i < dwCount; ++i) {
            if (lpwWanted[i] != NULL && SameSite(site, lpwWanted[i])) {
                if (!found[i]) {
                    found[i] = true;
                    ++dwMatches;
                }
                break;
            }
        }
    }
    return dwMatches >= dwCount ? SETTING_STATE_NORMAL : SETTING_STATE_ABNORMAL;
}

HRESULT CheckCustomTrustSites(BrowserCheckResult* pstResult)
{
    TraceHelper trace("CheckCustomTrustSites");
    STEP_IF("Check parameter", pstResult == NULL, E_INVALIDARG);
    // Both start as ABNORMAL, so if the trusted list cannot be read both are reported wrong while
    // the call itself still returns S_OK.
    pstResult->BankSiteTrusted = SETTING_STATE_ABNORMAL;
    pstResult->CASiteTrusted = SETTING_STATE_ABNORMAL;
    std::vector<std::wstring> sites;
    const HRESULT hr = GetTrustSites(sites);
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("GetTrustSites", "FAILED(hResult)", hr);
        return S_OK;
    }
    // The bank check needs both of the first two URLs in the trusted zone; the CA check needs only
    // the third.
    const LPCWSTR bank[] = {TrustedSiteUrls[0], TrustedSiteUrls[1]};
    const LPCWSTR ca[] = {TrustedSiteUrls[2]};
    pstResult->BankSiteTrusted = CheckTrustedSites(sites, 2, bank);
    pstResult->CASiteTrusted = CheckTrustedSites(sites, 1, ca);
    return S_OK;
}

HRESULT RepairCustomTrustSites(BrowserCheckResult* pstResult)
{
    TraceHelper trace("RepairCustomTrustSites");
    STEP_IF("Check parameter", pstResult == NULL, E_INVALIDARG);
    if (NeedsRepair(pstResult->BankSiteTrusted)) {
        // The second bank site is tried only after the first was added. Either failure marks the
        // pair REPAIR_FAILED, even though the first site may remain added.
        HRESULT hr = AddTrustSite(TrustedSiteUrls[0]);
        if (SUCCEEDED(hr)) {
            hr = AddTrustSite(TrustedSiteUrls[1]);
        }
        if (FAILED(hr)) {
            LOG_STEP_FAILURE("AddTrustSite(bank)", "FAILED(hResult)", hr);
        }
        pstResult->BankSiteTrusted = SUCCEEDED(hr) ? SETTING_STATE_REPAIRED : SETTING_STATE_REPAIR_FAILED;
    }
    if (NeedsRepair(pstResult->CASiteTrusted)) {
        const HRESULT hr = AddTrustSite(TrustedSiteUrls[2]);
        if (FAILED(hr)) {
            LOG_STEP_FAILURE("AddTrustSite(CA)", "FAILED(hResult)", hr);
        }
        pstResult->CASiteTrusted = SUCCEEDED(hr) ? SETTING_STATE_REPAIRED : SETTING_STATE_REPAIR_FAILED;
    }
    // Runs after the repairs whether or not anything was changed; a failure here is only logged,
    // and the outcome is carried by the two states, not the return value.
    const HRESULT hrRefresh = RefreshIESetting();
    if (FAILED(hrRefresh)) {
        LOG_STEP_FAILURE("RefreshIESetting", "FAILED(hResult)", hrRefresh);
    }
    return S_OK;
}
