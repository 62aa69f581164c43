/*
 * Runs a scan pass over items 1000 to 1007 and a repair pass over the selected items that the scan
 * left in a warning or abnormal state, reporting every step through the sink. The scan pass reads
 * the offline configuration, prepares the template, then calls RunItem once per item. RunItem
 * records the item's state, rebuilds its detail rows and adds its score deduction. The check
 * results kept in members (browser settings, key mask, hosts and chain flags, template components)
 * are reused by FillDetails and by the repair pass. A repair pass therefore needs a scan pass
 * before it, and it refuses unless that scan ran online.
 */
#include "engine/ScanRun.h"

#include <cwchar>

#include "core/Settings.h"
#include "platform/Step.h"

namespace {

// Progress before each item of the scan pass, items 1000 to 1007.
constexpr DWORD kScanProgress[SCAN_ITEM_COUNT] = {5, 20, 30, 40, 50, 65, 80, 90};

// The repair pass: item, progress before it, and the ratios its long work
// reports between (equal when it reports none).
struct RepairStep {
    // The item this step repairs.
    DWORD id;
    // Percent shown when the step is reached, whether or not the step runs.
    DWORD progress;
    // Passed with progress as the start and end ratios of the repair's progress context; the key
    // driver reports between 20 and 40.
    DWORD endRatio;
};
// Table order is the repair order, and CountRepairable walks the same table. The network and
// bank-certificate items are absent, so no pass counts or repairs them.
constexpr RepairStep kRepairSteps[] = {
    {SCAN_ITEM_OS_HOSTS, 0, 0},   {SCAN_ITEM_CERT_CHAIN, 10, 10}, {SCAN_ITEM_KEY_DRIVER, 20, 40},
    {SCAN_ITEM_ACTIVEX, 40, 60},  {SCAN_ITEM_BROWSER, 60, 60},    {SCAN_ITEM_TRUSTED_SITES, 80, 80},
};

// Column of GetScoreFromItemID.
constexpr DWORD kWarningColumn = 0;
// GetScoreFromItemID returns the error weight for any column other than kWarningColumn, not only
// for this one.
constexpr DWORD kErrorColumn = 1;

// A null handle never counts as cancelled; the zero timeout polls without blocking.
bool IsSignalled(HANDLE hEvent)
{
    return hEvent != NULL && WaitForSingleObject(hEvent, 0) == WAIT_OBJECT_0;
}

// Only the text id and argument are set; Time, Tag and ItemResult keep their defaults.
ScanDetailRow Row(UINT uTextId, std::wstring argument = std::wstring())
{
    ScanDetailRow row;
    row.TextId = uTextId;
    row.Argument = std::move(argument);
    return row;
}

// A browser setting's row: the first text when it is as the bank wants it.
void AddSettingRow(std::vector<ScanDetailRow>& rows, SettingState state, UINT uEnabled, UINT uDisabled)
{
    // Both NORMAL and REPAIRED pick the enabled text; every other state picks the disabled one.
    rows.push_back(Row(state == SETTING_STATE_NORMAL || state == SETTING_STATE_REPAIRED ? uEnabled : uDisabled));
}

void AddVersionRow(std::vector<ScanDetailRow>& rows, UINT uTextId, const wchar_t* lpwVersion)
{
    // An empty version string adds no row; the pointer itself must not be null.
    if (lpwVersion[0] != L'\0')
        rows.push_back(Row(uTextId, lpwVersion));
}

// Each step clears the lowest set bit, so the loop runs once per set bit: 0b1010 becomes 0b1000,
// then 0, giving 2.
DWORD BitCount(DWORD dwMask)
{
    DWORD dwCount = 0;
    for (; dwMask != 0; dwMask &= dwMask - 1)
        ++dwCount;
    return dwCount;
}

}  // namespace

ScanRun::ScanRun(IScanChecks& checks, IScanSink& sink, const ScanRunOptions& options)
    : m_checks(checks), m_sink(sink), m_options(options)
{
    // Nine records are made, 1000 to 1008 inclusive, so Record(id) indexes id minus
    // SCAN_ITEM_FIRST for the local-time row too; m_selected has only eight flags.
    for (DWORD id = SCAN_ITEM_FIRST; id <= SCAN_ITEM_LOCAL_TIME; ++id) {
        ScanItemRecord record;
        record.Id = id;
        m_items.push_back(record);
    }
}

ScanRun::~ScanRun()
{
    // The profile is also freed at the start of each PrepareTemplate before it is read again.
    DestroyXMLProfileInfo(&m_profile);
}

bool ScanRun::ScanCancelled() const { return IsSignalled(m_options.hScanCancelEvent); }
bool ScanRun::RepairCancelled() const { return IsSignalled(m_options.hRepairCancelEvent); }

void ScanRun::SetProgress(DWORD dwPercent)
{
    // Stored because the repair context points at m_dwPercent, so a long repair continues from the
    // step's percent.
    m_dwPercent = dwPercent;
    m_sink.OnProgress(dwPercent);
}

ScanItemRecord& ScanRun::Record(DWORD dwItemId)
{
    // No range check here; callers pass only ids 1000 to 1008.
    return m_items[dwItemId - SCAN_ITEM_FIRST];
}

const ScanItemRecord* ScanRun::FindItem(DWORD dwItemId) const
{
    // The bounds-checked lookup, used by the public state accessors.
    if (dwItemId < SCAN_ITEM_FIRST || dwItemId > SCAN_ITEM_LOCAL_TIME)
        return nullptr;
    return &m_items[dwItemId - SCAN_ITEM_FIRST];
}

DWORD ScanRun::GetItemDataState(DWORD dwItemId) const
{
    const ScanItemRecord* pRecord = FindItem(dwItemId);
    // Ids outside 1000 to 1008 read as unidentified.
    return pRecord ? pRecord->State : ITEM_STATE_UNIDENTIFIED;
}

void ScanRun::SetItemDataState(DWORD dwItemId, DWORD dwState)
{
    // Ids outside the records are ignored.
    if (FindItem(dwItemId) != nullptr)
        Record(dwItemId).State = dwState;
}

// Linear search of the configured weights. For the entry {1002, 5, 15}, column 0 gives 5 and any
// other column gives 15. An unlisted item gives 0 and so deducts nothing.
LONG ScanRun::GetScoreFromItemID(DWORD dwItemId, DWORD dwColumn) const
{
    for (const ItemScoreWeight& weight : m_config.ItemScoreWeights) {
        if (weight.ID == static_cast<LONG>(dwItemId))
            return dwColumn == kWarningColumn ? weight.WarningWeight : weight.ErrorWeight;
    }
    return 0;
}

std::wstring ScanRun::ScoreDescription(DWORD dwLanguage) const
{
    for (const ScoreStandard& band : m_config.ScoreStandards) {
        // The first band whose inclusive range holds the score wins. For a score of 85, bands 0–59
        // and 60–89 give the second band. Before a completed scan the score is -1 and usually
        // matches no band.
        if (band.StartPoint <= m_lScore && m_lScore <= band.EndPoint) {
            if (dwLanguage == LANGUAGE_SIMPLIFIED_CHINESE)
                return band.SCDesc;
            if (dwLanguage == LANGUAGE_TRADITIONAL_CHINESE)
                return band.TCDesc;
            // Any language other than the two Chinese ones falls back to English.
            return band.ENDesc;
        }
    }
    return std::wstring();
}

void ScanRun::SelectForRepair(DWORD dwItemId, BOOL bSelected)
{
    // Only 1000 to 1007 have flags; other ids are ignored.
    if (dwItemId >= SCAN_ITEM_FIRST && dwItemId < SCAN_ITEM_FIRST + SCAN_ITEM_COUNT)
        m_selected[dwItemId - SCAN_ITEM_FIRST] = bSelected;
}

void ScanRun::SelectAllForRepair()
{
    for (BOOL& selected : m_selected)
        selected = TRUE;
}

void ScanRun::ClearRepairSelection()
{
    for (BOOL& selected : m_selected)
        selected = FALSE;
}

DWORD ScanRun::CountRepairable() const
{
    DWORD dwCount = 0;
    for (const RepairStep& step : kRepairSteps) {
        const DWORD dwState = GetItemDataState(step.id);
        // This wanting rule must match the one in RunRepairPass, because m_dwRemaining starts from
        // this count. For trusted sites, only the abnormal state qualifies.
        const bool bWanting = step.id == SCAN_ITEM_TRUSTED_SITES
                                  ? dwState == ITEM_STATE_ABNORMAL
                                  : (dwState == ITEM_STATE_WARNING || dwState == ITEM_STATE_ABNORMAL);
        if (bWanting && m_selected[step.id - SCAN_ITEM_FIRST])
            ++dwCount;
    }
    return dwCount;
}

ComponentNode* ScanRun::FindComponent(DWORD dwItemId)
{
    // Returns null until a template has been read in the current pass.
    if (!m_bProfileRead)
        return nullptr;
    // The key driver maps to component "02"; every other id, ActiveX included, maps to "01".
    return FindSpecifiedComponentNode(&m_profile, dwItemId == SCAN_ITEM_KEY_DRIVER ? SCAN_COMPONENT_KEY_DRIVER
                                                                                   : SCAN_COMPONENT_ACTIVEX);
}

// ---- Detail rows ----------------------------------------------------------------

// The rows of an item from what its check or repair left.
void ScanRun::FillDetails(DWORD dwItemId)
{
    std::vector<ScanDetailRow>& rows = Record(dwItemId).Details;
    // Rows are rebuilt on every call, so the repair pass's call replaces the rows the scan left.
    rows.clear();
    switch (dwItemId) {
    case SCAN_ITEM_NETWORK:
        rows.push_back(Row(m_network.bSiteReachable ? 7046 : 7047));
        rows.push_back(Row(m_network.bEbankServiceReachable ? 8058 : 8059));
        break;
    case SCAN_ITEM_OS_HOSTS:
        // The OS version row is always added; the hosts row is added only when the hosts file
        // ended valid.
        rows.push_back(Row(8042, m_osVersion));
        if (m_bHostsValid)
            rows.push_back(Row(7041));
        break;
    case SCAN_ITEM_CERT_CHAIN:
        rows.push_back(Row(m_bChainOk ? 7069 : 7070));
        break;
    case SCAN_ITEM_BANK_CERT:
        // An empty list gives the single row 7033 and no certificate rows.
        if (m_certificates.empty())
            rows.push_back(Row(7033));
        for (const BankCertificateEntry& entry : m_certificates) {
            const UINT uText = entry.TimeState == CERT_TIME_EXPIRED       ? 7052
                               : entry.TimeState == CERT_TIME_WILL_EXPIRE ? 7051
                                                                          : 7050;
            rows.push_back(Row(uText, entry.Label));
        }
        break;
    case SCAN_ITEM_KEY_DRIVER:
    case SCAN_ITEM_ACTIVEX: {
        // A mask with exactly one bit set adds no row. A mask of 0 adds 8057, and 0b0110 (two
        // bits) adds 8129. The row appears only after CheckKeyDriver ran in this pass.
        if (dwItemId == SCAN_ITEM_KEY_DRIVER && m_bDriverChecked && BitCount(m_dwKeyMask) != 1)
            rows.push_back(Row(m_dwKeyMask == 0 ? 8057 : 8129));
        const ComponentNode* pComponent = FindComponent(dwItemId);
        if (pComponent == nullptr)
            break;
        // Template rows keep TextId 0 and carry the item's tag and result word instead.
        for (const ItemNode& item : pComponent->Items) {
            ScanDetailRow row;
            row.Tag = item.tag;
            row.ItemResult = item.result;
            rows.push_back(row);
        }
        break;
    }
    case SCAN_ITEM_BROWSER: {
        rows.push_back(Row(7056));
        AddVersionRow(rows, 7057, m_browser.IEVersion32);
        AddVersionRow(rows, 7058, m_browser.IEVersion64);
        AddVersionRow(rows, 7059, m_browser.ChromeVersion);
        AddVersionRow(rows, 7060, m_browser.SafariVersion);
        AddVersionRow(rows, 7061, m_browser.FirefoxVersion);
        AddVersionRow(rows, 7062, m_browser.OperaVersion);
        AddSettingRow(rows, m_browser.ActiveXRun, 7063, 7064);
        AddSettingRow(rows, m_browser.ActiveXOptInOverride, 8047, 8048);
        AddSettingRow(rows, m_browser.BehaviorRun, 8066, 8067);
        AddSettingRow(rows, m_browser.SafeForScriptingActiveX, 8068, 8069);
        AddSettingRow(rows, m_browser.SignedActiveXDownload, 8070, 8071);
        AddSettingRow(rows, m_browser.AppletScripting, 7035, 7036);
        AddSettingRow(rows, m_browser.SecureProtocols, 7065, 7066);
        break;
    }
    case SCAN_ITEM_TRUSTED_SITES: {
        // NORMAL or REPAIRED counts as trusted, as in AddSettingRow.
        const bool bBank = m_browser.BankSiteTrusted == SETTING_STATE_NORMAL ||
                           m_browser.BankSiteTrusted == SETTING_STATE_REPAIRED;
        const bool bCA = m_browser.CASiteTrusted == SETTING_STATE_NORMAL ||
                         m_browser.CASiteTrusted == SETTING_STATE_REPAIRED;
        rows.push_back(Row(bBank ? 7037 : 7038));
        if (bCA)
            rows.push_back(Row(7039));
        break;
    }
    case SCAN_ITEM_LOCAL_TIME:
        // No row appears when the time is unknown, that is offline or after a failed
        // GetStandardTime. 7080 carries the standard time in local time, and it is dropped if
        // either conversion fails.
        if (m_bTimeKnown) {
            if (m_bTimeCorrect) {
                rows.push_back(Row(7079));
            } else {
                ScanDetailRow row = Row(7080);
                SYSTEMTIME stUtc = {};
                if (FileTimeToSystemTime(&m_ftStandardTime, &stUtc) &&
                    SystemTimeToTzSpecificLocalTime(NULL, &stUtc, &row.Time))
                    rows.push_back(row);
            }
        }
        break;
    default:
        break;
    }
}

// ---- Scan pass --------------------------------------------------------------------

// Runs one item's check; returns SCAN_RESULT_TEMPLATE when its component is
// missing, else SCAN_RESULT_COMPLETED.
DWORD ScanRun::RunItem(DWORD dwItemId, LONG* plDeduction)
{
    TraceHelper trace("ScanRun::RunItem");
    // Items start normal and deduct nothing unless a case below finds fault.
    DWORD dwState = ITEM_STATE_NORMAL;
    LONG lDeduction = 0;
    // Both weights are looked up before the switch; each case uses only one of them.
    const LONG lWarning = GetScoreFromItemID(dwItemId, kWarningColumn);
    const LONG lError = GetScoreFromItemID(dwItemId, kErrorColumn);
    switch (dwItemId) {
    case SCAN_ITEM_NETWORK: {
        // Reset so that a failed check leaves default flags rather than the previous pass's
        // values.
        m_network = NetworkCheckResult();
        const HRESULT hr = m_checks.CheckNetwork(m_config.TrustedIPs, &m_network);
        if (FAILED(hr))
            LOG_STEP_FAILURE("CheckNetwork", "FAILED(hResult)", hr);
        // Either target being unreachable makes a warning with the warning weight.
        if (!m_network.bSiteReachable || !m_network.bEbankServiceReachable) {
            dwState = ITEM_STATE_WARNING;
            lDeduction = lWarning;
        }
        break;
    }
    case SCAN_ITEM_OS_HOSTS: {
        m_osVersion.clear();
        HRESULT hr = m_checks.GetWindowsOSVersion(m_osVersion);
        if (FAILED(hr))
            LOG_STEP_FAILURE("GetWindowsOSVersion", "FAILED(hResult)", hr);
        // Reset so that a failed CheckHostFile counts as invalid.
        m_bHostsValid = FALSE;
        hr = m_checks.CheckHostFile(&m_bHostsValid);
        if (FAILED(hr)) {
            LOG_STEP_FAILURE("CheckHostFile", "FAILED(hResult)", hr);
            m_bHostsValid = FALSE;
        }
        // An invalid hosts file is repaired during the scan itself. Only if it is still invalid
        // does the item become abnormal, and then it costs the warning weight, not the error
        // weight.
        if (!m_bHostsValid) {
            hr = m_checks.RepairHostFileEx(&m_bHostsValid);
            if (FAILED(hr))
                LOG_STEP_FAILURE("RepairHostFileEx", "FAILED(hResult)", hr);
        }
        if (!m_bHostsValid) {
            dwState = ITEM_STATE_ABNORMAL;
            lDeduction = lWarning;
        }
        break;
    }
    case SCAN_ITEM_CERT_CHAIN: {
        const HRESULT hr = m_checks.CheckCertChain();
        m_bChainOk = SUCCEEDED(hr);
        if (!m_bChainOk) {
            LOG_STEP_FAILURE("CheckCertChain", "FAILED(hResult)", hr);
            dwState = ITEM_STATE_ABNORMAL;
            lDeduction = lError;
        }
        break;
    }
    case SCAN_ITEM_BANK_CERT: {
        m_certificates.clear();
        // A nonzero option wins; otherwise a positive configured span is used; otherwise 0. With
        // the option 0 and a span of 72, the value is 72; with a span of -1, it is 0.
        const DWORD dwHours = m_options.dwCertWarningHours != 0 ? m_options.dwCertWarningHours
                              : m_config.CertWarningSpan > 0    ? static_cast<DWORD>(m_config.CertWarningSpan)
                                                                : 0;
        const HRESULT hr = m_checks.GetSpecifyBankCertificates(dwHours, m_certificates);
        if (FAILED(hr))
            LOG_STEP_FAILURE("GetSpecifyBankCertificates", "FAILED(hResult)", hr);
        // No certificates at all also counts as a warning, as does any entry that will expire or
        // has expired.
        bool bWanting = m_certificates.empty();
        for (const BankCertificateEntry& entry : m_certificates)
            bWanting = bWanting || entry.TimeState == CERT_TIME_WILL_EXPIRE || entry.TimeState == CERT_TIME_EXPIRED;
        if (bWanting) {
            dwState = ITEM_STATE_WARNING;
            lDeduction = lWarning;
        }
        break;
    }
    case SCAN_ITEM_KEY_DRIVER:
    case SCAN_ITEM_ACTIVEX: {
        ComponentNode* pComponent = FindComponent(dwItemId);
        if (pComponent == nullptr) {
            LOG_STEP_FAILURE("FindSpecifiedComponentNode", "pComponent == NULL", E_FAIL);
            // A missing component ends the whole scan pass: RunScanPass marks this item
            // unidentified and runs no later items.
            return SCAN_RESULT_TEMPLATE;
        }
        HRESULT hr = S_OK;
        if (dwItemId == SCAN_ITEM_KEY_DRIVER) {
            m_dwKeyMask = 0;
            hr = m_checks.CheckKeyDriver(pComponent, &m_dwKeyMask);
            // Set even when the check failed, so FillDetails shows the mask row and RepairItem
            // skips its first check.
            m_bDriverChecked = true;
        } else {
            hr = m_checks.CheckBrowserPlugin(pComponent);
        }
        if (FAILED(hr))
            LOG_STEP_FAILURE(dwItemId == SCAN_ITEM_KEY_DRIVER ? "CheckKeyDriver" : "CheckBrowserPlugin",
                             "FAILED(hResult)", hr);
        // Any result word other than 1 makes the item abnormal. Word 2 costs the warning weight,
        // and every other word costs the error weight.
        if (pComponent->result != 1) {
            dwState = ITEM_STATE_ABNORMAL;
            lDeduction = pComponent->result == 2 ? lWarning : lError;
        }
        break;
    }
    case SCAN_ITEM_BROWSER: {
        const HRESULT hr = m_checks.CheckBrowserInfo(&m_browser);
        if (FAILED(hr))
            LOG_STEP_FAILURE("CheckBrowserInfo", "FAILED(hResult)", hr);
        if (IsBrowserSettingsAbnormal(m_browser)) {
            dwState = ITEM_STATE_ABNORMAL;
            lDeduction = lError;
        }
        break;
    }
    case SCAN_ITEM_TRUSTED_SITES: {
        const HRESULT hr = m_checks.CheckCustomTrustSites(&m_browser);
        if (FAILED(hr))
            LOG_STEP_FAILURE("CheckCustomTrustSites", "FAILED(hResult)", hr);
        if (IsTrustedSitesAbnormal(m_browser)) {
            dwState = ITEM_STATE_ABNORMAL;
            lDeduction = lError;
        }
        break;
    }
    default:
        break;
    }
    // Only completed items reach here, so each one gets its state, rows and deduction exactly once
    // per pass.
    Record(dwItemId).State = dwState;
    FillDetails(dwItemId);
    *plDeduction += lDeduction;
    return SCAN_RESULT_COMPLETED;
}

// The template for this pass: downloaded (two attempts) when online, then
// read from the local copy either way.
DWORD ScanRun::PrepareTemplate()
{
    TraceHelper trace("ScanRun::PrepareTemplate");
    DestroyXMLProfileInfo(&m_profile);
    m_bProfileRead = false;
    // Cleared so that the previous pass's mask does not show before this pass's driver check.
    m_bDriverChecked = false;
    if (m_options.bOffline) {
        m_bOnline = FALSE;
    } else {
        // A failed download is not fatal: the local copy is read below anyway. m_bOnline becomes
        // TRUE even if both attempts fail.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const HRESULT hr = m_checks.DownloadXmlTemplate(GetDownloadServerUrl());
            // Cancellation is polled after each attempt, successful or not.
            if (ScanCancelled())
                return SCAN_RESULT_CANCELLED;
            if (SUCCEEDED(hr))
                break;
            LOG_STEP_FAILURE("DownloadXmlTemplate", "FAILED(hResult)", hr);
        }
        m_bOnline = TRUE;
    }
    const HRESULT hr = m_checks.ReadXmlTemplate(&m_profile);
    // A read failure yields SCAN_RESULT_TEMPLATE and leaves m_bProfileRead false, so FindComponent
    // returns null.
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("ReadXmlTemplate", "FAILED(hResult)", hr);
        DestroyXMLProfileInfo(&m_profile);
        return SCAN_RESULT_TEMPLATE;
    }
    m_bProfileRead = true;
    return SCAN_RESULT_COMPLETED;
}

// The local-time row: the bank's standard time against the local clock.
void ScanRun::CheckLocalTime()
{
    TraceHelper trace("ScanRun::CheckLocalTime");
    // Cleared first so that an offline run or a failed fetch shows no time row.
    m_bTimeKnown = false;
    if (m_bOnline) {
        m_sink.OnStep(SCAN_ITEM_LOCAL_TIME, nullptr);
        const HRESULT hr = m_checks.GetStandardTime(&m_ftStandardTime);
        if (SUCCEEDED(hr)) {
            FILETIME ftNow = {};
            m_checks.GetSystemTimeAsFileTime(&ftNow);
            m_bTimeKnown = true;
            // Assigned only when the time is known; FillDetails reads it only then.
            m_bTimeCorrect = IsLocalTimeCorrect(&m_ftStandardTime, &ftNow) != FALSE;
        } else {
            LOG_STEP_FAILURE("GetStandardTime", "FAILED(hResult)", hr);
        }
    }
    // Runs even offline, so a previous pass's time row is cleared.
    FillDetails(SCAN_ITEM_LOCAL_TIME);
}

DWORD ScanRun::RunScanPass()
{
    TraceHelper trace("ScanRun::RunScanPass");
    m_dwPageState = SCAN_PAGE_SCANNING;
    m_sink.OnStateChange(SCAN_PHASE_SCAN_STARTED, SCAN_RESULT_COMPLETED);
    m_sink.OnStep(SCAN_STEP_INITIALIZING, nullptr);
    // All nine records are reset, including local time, so a cancelled pass shows no stale states.
    for (ScanItemRecord& record : m_items) {
        record.State = ITEM_STATE_UNIDENTIFIED;
        record.Details.clear();
    }
    SetProgress(0);

    DWORD dwResult = SCAN_RESULT_COMPLETED;
    LONG lDeduction = 0;
    // Reset before reading. A failure yields SCAN_RESULT_OFFLINE_CONFIG, so no template is
    // prepared and no item runs.
    m_config = OfflineServerConfig();
    const HRESULT hrConfig = m_checks.ReadOfflineServerConfig(&m_config);
    if (FAILED(hrConfig)) {
        LOG_STEP_FAILURE("ReadOfflineServerConfig", "FAILED(hResult)", hrConfig);
        dwResult = SCAN_RESULT_OFFLINE_CONFIG;
    }
    if (dwResult == SCAN_RESULT_COMPLETED)
        dwResult = PrepareTemplate();

    // Stops at the first result other than completed, including a failure from PrepareTemplate.
    for (DWORD i = 0; dwResult == SCAN_RESULT_COMPLETED && i < SCAN_ITEM_COUNT; ++i) {
        const DWORD dwId = SCAN_ITEM_FIRST + i;
        if (ScanCancelled()) {
            dwResult = SCAN_RESULT_CANCELLED;
            break;
        }
        // Progress before item i; for example, i = 4 (the key driver) shows 50.
        SetProgress(kScanProgress[i]);
        m_sink.OnStep(dwId, nullptr);
        m_sink.OnItemState(dwId, ITEM_STATE_WAITING);
        m_checks.Sleep(SCAN_ITEM_PAUSE_MS);
        dwResult = RunItem(dwId, &lDeduction);
        if (dwResult != SCAN_RESULT_COMPLETED) {
            // Overrides any state RunItem left; only SCAN_RESULT_TEMPLATE reaches here.
            Record(dwId).State = ITEM_STATE_UNIDENTIFIED;
            m_sink.OnItemState(dwId, ITEM_STATE_UNIDENTIFIED);
            break;
        }
        m_sink.OnItemState(dwId, Record(dwId).State);
    }

    // The time row, scan time and score are set only for a completed pass. Otherwise m_lScore
    // keeps its earlier value, which is -1 before any completed scan.
    if (dwResult == SCAN_RESULT_COMPLETED) {
        CheckLocalTime();
        FILETIME ftNow = {};
        m_checks.GetSystemTimeAsFileTime(&ftNow);
        SetProgress(100);
        m_checks.Sleep(SCAN_ITEM_PAUSE_MS);
        m_ftScanTime = ftNow;
        const HRESULT hrTime = m_checks.WriteScanTime(m_ftScanTime);
        if (FAILED(hrTime))
            LOG_STEP_FAILURE("WriteScanTime", "FAILED(hResult)", hrTime);
        // Deductions of 5 and 15 give a score of 80.
        m_lScore = 100 - lDeduction;
    }

    m_dwWarnings = 0;
    m_dwAbnormals = 0;
    // Counted even after a cancel or failure, so these counters then reflect a partial pass.
    for (DWORD i = 0; i < SCAN_ITEM_COUNT; ++i) {
        m_dwWarnings += m_items[i].State == ITEM_STATE_WARNING ? 1 : 0;
        m_dwAbnormals += m_items[i].State == ITEM_STATE_ABNORMAL ? 1 : 0;
    }
    m_dwResult = dwResult;
    m_dwPageState = SCAN_PAGE_SCAN_DONE;
    m_sink.OnStateChange(SCAN_PHASE_SCAN_FINISHED, dwResult);
    return dwResult;
}

// ---- Repair pass ------------------------------------------------------------------

bool ScanRun::RepairItem(DWORD dwItemId, DownloadProgressContext* pContext)
{
    // Returns true when the item now counts as fixed, judged by the state the repair left rather
    // than by its HRESULT.
    TraceHelper trace("ScanRun::RepairItem");
    switch (dwItemId) {
    case SCAN_ITEM_OS_HOSTS: {
        const HRESULT hr = m_checks.RepairHostFileEx(&m_bHostsValid);
        if (FAILED(hr))
            LOG_STEP_FAILURE("RepairHostFileEx", "FAILED(hResult)", hr);
        return m_bHostsValid != FALSE;
    }
    case SCAN_ITEM_CERT_CHAIN: {
        const HRESULT hr = m_checks.RepairCertChain();
        if (FAILED(hr))
            LOG_STEP_FAILURE("RepairCertChain", "FAILED(hResult)", hr);
        // The chain counts as fixed only when the repair call itself succeeded.
        m_bChainOk = SUCCEEDED(hr);
        return m_bChainOk != FALSE;
    }
    case SCAN_ITEM_KEY_DRIVER: {
        ComponentNode* pComponent = FindComponent(dwItemId);
        if (pComponent == nullptr)
            return false;
        HRESULT hr = S_OK;
        // The driver is checked first only if the scan did not check it. It is then repaired and
        // checked again, and the result word is set to 4 or 5 from that final check.
        if (!m_bDriverChecked) {
            hr = m_checks.CheckKeyDriver(pComponent, &m_dwKeyMask);
            m_bDriverChecked = true;
        }
        hr = m_checks.RepairKeyDriver(pComponent, &m_dwKeyMask, pContext);
        if (FAILED(hr))
            LOG_STEP_FAILURE("RepairKeyDriver", "FAILED(hResult)", hr);
        hr = m_checks.CheckKeyDriver(pComponent, &m_dwKeyMask);
        if (FAILED(hr))
            LOG_STEP_FAILURE("CheckKeyDriver", "FAILED(hResult)", hr);
        const bool bRepaired = pComponent->result == 1;
        pComponent->result = bRepaired ? 4 : 5;
        // Called whether or not the repair succeeded.
        m_checks.KeyDriverRepaired();
        return bRepaired;
    }
    case SCAN_ITEM_ACTIVEX: {
        ComponentNode* pComponent = FindComponent(dwItemId);
        if (pComponent == nullptr)
            return false;
        const HRESULT hr = m_checks.RepairkBrowserPlugin(pComponent, pContext);
        if (FAILED(hr))
            LOG_STEP_FAILURE("RepairkBrowserPlugin", "FAILED(hResult)", hr);
        // Any result word except 5 counts as repaired; a 5 sets the flag that ActiveXRepairFailed
        // reports.
        const bool bRepaired = pComponent->result != 5;
        if (!bRepaired)
            m_bActiveXRepairFailed = TRUE;
        return bRepaired;
    }
    case SCAN_ITEM_BROWSER: {
        const HRESULT hr = m_checks.RepairBrowserInfo(&m_browser);
        if (FAILED(hr))
            LOG_STEP_FAILURE("RepairBrowserInfo", "FAILED(hResult)", hr);
        return IsBrowserSettingsRepairDone(m_browser);
    }
    case SCAN_ITEM_TRUSTED_SITES: {
        const HRESULT hr = m_checks.RepairCustomTrustSites(&m_browser);
        if (FAILED(hr))
            LOG_STEP_FAILURE("RepairCustomTrustSites", "FAILED(hResult)", hr);
        return IsTrustedSitesRepairDone(m_browser);
    }
    default:
        return false;
    }
}

DWORD ScanRun::RunRepairPass()
{
    TraceHelper trace("ScanRun::RunRepairPass");
    m_dwRepaired = 0;
    m_bActiveXRepairFailed = FALSE;
    m_repairs.clear();
    m_dwPercent = 0;
    // Counted before the online test, so a refused pass still reports how many were pending.
    m_dwRemaining = CountRepairable();

    DWORD dwResult = SCAN_RESULT_COMPLETED;
    // Refuses offline, after a scan that was not online, or when the last result was
    // no-connection. The refusal stores that result, so later repair passes refuse too until a new
    // scan replaces it.
    if (m_options.bOffline || !m_bOnline || m_dwResult == SCAN_RESULT_NO_CONNECTION) {
        LOG_STEP_FAILURE("Check online", "bOnline == FALSE", E_FAIL);
        m_dwResult = SCAN_RESULT_NO_CONNECTION;
        m_dwPageState = SCAN_PAGE_REPAIR_DONE;
        m_sink.OnStateChange(SCAN_PHASE_REPAIR_FINISHED, m_dwResult);
        return m_dwResult;
    }

    m_dwPageState = SCAN_PAGE_REPAIRING;
    m_sink.OnStateChange(SCAN_PHASE_REPAIR_STARTED, SCAN_RESULT_COMPLETED);
    DWORD dwProcessed = 0;
    for (const RepairStep& step : kRepairSteps) {
        const DWORD dwState = GetItemDataState(step.id);
        const bool bWanting = step.id == SCAN_ITEM_TRUSTED_SITES
                                  ? dwState == ITEM_STATE_ABNORMAL
                                  : (dwState == ITEM_STATE_WARNING || dwState == ITEM_STATE_ABNORMAL);
        // Progress moves for every step, skipped ones included, so the bar reaches 80 before the
        // trusted-sites step.
        SetProgress(step.progress);
        if (!bWanting || !m_selected[step.id - SCAN_ITEM_FIRST])
            continue;

        // A fresh context for each repair. dwProcessed is shared by all of them and reset to 0
        // below.
        DownloadProgressContext context;
        context.hProgressWnd = m_options.hProgressWnd;
        context.hCancelEvent = m_options.hRepairCancelEvent;
        context.pdwProcessedSize = &dwProcessed;
        context.pdwPercent = &m_dwPercent;
        context.dwStartRatio = step.progress;
        context.dwEndRatio = step.endRatio;
        context.rcUpdate = m_options.rcProgress;
        context.pfnCallback = UIDisplayUpdateCallback;
        context.hPageWnd = m_options.hPageWnd;
        dwProcessed = 0;

        m_sink.OnItemState(step.id, ITEM_STATE_WAITING);
        // Offset so the status line can tell repair steps from scan steps.
        m_sink.OnStep(SCAN_STEP_REPAIR + step.id, nullptr);
        const bool bRepaired = RepairItem(step.id, &context);
        // Remaining never drops below 0, even if more items are repaired than were counted.
        if (bRepaired) {
            if (m_dwRemaining > 0)
                --m_dwRemaining;
            ++m_dwRepaired;
            Record(step.id).State = ITEM_STATE_NORMAL;
        }
        // After a failed repair the recorded state stays as the scan left it, while the sink is
        // told abnormal.
        m_repairs.emplace_back(step.id, bRepaired ? TRUE : FALSE);
        FillDetails(step.id);
        m_sink.OnItemState(step.id, bRepaired ? ITEM_STATE_NORMAL : ITEM_STATE_ABNORMAL);
        // Polled only after a repair finishes, so the current item always completes.
        if (RepairCancelled()) {
            dwResult = SCAN_RESULT_CANCELLED;
            break;
        }
    }
    if (dwResult == SCAN_RESULT_COMPLETED) {
        SetProgress(100);
        m_checks.Sleep(SCAN_ITEM_PAUSE_MS);
    }
    // The browser-settings rows name the cache clearing once a repair ran.
    for (const auto& repair : m_repairs) {
        // These rows are appended after FillDetails rebuilt the browser rows; the table lists the
        // browser once, so they are added at most once.
        if (repair.first == SCAN_ITEM_BROWSER) {
            std::vector<ScanDetailRow>& rows = Record(SCAN_ITEM_BROWSER).Details;
            rows.push_back(Row(m_browser.SSLCacheClearing == SETTING_STATE_NORMAL ||
                                       m_browser.SSLCacheClearing == SETTING_STATE_REPAIRED
                                   ? 8049
                                   : 8050));
            rows.push_back(Row(m_browser.IECacheClearing == SETTING_STATE_NORMAL ||
                                       m_browser.IECacheClearing == SETTING_STATE_REPAIRED
                                   ? 8051
                                   : 8052));
        }
    }
    // Replaces the scan's result, which is what the online test above reads on the next repair
    // pass.
    m_dwResult = dwResult;
    m_dwPageState = SCAN_PAGE_REPAIR_DONE;
    m_sink.OnStateChange(SCAN_PHASE_REPAIR_FINISHED, dwResult);
    return dwResult;
}

// Returns an empty string if either conversion fails. Otherwise returns fourteen zero-padded
// digits: year, month, day, hour, minute, second. Writing at most 31 characters keeps the zeroed
// last element as the terminator.
std::wstring FormatScanTime(const FILETIME& ftUtc)
{
    SYSTEMTIME stUtc = {}, stLocal = {};
    if (!FileTimeToSystemTime(&ftUtc, &stUtc) || !SystemTimeToTzSpecificLocalTime(NULL, &stUtc, &stLocal))
        return std::wstring();
    wchar_t wszText[32] = {};
    _snwprintf(wszText, 31, L"%04u%02u%02u%02u%02u%02u", stLocal.wYear, stLocal.wMonth, stLocal.wDay, stLocal.wHour,
               stLocal.wMinute, stLocal.wSecond);
    return wszText;
}
