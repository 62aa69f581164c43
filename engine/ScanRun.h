// The scan run: the scan pass over the eight items, their states and the
// score, and the repair pass over the items the user selected. The run knows
// no windows: it reports through a sink (the scan page posts window messages
// from it, vardenctl prints lines) and reaches the system through a table of
// checks (the real ones, or a test's own).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "core/ServerConfig.h"
#include "engine/DownloadProgress.h"
#include "engine/XMLParsing.h"
#include "inspect/Certificate.h"
#include "inspect/InternetExplorer.h"
#include "inspect/Network.h"

// ---- Items, states, phases, results, steps ----------------------------------------

constexpr DWORD SCAN_ITEM_NETWORK = 1000;
constexpr DWORD SCAN_ITEM_OS_HOSTS = 1001;
constexpr DWORD SCAN_ITEM_CERT_CHAIN = 1002;
constexpr DWORD SCAN_ITEM_BANK_CERT = 1003;
constexpr DWORD SCAN_ITEM_KEY_DRIVER = 1004;
constexpr DWORD SCAN_ITEM_ACTIVEX = 1005;
constexpr DWORD SCAN_ITEM_BROWSER = 1006;
constexpr DWORD SCAN_ITEM_TRUSTED_SITES = 1007;
constexpr DWORD SCAN_ITEM_LOCAL_TIME = 1008;  // a row of its own, no state
constexpr DWORD SCAN_ITEM_FIRST = SCAN_ITEM_NETWORK;
constexpr DWORD SCAN_ITEM_COUNT = 8;          // 1000 to 1007

constexpr DWORD ITEM_STATE_UNIDENTIFIED = 0;
constexpr DWORD ITEM_STATE_WAITING = 1;
constexpr DWORD ITEM_STATE_NORMAL = 2;
constexpr DWORD ITEM_STATE_WARNING = 3;
constexpr DWORD ITEM_STATE_ABNORMAL = 4;

// Phases of the state-change report.
constexpr DWORD SCAN_PHASE_SCAN_STARTED = 1;
constexpr DWORD SCAN_PHASE_SCAN_FINISHED = 2;
constexpr DWORD SCAN_PHASE_REPAIR_STARTED = 3;
constexpr DWORD SCAN_PHASE_REPAIR_FINISHED = 4;

// Result code of a pass.
constexpr DWORD SCAN_RESULT_COMPLETED = 0;
constexpr DWORD SCAN_RESULT_NO_CONNECTION = 1;
constexpr DWORD SCAN_RESULT_CANCELLED = 2;
constexpr DWORD SCAN_RESULT_OFFLINE_CONFIG = 3;
constexpr DWORD SCAN_RESULT_TEMPLATE = 4;

// Page states.
constexpr DWORD SCAN_PAGE_NEVER_SCANNED = 0;
constexpr DWORD SCAN_PAGE_SCANNING = 1;
constexpr DWORD SCAN_PAGE_SCAN_DONE = 2;
constexpr DWORD SCAN_PAGE_REPAIRING = 3;
constexpr DWORD SCAN_PAGE_REPAIR_DONE = 4;

// Status-line steps: an item id, or one of these; SCAN_STEP_REPAIR marks the
// repair pass's steps.
constexpr DWORD SCAN_STEP_INITIALIZING = 10;
constexpr DWORD SCAN_STEP_PLUGIN_FILE = 11;
constexpr DWORD SCAN_STEP_DRIVER_FILE = 12;
constexpr DWORD SCAN_STEP_CANCELING = 13;
constexpr DWORD SCAN_STEP_REPAIR = 0x10000;

// Component ids of the template.
constexpr wchar_t SCAN_COMPONENT_ACTIVEX[] = L"01";
constexpr wchar_t SCAN_COMPONENT_KEY_DRIVER[] = L"02";

// The fixed pause before each item and at the end of a pass, in ms.
constexpr DWORD SCAN_ITEM_PAUSE_MS = 200;

// ---- Detail rows ------------------------------------------------------------------

// One line under an item's row: a string id with its argument, or (the
// template's items) the item's tag texts with its result word.
struct ScanDetailRow {
    UINT TextId = 0;           // 0 for a template item's row
    std::wstring Argument;     // the "%ws" of the text, if it has one
    SYSTEMTIME Time = {};      // the exact time of 7080, local
    TagNodeInfo Tag;           // a template item's texts
    DWORD ItemResult = 0;      // a template item's result word
};

struct ScanItemRecord {
    DWORD Id = 0;
    DWORD State = ITEM_STATE_UNIDENTIFIED;
    std::vector<ScanDetailRow> Details;
};

// ---- What the run reports ---------------------------------------------------------

class IScanSink {
public:
    virtual ~IScanSink() = default;
    // A pass started or finished; dwResult is the pass's result code.
    virtual void OnStateChange(DWORD dwPhase, DWORD dwResult) = 0;
    // The status line: a step (SCAN_STEP_REPAIR + step during a repair); a
    // file name for SCAN_STEP_PLUGIN_FILE and SCAN_STEP_DRIVER_FILE, else null.
    virtual void OnStep(DWORD dwStep, LPCWSTR lpwFileName) = 0;
    virtual void OnItemState(DWORD dwItemId, DWORD dwState) = 0;
    virtual void OnProgress(DWORD dwPercent) = 0;
};

// ---- What the run calls -----------------------------------------------------------

// The checks and repairs of the items and the run's other reaches into the
// system. SystemScanChecks binds the real ones; tests give their own.
class IScanChecks {
public:
    virtual ~IScanChecks() = default;
    virtual HRESULT ReadOfflineServerConfig(OfflineServerConfig* pConfig) = 0;
    virtual HRESULT DownloadXmlTemplate(LPCWSTR lpwBaseUrl) = 0;
    virtual HRESULT ReadXmlTemplate(XMLProfileInfo* pProfile) = 0;
    virtual HRESULT CheckNetwork(const std::vector<std::wstring>& trustedIPs, NetworkCheckResult* pResult) = 0;
    virtual HRESULT GetWindowsOSVersion(std::wstring& version) = 0;
    virtual HRESULT CheckHostFile(BOOL* pbValid) = 0;
    virtual HRESULT RepairHostFileEx(BOOL* pbValid) = 0;
    virtual HRESULT CheckCertChain() = 0;
    virtual HRESULT RepairCertChain() = 0;
    virtual HRESULT GetSpecifyBankCertificates(DWORD dwWarningHours, std::vector<BankCertificateEntry>& entries) = 0;
    virtual HRESULT CheckKeyDriver(ComponentNode* pComponent, DWORD* pdwMask) = 0;
    virtual HRESULT RepairKeyDriver(ComponentNode* pComponent, DWORD* pdwMask, DownloadProgressContext* pContext) = 0;
    virtual HRESULT CheckBrowserPlugin(ComponentNode* pComponent) = 0;
    virtual HRESULT RepairkBrowserPlugin(ComponentNode* pComponent, DownloadProgressContext* pContext) = 0;
    virtual HRESULT CheckBrowserInfo(BrowserCheckResult* pResult) = 0;
    virtual HRESULT RepairBrowserInfo(BrowserCheckResult* pResult) = 0;
    virtual HRESULT CheckCustomTrustSites(BrowserCheckResult* pResult) = 0;
    virtual HRESULT RepairCustomTrustSites(BrowserCheckResult* pResult) = 0;
    virtual HRESULT GetStandardTime(FILETIME* pStandardTime) = 0;  // UTC
    virtual void GetSystemTimeAsFileTime(FILETIME* pNow) = 0;
    // Keeps the time of a completed scan in the user's settings.
    virtual HRESULT WriteScanTime(const FILETIME& ftUtc) = 0;
    virtual void Sleep(DWORD dwMilliseconds) = 0;
    // Tells the notification thread to read the inserted keys again.
    virtual void KeyDriverRepaired() = 0;
};

// ---- The run ------------------------------------------------------------------------

struct ScanRunOptions {
    BOOL bOffline = FALSE;            // no download; a repair pass refuses
    HANDLE hScanCancelEvent = NULL;   // may be null
    HANDLE hRepairCancelEvent = NULL; // may be null
    HWND hProgressWnd = NULL;         // the long repairs' progress bar, may be null
    RECT rcProgress = {};             // its area in its parent
    HWND hPageWnd = NULL;             // gets the repairs' file steps (2044), may be null
    DWORD dwCertWarningHours = 0;     // 0: the offline configuration's span
};

// The run's data and the counters the page draws from. One run per page (or
// per vardenctl process); its passes run on one thread at a time.
class ScanRun {
public:
    ScanRun(IScanChecks& checks, IScanSink& sink, const ScanRunOptions& options);
    ~ScanRun();
    ScanRun(const ScanRun&) = delete;
    ScanRun& operator=(const ScanRun&) = delete;

    // The scan pass; returns its result code (also in Result()).
    DWORD RunScanPass();
    // The repair pass over the items whose selection flag is set; returns its
    // result code.
    DWORD RunRepairPass();

    // Selection flags: one per item id 1000 to 1007.
    void SelectForRepair(DWORD dwItemId, BOOL bSelected);
    void SelectAllForRepair();
    void ClearRepairSelection();
    // Abnormal and warning items that the repair pass can repair and that
    // are selected; the repair pass starts its remaining count from it.
    DWORD CountRepairable() const;

    LONG Score() const { return m_lScore; }
    DWORD WarningCount() const { return m_dwWarnings; }
    DWORD AbnormalCount() const { return m_dwAbnormals; }
    DWORD RepairedCount() const { return m_dwRepaired; }
    DWORD RemainingCount() const { return m_dwRemaining; }
    DWORD Result() const { return m_dwResult; }
    DWORD PageState() const { return m_dwPageState; }
    BOOL IsOnline() const { return m_bOnline; }
    BOOL ActiveXRepairFailed() const { return m_bActiveXRepairFailed; }
    BOOL ChainOk() const { return m_bChainOk; }
    const FILETIME& ScanTime() const { return m_ftScanTime; }  // UTC; zero before a completed scan
    DWORD KeyMask() const { return m_dwKeyMask; }

    // Recorded states and details, in id order (1000 to 1008).
    const std::vector<ScanItemRecord>& Items() const { return m_items; }
    DWORD GetItemDataState(DWORD dwItemId) const;
    void SetItemDataState(DWORD dwItemId, DWORD dwState);
    const ScanItemRecord* FindItem(DWORD dwItemId) const;
    // The repairs of the last repair pass: (id, success).
    const std::vector<std::pair<DWORD, BOOL>>& Repairs() const { return m_repairs; }

    // The description of the score from the score bands in the language
    // (LANGUAGE_* of core/Settings.h); empty when no band covers it.
    std::wstring ScoreDescription(DWORD dwLanguage) const;
    // The weight of an item: column 0 warning, 1 error; 0 when not listed.
    LONG GetScoreFromItemID(DWORD dwItemId, DWORD dwColumn) const;

private:
    bool ScanCancelled() const;
    bool RepairCancelled() const;
    void SetProgress(DWORD dwPercent);
    ScanItemRecord& Record(DWORD dwItemId);
    DWORD RunItem(DWORD dwItemId, LONG* plDeduction);
    DWORD PrepareTemplate();
    void CheckLocalTime();
    bool RepairItem(DWORD dwItemId, DownloadProgressContext* pContext);
    void FillDetails(DWORD dwItemId);
    ComponentNode* FindComponent(DWORD dwItemId);

    IScanChecks& m_checks;
    IScanSink& m_sink;
    ScanRunOptions m_options;

    OfflineServerConfig m_config;
    XMLProfileInfo m_profile;
    bool m_bProfileRead = false;
    NetworkCheckResult m_network;
    std::wstring m_osVersion;
    std::vector<BankCertificateEntry> m_certificates;
    bool m_bTimeKnown = false;
    bool m_bTimeCorrect = false;
    FILETIME m_ftStandardTime = {};
    BOOL m_bHostsValid = FALSE;
    BrowserCheckResult m_browser = {};
    bool m_bDriverChecked = false;
    DWORD m_dwKeyMask = 0;
    std::vector<ScanItemRecord> m_items;
    std::vector<std::pair<DWORD, BOOL>> m_repairs;
    BOOL m_selected[SCAN_ITEM_COUNT] = {};

    LONG m_lScore = -1;
    DWORD m_dwWarnings = 0;
    DWORD m_dwAbnormals = 0;
    DWORD m_dwRepaired = 0;
    DWORD m_dwRemaining = 0;
    DWORD m_dwResult = SCAN_RESULT_COMPLETED;
    DWORD m_dwPageState = SCAN_PAGE_NEVER_SCANNED;
    DWORD m_dwPercent = 0;
    BOOL m_bOnline = FALSE;
    BOOL m_bActiveXRepairFailed = FALSE;
    BOOL m_bChainOk = FALSE;
    FILETIME m_ftScanTime = {};
};

// The scan time as "CustomConfig.ini" keeps it: local time, "%04d%02d%02d%02d%02d%02d".
std::wstring FormatScanTime(const FILETIME& ftUtc);
