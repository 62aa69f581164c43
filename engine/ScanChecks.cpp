/*
 * Binds each check and repair of the scan run's interface to the program's global function of the
 * same name, mostly passing arguments on unchanged. A few members add their own work: the
 * certificate lookup receives the current UTC time, the standard time is asked of the information
 * server, the scan time is stored in the user settings, each pause is timed and summed, and a
 * driver repair signals the key-arrival event.
 */
#include "engine/ScanChecks.h"

#include "bankservice/HttpsXMLDataProcess.h"
#include "bankservice/USBKeyInterface.h"
#include "core/Settings.h"
#include "core/TestPauses.h"
#include "engine/BrowserPlugin.h"
#include "engine/Driver.h"
#include "engine/TemplateDownload.h"
#include "engine/TemplateTrust.h"
#include "inspect/HostsFile.h"
#include "inspect/Systerm.h"
#include "platform/Step.h"

HRESULT SystemScanChecks::ReadOfflineServerConfig(OfflineServerConfig* pConfig)
{
    return ::ReadOfflineServerConfig(pConfig);
}

HRESULT SystemScanChecks::DownloadXmlTemplate(LPCWSTR lpwBaseUrl)
{
    return ::DownloadXmlTemplate(lpwBaseUrl);
}

HRESULT SystemScanChecks::ReadXmlTemplate(XMLProfileInfo* pProfile)
{
    return ::ReadXmlTemplate(pProfile);
}

HRESULT SystemScanChecks::CheckNetwork(const std::vector<std::wstring>& trustedIPs, NetworkCheckResult* pResult)
{
    return ::CheckNetwork(trustedIPs, pResult);
}

HRESULT SystemScanChecks::GetWindowsOSVersion(std::wstring& version)
{
    return ::GetWindowsOSVersion(version);
}

HRESULT SystemScanChecks::CheckHostFile(BOOL* pbValid)
{
    return ::CheckHostFile(pbValid);
}

HRESULT SystemScanChecks::RepairHostFileEx(BOOL* pbValid)
{
    return ::RepairHostFileEx(pbValid);
}

HRESULT SystemScanChecks::CheckCertChain()
{
    return ::CheckCertChain();
}

HRESULT SystemScanChecks::RepairCertChain()
{
    return ::RepairCertChain();
}

HRESULT SystemScanChecks::GetSpecifyBankCertificates(DWORD dwWarningHours, std::vector<BankCertificateEntry>& entries)
{
    FILETIME ftNow = {};
    ::GetSystemTimeAsFileTime(&ftNow);
    // The lookup receives the current system time in UTC from here; the warning window in hours is
    // passed through as given.
    return ::GetSpecifyBankCertificates(&ftNow, dwWarningHours, entries);
}

HRESULT SystemScanChecks::CheckKeyDriver(ComponentNode* pComponent, DWORD* pdwMask)
{
    return ::CheckKeyDriver(pComponent, pdwMask);
}

HRESULT SystemScanChecks::RepairKeyDriver(ComponentNode* pComponent, DWORD* pdwMask,
                                          DownloadProgressContext* pContext)
{
    return ::RepairKeyDriver(pComponent, pdwMask, pContext);
}

HRESULT SystemScanChecks::CheckBrowserPlugin(ComponentNode* pComponent)
{
    return ::CheckBrowserPlugin(pComponent);
}

HRESULT SystemScanChecks::RepairkBrowserPlugin(ComponentNode* pComponent, DownloadProgressContext* pContext)
{
    return ::RepairkBrowserPlugin(pComponent, pContext);
}

HRESULT SystemScanChecks::CheckBrowserInfo(BrowserCheckResult* pResult)
{
    return ::CheckBrowserInfo(pResult);
}

HRESULT SystemScanChecks::RepairBrowserInfo(BrowserCheckResult* pResult)
{
    return ::RepairBrowserInfo(pResult);
}

HRESULT SystemScanChecks::CheckCustomTrustSites(BrowserCheckResult* pResult)
{
    return ::CheckCustomTrustSites(pResult);
}

HRESULT SystemScanChecks::RepairCustomTrustSites(BrowserCheckResult* pResult)
{
    return ::RepairCustomTrustSites(pResult);
}

HRESULT SystemScanChecks::GetStandardTime(FILETIME* pStandardTime)
{
    // The information server's URL is looked up on each call; the last argument is left null.
    return ::GetStandardTime(GetInformationServerUrl(), pStandardTime, nullptr);
}

void SystemScanChecks::GetSystemTimeAsFileTime(FILETIME* pNow)
{
    ::GetSystemTimeAsFileTime(pNow);
}

HRESULT SystemScanChecks::WriteScanTime(const FILETIME& ftUtc)
{
    TraceHelper trace("CScanPage::WriteScanTime");
    const std::wstring text = FormatScanTime(ftUtc);
    // An empty text ends the step here, before any setting is loaded or written, so the stored
    // last scan time stays as it was.
    STEP_IF("FormatScanTime", text.empty(), E_INVALIDARG);
    UserSettings settings = {};
    // The settings are loaded whole first so that writing them back changes only the last scan
    // time.
    LoadConfiguration(&settings);
    // At most USER_SETTINGS_TIME_CHARS - 1 characters are copied, so a longer text is cut short.
    wcsncpy(settings.LastScanTime, text.c_str(), USER_SETTINGS_TIME_CHARS - 1);
    STEP_HR("WriteCustomConfig", WriteCustomConfig(&settings));
    return S_OK;
}

void SystemScanChecks::Sleep(DWORD dwMilliseconds)
{
    LARGE_INTEGER start = {}, end = {}, frequency = {};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    ::Sleep(PauseMs(TestPause::ScanItem, dwMilliseconds));
    QueryPerformanceCounter(&end);
    // Elapsed ticks times 1000000 over ticks per second gives microseconds: at 10,000,000 ticks a
    // second, 5,000,000 ticks add 500,000. Multiplying first keeps the fraction of a second. The
    // measured time is added, not dwMilliseconds.
    m_ullSleptUs += static_cast<ULONGLONG>(end.QuadPart - start.QuadPart) * 1000000 / frequency.QuadPart;
}

void SystemScanChecks::KeyDriverRepaired()
{
    // A table built without an event signals nothing after a repair.
    if (m_hKeyArrivalEvent != NULL)
        SetEvent(m_hKeyArrivalEvent);
}
