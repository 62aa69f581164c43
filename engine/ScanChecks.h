// The scan run's checks bound to the real ones: the program's scan page and
// vardenctl both run the scan with this table.
#pragma once

#include "engine/ScanRun.h"

class SystemScanChecks : public IScanChecks {
public:
    // hKeyArrivalEvent: set after a driver repair so that whoever watches
    // the inserted keys reads them again; may be null.
    explicit SystemScanChecks(HANDLE hKeyArrivalEvent = NULL) : m_hKeyArrivalEvent(hKeyArrivalEvent) {}

    HRESULT ReadOfflineServerConfig(OfflineServerConfig* pConfig) override;
    HRESULT DownloadXmlTemplate(LPCWSTR lpwBaseUrl) override;
    HRESULT ReadXmlTemplate(XMLProfileInfo* pProfile) override;
    HRESULT CheckNetwork(const std::vector<std::wstring>& trustedIPs, NetworkCheckResult* pResult) override;
    HRESULT GetWindowsOSVersion(std::wstring& version) override;
    HRESULT CheckHostFile(BOOL* pbValid) override;
    HRESULT RepairHostFileEx(BOOL* pbValid) override;
    HRESULT CheckCertChain() override;
    HRESULT RepairCertChain() override;
    HRESULT GetSpecifyBankCertificates(DWORD dwWarningHours, std::vector<BankCertificateEntry>& entries) override;
    HRESULT CheckKeyDriver(ComponentNode* pComponent, DWORD* pdwMask) override;
    HRESULT RepairKeyDriver(ComponentNode* pComponent, DWORD* pdwMask, DownloadProgressContext* pContext) override;
    HRESULT CheckBrowserPlugin(ComponentNode* pComponent) override;
    HRESULT RepairkBrowserPlugin(ComponentNode* pComponent, DownloadProgressContext* pContext) override;
    HRESULT CheckBrowserInfo(BrowserCheckResult* pResult) override;
    HRESULT RepairBrowserInfo(BrowserCheckResult* pResult) override;
    HRESULT CheckCustomTrustSites(BrowserCheckResult* pResult) override;
    HRESULT RepairCustomTrustSites(BrowserCheckResult* pResult) override;
    HRESULT GetStandardTime(FILETIME* pStandardTime) override;
    void GetSystemTimeAsFileTime(FILETIME* pNow) override;
    HRESULT WriteScanTime(const FILETIME& ftUtc) override;
    void Sleep(DWORD dwMilliseconds) override;
    void KeyDriverRepaired() override;

    // The time the run's fixed pauses really took so far, for measuring
    // the rest of a pass.
    ULONGLONG SleptMicroseconds() const { return m_ullSleptUs; }

private:
    HANDLE m_hKeyArrivalEvent;
    ULONGLONG m_ullSleptUs = 0;
};
