// The scan run against checks of the test's own: which items run in which
// order, how their results become states, deductions and the score, the
// repair pass's order and ratios, cancellation, offline mode and the texts.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/Settings.h"
#include "engine/ScanRun.h"
#include "engine/ScanStrings.h"

namespace {

// Builds a component with one item "1" carrying English and Simplified Chinese tags. The English
// tag is the text the detail rows show for the driver item, as the key-driver detail rows show.
ComponentNode MakeComponent(LPCWSTR lpwId, LPCWSTR lpwItemText)
{
    ComponentNode component;
    wcscpy(component.id, lpwId);
    ItemNode item;
    wcscpy(item.id, L"1");
    wcscpy(item.tag.en, lpwItemText);
    wcscpy(item.tag.sc, L"项目");
    component.Items.push_back(item);
    return component;
}

// Checks whose outcome each test sets; every call is recorded by name.
class FakeChecks : public IScanChecks {
public:
    // Outcomes
    HRESULT hrConfig = S_OK;
    // Entries are {item id, warning weight, error weight}; an item with no entry costs nothing.
    std::vector<ItemScoreWeight> weights;
    std::vector<ScoreStandard> bands;
    int downloadFailures = 0;  // the first N downloads fail
    HRESULT hrTemplate = S_OK;
    bool withDriverComponent = true;
    bool siteReachable = true;
    bool hostsValid = true;
    bool hostsRepairable = true;
    bool chainOk = true;
    bool chainRepairable = true;
    // Each state becomes one certificate labelled "Alice, SN=01"; an empty list means there is no
    // bank certificate at all.
    std::vector<DWORD> certificateStates = {CERT_TIME_VALID};
    // The component result that CheckKeyDriver reports until RepairKeyDriver runs on this object;
    // after that it reports driverResultAfterRepair.
    DWORD driverResult = 1;
    DWORD driverResultAfterRepair = 1;
    // Each bit is one inserted key type. The decision table uses 3, two bits, to produce a key
    // that cannot be identified.
    DWORD keyMask = 1;
    DWORD pluginResult = 1;
    // The result RepairkBrowserPlugin writes back. The default leads to a NORMAL state after
    // repair, while the failed-repair test sets 5 to keep the item abnormal.
    DWORD pluginResultAfterRepair = 4;
    SettingState browserSetting = SETTING_STATE_NORMAL;
    SettingState browserAfterRepair = SETTING_STATE_REPAIRED;
    SettingState bankSite = SETTING_STATE_NORMAL;
    HRESULT hrTime = S_OK;
    LONGLONG clockSkewSeconds = 0;
    // When the call named in cancelDuringCall runs, Call signals this event. That lets a test
    // cancel the scan in the middle of one item.
    HANDLE hCancelDuring = NULL;     // signalled when the named call runs
    std::string cancelDuringCall;

    // Records
    std::vector<std::string> calls;
    std::vector<std::pair<DWORD, DWORD>> ratios;  // of the repairs' progress contexts
    // Sleep only adds up the requested pauses, so the tests run without waiting and can count the
    // pauses.
    DWORD sleptMs = 0;
    int scanTimesWritten = 0;

    // Records the call name first, then signals the cancel event if this is the named call. The
    // run therefore sees the cancellation only after this check has returned.
    void Call(const char* lpName)
    {
        calls.push_back(lpName);
        if (hCancelDuring != NULL && cancelDuringCall == lpName)
            SetEvent(hCancelDuring);
    }

    HRESULT ReadOfflineServerConfig(OfflineServerConfig* pConfig) override
    {
        Call("ReadOfflineServerConfig");
        if (FAILED(hrConfig))
            return hrConfig;
        pConfig->ItemScoreWeights = weights;
        pConfig->ScoreStandards = bands;
        return S_OK;
    }
    HRESULT DownloadXmlTemplate(LPCWSTR) override
    {
        Call("DownloadXmlTemplate");
        // Post-decrement: with 2, the first two calls see 2 and 1 and fail, and any later call
        // succeeds. The counter keeps dropping below zero, which has no further effect.
        return downloadFailures-- > 0 ? HRESULT_FROM_WIN32(ERROR_INTERNET_CANNOT_CONNECT) : S_OK;
    }
    HRESULT ReadXmlTemplate(XMLProfileInfo* pProfile) override
    {
        Call("ReadXmlTemplate");
        if (FAILED(hrTemplate))
            return hrTemplate;
        // Component "01" is always added. "02" is left out only when withDriverComponent is false,
        // which is how the template test removes the driver component.
        pProfile->Components.push_back(MakeComponent(L"01", L"Bank control"));
        if (withDriverComponent)
            pProfile->Components.push_back(MakeComponent(L"02", L"Soft key driver"));
        return S_OK;
    }
    HRESULT CheckNetwork(const std::vector<std::wstring>&, NetworkCheckResult* pResult) override
    {
        // Only site reachability varies; the e-bank service is always reported as reachable.
        Call("CheckNetwork");
        pResult->bSiteReachable = siteReachable;
        pResult->bEbankServiceReachable = TRUE;
        return S_OK;
    }
    HRESULT GetWindowsOSVersion(std::wstring& version) override
    {
        Call("GetWindowsOSVersion");
        version = L"Windows 10";
        return S_OK;
    }
    HRESULT CheckHostFile(BOOL* pbValid) override
    {
        Call("CheckHostFile");
        *pbValid = hostsValid;
        return S_OK;
    }
    // Writes hostsRepairable into *pbValid and returns E_ACCESSDENIED when it is false. The "hosts
    // repaired at once" case shows that the scan pass itself calls this repair when the hosts file
    // is invalid.
    HRESULT RepairHostFileEx(BOOL* pbValid) override
    {
        Call("RepairHostFileEx");
        *pbValid = hostsRepairable;
        return hostsRepairable ? S_OK : E_ACCESSDENIED;
    }
    HRESULT CheckCertChain() override
    {
        Call("CheckCertChain");
        // Any failure code stands for an incomplete chain.
        return chainOk ? S_OK : CRYPT_E_NOT_FOUND;
    }
    HRESULT RepairCertChain() override
    {
        Call("RepairCertChain");
        return chainRepairable ? S_OK : E_ACCESSDENIED;
    }
    HRESULT GetSpecifyBankCertificates(DWORD, std::vector<BankCertificateEntry>& entries) override
    {
        Call("GetSpecifyBankCertificates");
        for (DWORD state : certificateStates) {
            BankCertificateEntry entry;
            entry.Label = L"Alice, SN=01";
            entry.TimeState = state;
            entries.push_back(entry);
        }
        return S_OK;
    }
    HRESULT CheckKeyDriver(ComponentNode* pComponent, DWORD* pdwMask) override
    {
        Call("CheckKeyDriver");
        *pdwMask = keyMask;
        // repairedDriver is set only by RepairKeyDriver, so the recheck the run makes after a
        // repair sees the post-repair result.
        pComponent->result = repairedDriver ? driverResultAfterRepair : driverResult;
        return S_OK;
    }
    HRESULT RepairKeyDriver(ComponentNode*, DWORD*, DownloadProgressContext* pContext) override
    {
        Call("RepairKeyDriver");
        // Records the progress range given to this repair; the context is dereferenced, so the run
        // must pass one.
        ratios.emplace_back(pContext->dwStartRatio, pContext->dwEndRatio);
        repairedDriver = true;
        return S_OK;
    }
    HRESULT CheckBrowserPlugin(ComponentNode* pComponent) override
    {
        Call("CheckBrowserPlugin");
        pComponent->result = pluginResult;
        return S_OK;
    }
    HRESULT RepairkBrowserPlugin(ComponentNode* pComponent, DownloadProgressContext* pContext) override
    {
        Call("RepairkBrowserPlugin");
        ratios.emplace_back(pContext->dwStartRatio, pContext->dwEndRatio);
        pComponent->result = pluginResultAfterRepair;
        return S_OK;
    }
    HRESULT CheckBrowserInfo(BrowserCheckResult* pResult) override
    {
        Call("CheckBrowserInfo");
        for (SettingState* p : Settings(pResult))
            *p = browserSetting;
        return S_OK;
    }
    HRESULT RepairBrowserInfo(BrowserCheckResult* pResult) override
    {
        Call("RepairBrowserInfo");
        for (SettingState* p : Settings(pResult))
            *p = browserAfterRepair;
        return S_OK;
    }
    HRESULT CheckCustomTrustSites(BrowserCheckResult* pResult) override
    {
        Call("CheckCustomTrustSites");
        pResult->BankSiteTrusted = bankSite;
        pResult->CASiteTrusted = SETTING_STATE_NORMAL;
        return S_OK;
    }
    HRESULT RepairCustomTrustSites(BrowserCheckResult* pResult) override
    {
        Call("RepairCustomTrustSites");
        pResult->BankSiteTrusted = SETTING_STATE_REPAIRED;
        return S_OK;
    }
    HRESULT GetStandardTime(FILETIME* pStandardTime) override
    {
        Call("GetStandardTime");
        ULARGE_INTEGER t;
        // FILETIME counts 100 ns units, 10,000,000 per second. A skew of 3600 puts the standard
        // time one hour past the local clock, which always reads kNow.
        t.QuadPart = kNow + clockSkewSeconds * 10000000LL;
        pStandardTime->dwLowDateTime = t.LowPart;
        pStandardTime->dwHighDateTime = t.HighPart;
        // The time is filled in even when hrTime is a failure.
        return hrTime;
    }
    void GetSystemTimeAsFileTime(FILETIME* pNow) override
    {
        ULARGE_INTEGER t;
        t.QuadPart = kNow;
        pNow->dwLowDateTime = t.LowPart;
        pNow->dwHighDateTime = t.HighPart;
    }
    // Counts the writes: a completed pass writes once, and a pass ended by a template failure
    // writes none.
    HRESULT WriteScanTime(const FILETIME&) override
    {
        ++scanTimesWritten;
        return S_OK;
    }
    // Adds up the requested delay instead of sleeping.
    void Sleep(DWORD dwMilliseconds) override { sleptMs += dwMilliseconds; }
    void KeyDriverRepaired() override { Call("KeyDriverRepaired"); }

    bool Called(const char* lpName) const
    {
        for (const std::string& call : calls)
            if (call == lpName)
                return true;
        return false;
    }

    static constexpr ULONGLONG kNow = 134100000000000000ULL;  // a day in 2025

private:
    // Persists across passes on the same object, so a second scan after a repair also sees
    // driverResultAfterRepair.
    bool repairedDriver = false;
    // The nine browser settings, so that a single state value set here reaches all of them in both
    // check and repair.
    static std::vector<SettingState*> Settings(BrowserCheckResult* p)
    {
        return {&p->ActiveXRun,         &p->BehaviorRun,           &p->AppletScripting,
                &p->ActiveXOptInOverride, &p->SafeForScriptingActiveX, &p->SignedActiveXDownload,
                &p->SecureProtocols,    &p->SSLCacheClearing,      &p->IECacheClearing};
    }
};

// Keeps every callback in arrival order, so tests can compare whole sequences.
class RecordingSink : public IScanSink {
public:
    std::vector<std::pair<DWORD, DWORD>> phases;  // (phase, result)
    std::vector<DWORD> steps;
    std::vector<std::pair<DWORD, DWORD>> states;  // (item, state)
    std::vector<DWORD> progress;

    void OnStateChange(DWORD dwPhase, DWORD dwResult) override { phases.emplace_back(dwPhase, dwResult); }
    void OnStep(DWORD dwStep, LPCWSTR) override { steps.push_back(dwStep); }
    void OnItemState(DWORD dwItemId, DWORD dwState) override { states.emplace_back(dwItemId, dwState); }
    void OnProgress(DWORD dwPercent) override { progress.push_back(dwPercent); }
};

// Builds a score band with the given English text and a fixed Simplified Chinese text, which the
// all-normal test reads back.
ScoreStandard Band(LONG lStart, LONG lEnd, LPCWSTR lpwEnglish)
{
    ScoreStandard band;
    band.StartPoint = lStart;
    band.EndPoint = lEnd;
    wcscpy(band.ENDesc, lpwEnglish);
    wcscpy(band.SCDesc, L"中文");
    return band;
}

// One state per item, from SCAN_ITEM_FIRST for SCAN_ITEM_COUNT ids, so index = id -
// SCAN_ITEM_FIRST.
std::vector<DWORD> FinalStates(const ScanRun& run)
{
    std::vector<DWORD> states;
    for (DWORD id = SCAN_ITEM_FIRST; id < SCAN_ITEM_FIRST + SCAN_ITEM_COUNT; ++id)
        states.push_back(run.GetItemDataState(id));
    return states;
}

bool HasLine(const std::vector<std::wstring>& lines, const std::wstring& line)
{
    for (const std::wstring& l : lines)
        if (l == line)
            return true;
    return false;
}

TEST(ScanRun, AllNormalScoresHundredInOrderWithTheFixedPauses)
{
    FakeChecks checks;
    checks.weights = {{1000, 5, 10}, {1006, 5, 10}};
    checks.bands = {Band(90, 100, L"Excellent"), Band(0, 89, L"Poor")};
    RecordingSink sink;
    ScanRun run(checks, sink, ScanRunOptions{});
    // Score is -1 until a pass has completed.
    EXPECT_EQ(-1, run.Score());

    EXPECT_EQ(SCAN_RESULT_COMPLETED, run.RunScanPass());
    EXPECT_EQ(100, run.Score());
    EXPECT_EQ(std::vector<DWORD>(SCAN_ITEM_COUNT, ITEM_STATE_NORMAL), FinalStates(run));
    EXPECT_EQ((std::vector<std::pair<DWORD, DWORD>>{{1, 0}, {2, 0}}), sink.phases);
    // Ten fixed progress values, from 0 to 100.
    EXPECT_EQ((std::vector<DWORD>{0, 5, 20, 30, 40, 50, 65, 80, 90, 100}), sink.progress);
    // Step 10 comes first, then one step for each item id from 1000 to 1008.
    EXPECT_EQ((std::vector<DWORD>{10, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008}), sink.steps);
    // One pause for each of the nine item steps.
    EXPECT_EQ(9u * SCAN_ITEM_PAUSE_MS, checks.sleptMs);
    EXPECT_EQ(1, checks.scanTimesWritten);
    EXPECT_EQ(1u, std::count(checks.calls.begin(), checks.calls.end(), "DownloadXmlTemplate"));
    // Each item goes waiting, then to its state.
    ASSERT_EQ(16u, sink.states.size());
    // Item 1000 first reports 1, and item 1007, the last item with a state, ends on 2; this pins
    // down the first and last of the 16 reports.
    EXPECT_EQ(std::make_pair(1000UL, 1UL), std::make_pair(sink.states[0].first, sink.states[0].second));
    EXPECT_EQ(std::make_pair(1007UL, 2UL), std::make_pair(sink.states[15].first, sink.states[15].second));

    // With no abnormal or warning item, the summary line comes from the band covering 100, here
    // "Excellent".
    const std::vector<std::wstring> lines = ScanSummaryLines(run, LANGUAGE_ENGLISH, nullptr);
    EXPECT_EQ((std::vector<std::wstring>{L"Scan Result: ", L"No abnormal or warning item found.", L"Excellent"}),
              lines);
    EXPECT_EQ(L"中文", run.ScoreDescription(LANGUAGE_SIMPLIFIED_CHINESE));
}

// Each item's failure, alone: the state it gets and the weight it costs.
struct DecisionCase {
    const char* name;
    void (*fail)(FakeChecks&);
    DWORD item;
    DWORD state;
    LONG deduction;  // with warning weight 3 and error weight 7 for every item
};
// The cases show the weight rule. A missing file, an unidentifiable key, a broken chain or a wrong
// setting costs the error weight. A different file, an unreachable site or a hosts file that stays
// wrong costs the warning weight, even where the state is abnormal.
const DecisionCase kDecisions[] = {
    {"site unreachable", [](FakeChecks& c) { c.siteReachable = false; }, 1000, ITEM_STATE_WARNING, 3},
    {"hosts stays mapped", [](FakeChecks& c) { c.hostsValid = false; c.hostsRepairable = false; }, 1001,
     ITEM_STATE_ABNORMAL, 3},
    {"hosts repaired at once", [](FakeChecks& c) { c.hostsValid = false; }, 1001, ITEM_STATE_NORMAL, 0},
    {"chain incomplete", [](FakeChecks& c) { c.chainOk = false; }, 1002, ITEM_STATE_ABNORMAL, 7},
    {"no bank certificate", [](FakeChecks& c) { c.certificateStates.clear(); }, 1003, ITEM_STATE_WARNING, 3},
    {"certificate will expire", [](FakeChecks& c) { c.certificateStates = {0, CERT_TIME_WILL_EXPIRE}; }, 1003,
     ITEM_STATE_WARNING, 3},
    {"certificate expired", [](FakeChecks& c) { c.certificateStates = {CERT_TIME_EXPIRED}; }, 1003,
     ITEM_STATE_WARNING, 3},
    {"driver file missing", [](FakeChecks& c) { c.driverResult = 3; }, 1004, ITEM_STATE_ABNORMAL, 7},
    {"driver file different", [](FakeChecks& c) { c.driverResult = 2; }, 1004, ITEM_STATE_ABNORMAL, 3},
    {"two key types", [](FakeChecks& c) { c.driverResult = 0; c.keyMask = 3; }, 1004, ITEM_STATE_ABNORMAL, 7},
    {"control missing", [](FakeChecks& c) { c.pluginResult = 3; }, 1005, ITEM_STATE_ABNORMAL, 7},
    {"control different", [](FakeChecks& c) { c.pluginResult = 2; }, 1005, ITEM_STATE_ABNORMAL, 3},
    {"browser setting wrong", [](FakeChecks& c) { c.browserSetting = SETTING_STATE_ABNORMAL; }, 1006,
     ITEM_STATE_ABNORMAL, 7},
    {"bank site not trusted", [](FakeChecks& c) { c.bankSite = SETTING_STATE_ABNORMAL; }, 1007,
     ITEM_STATE_ABNORMAL, 7},
};

TEST(ScanRun, EachItemsResultGivesItsStateAndDeduction)
{
    for (const DecisionCase& c : kDecisions) {
        SCOPED_TRACE(c.name);
        FakeChecks checks;
        // Every item carries warning weight 3 and error weight 7, so each case's deduction shows
        // which weight it cost.
        for (LONG id = 1000; id <= 1007; ++id)
            checks.weights.push_back({id, 3, 7});
        c.fail(checks);
        RecordingSink sink;
        ScanRun run(checks, sink, ScanRunOptions{});
        ASSERT_EQ(SCAN_RESULT_COMPLETED, run.RunScanPass());
        std::vector<DWORD> want(SCAN_ITEM_COUNT, ITEM_STATE_NORMAL);
        // Only the broken item may leave NORMAL. Its index is its id minus SCAN_ITEM_FIRST.
        want[c.item - SCAN_ITEM_FIRST] = c.state;
        EXPECT_EQ(want, FinalStates(run));
        // The score is 100 minus the single deduction. The counts must agree with the state: one
        // warning or one abnormal item, never both.
        EXPECT_EQ(100 - c.deduction, run.Score());
        EXPECT_EQ(c.state == ITEM_STATE_WARNING ? 1u : 0u, run.WarningCount());
        EXPECT_EQ(c.state == ITEM_STATE_ABNORMAL ? 1u : 0u, run.AbnormalCount());
    }
}

TEST(ScanRun, DetailRowsNameWhatEachItemFound)
{
    FakeChecks checks;
    checks.siteReachable = false;
    checks.certificateStates = {CERT_TIME_WILL_EXPIRE};
    // A driver result of 0 with mask 0 means no key was detected. The row then asks for a key and
    // adds the component's English tag.
    checks.driverResult = 0;
    checks.keyMask = 0;
    checks.clockSkewSeconds = 3600;  // the bank's clock is an hour ahead
    RecordingSink sink;
    ScanRun run(checks, sink, ScanRunOptions{});
    ASSERT_EQ(SCAN_RESULT_COMPLETED, run.RunScanPass());
    auto lines = [&run](DWORD id) {
        std::vector<std::wstring> texts;
        for (const ScanDetailRow& row : run.FindItem(id)->Details)
            texts.push_back(FormatScanDetailRow(row, LANGUAGE_ENGLISH));
        return texts;
    };
    EXPECT_EQ((std::vector<std::wstring>{L"Connected to Varden site failed",
                                         L"Connect to Varden ebank service successfully"}),
              lines(1000));
    EXPECT_EQ((std::vector<std::wstring>{L"OS Ver: Windows 10", L"Host file is valid"}), lines(1001));
    EXPECT_EQ((std::vector<std::wstring>{L"Certificate [Alice, SN=01] will expire"}), lines(1003));
    EXPECT_EQ((std::vector<std::wstring>{L"Can't detect UKey. Please retry after insert just one UKey",
                                         L"Soft key driver"}),
              lines(1004));
    // The local-time item has a single row that starts with the incorrect-time text; the rest of
    // the row holds the standard time.
    ASSERT_EQ(1u, lines(1008).size());
    EXPECT_EQ(0u, lines(1008)[0].find(L"Local time is incorrect. Exact time: "));
    EXPECT_EQ(L"证书 [Alice, SN=01] 即将过期",
              FormatScanDetailRow(run.FindItem(1003)->Details[0], LANGUAGE_SIMPLIFIED_CHINESE));
}

TEST(ScanRun, CancelDuringTheCertificateItemLeavesTheRestUnidentified)
{
    FakeChecks checks;
    checks.weights = {{1003, 50, 50}};
    RecordingSink sink;
    // Manual-reset event, so once signalled during the certificate item it stays set while the run
    // checks it.
    HANDLE hCancel = CreateEventW(NULL, TRUE, FALSE, NULL);
    ScanRunOptions options;
    options.hScanCancelEvent = hCancel;
    ScanRun run(checks, sink, options);
    ASSERT_EQ(SCAN_RESULT_COMPLETED, run.RunScanPass());
    ASSERT_EQ(100, run.Score());

    checks.certificateStates.clear();  // would cost 50
    checks.hCancelDuring = hCancel;
    checks.cancelDuringCall = "GetSpecifyBankCertificates";
    checks.calls.clear();
    // The pass stops after the certificate item. The score keeps the previous pass's 100 instead
    // of losing the 50 the missing certificates would cost.
    EXPECT_EQ(SCAN_RESULT_CANCELLED, run.RunScanPass());
    EXPECT_EQ(100, run.Score());
    // The first three items keep 2 and the certificate item shows 3. The unvisited items reset to
    // 0, and their checks are never called.
    EXPECT_EQ((std::vector<DWORD>{2, 2, 2, 3, 0, 0, 0, 0}), FinalStates(run));
    EXPECT_FALSE(checks.Called("CheckKeyDriver"));
    EXPECT_FALSE(checks.Called("CheckBrowserInfo"));
    EXPECT_EQ((std::vector<std::wstring>{L"Check failed(User cancelled)",
                                         L"Due to user cancellation, we can only repair scaned abnormal items for "
                                         L"now. Rescan later to repair all."}),
              ScanSummaryLines(run, LANGUAGE_ENGLISH, nullptr));
    CloseHandle(hCancel);
}

TEST(ScanRun, ATemplateWithoutTheDriverComponentEndsAtItsItem)
{
    FakeChecks checks;
    checks.withDriverComponent = false;
    RecordingSink sink;
    ScanRun run(checks, sink, ScanRunOptions{});
    // Without component "02" the pass ends with SCAN_RESULT_TEMPLATE when it reaches the key
    // driver item. The first four items have finished, the rest stay 0, and the score stays -1.
    EXPECT_EQ(SCAN_RESULT_TEMPLATE, run.RunScanPass());
    EXPECT_EQ((std::vector<DWORD>{2, 2, 2, 2, 0, 0, 0, 0}), FinalStates(run));
    EXPECT_EQ(-1, run.Score());
    EXPECT_EQ(0, checks.scanTimesWritten);
    EXPECT_EQ((std::vector<std::wstring>{L"Check Failed", L"Fail to read template configuration file."}),
              ScanSummaryLines(run, LANGUAGE_ENGLISH, nullptr));
}

TEST(ScanRun, DeductionsBeyondHundredGiveANegativeScoreAndOnlyACoveringBand)
{
    FakeChecks checks;
    for (LONG id = 1000; id <= 1007; ++id)
        checks.weights.push_back({id, 20, 30});
    checks.bands = {Band(0, 100, L"Fine"), Band(-1000, -1, L"Dangerous")};
    checks.siteReachable = false;                                   // 20
    checks.chainOk = false;                                         // 30
    checks.driverResult = 3;                                        // 30
    checks.pluginResult = 3;                                        // 30
    checks.browserSetting = SETTING_STATE_ABNORMAL;                 // 30
    RecordingSink sink;
    ScanRun run(checks, sink, ScanRunOptions{});
    ASSERT_EQ(SCAN_RESULT_COMPLETED, run.RunScanPass());
    // Deductions of 20 + 4 × 30 = 140 give 100 - 140 = -40, which the band from -1000 to -1
    // covers.
    EXPECT_EQ(-40, run.Score());
    EXPECT_EQ(L"Dangerous", run.ScoreDescription(LANGUAGE_ENGLISH));

    // The same checks with only the 0 to 100 band: no band covers -40, so the description is
    // empty.
    checks.bands = {Band(0, 100, L"Fine")};
    ScanRun uncovered(checks, sink, ScanRunOptions{});
    ASSERT_EQ(SCAN_RESULT_COMPLETED, uncovered.RunScanPass());
    EXPECT_EQ(L"", uncovered.ScoreDescription(LANGUAGE_ENGLISH));
}

TEST(ScanRun, TwoFailedDownloadsStillReadTheLocalTemplate)
{
    FakeChecks checks;
    checks.downloadFailures = 2;
    RecordingSink sink;
    ScanRun run(checks, sink, ScanRunOptions{});
    EXPECT_EQ(SCAN_RESULT_COMPLETED, run.RunScanPass());
    // Both downloads fail, and the run makes no third attempt. It still reads the local template
    // and still counts as online.
    EXPECT_EQ(2u, std::count(checks.calls.begin(), checks.calls.end(), "DownloadXmlTemplate"));
    EXPECT_TRUE(checks.Called("ReadXmlTemplate"));
    EXPECT_TRUE(run.IsOnline());
}

TEST(ScanRun, FailingReadsEndThePassWithTheirResult)
{
    struct Case {
        const char* name;
        void (*set)(FakeChecks&);
        DWORD result;
        const wchar_t* line;
    };
    const Case cases[] = {
        {"offline configuration", [](FakeChecks& c) { c.hrConfig = 0x80070002; }, SCAN_RESULT_OFFLINE_CONFIG,
         L"Failed to initialize offline scan engine."},
        {"template", [](FakeChecks& c) { c.hrTemplate = 0x80096010; }, SCAN_RESULT_TEMPLATE,
         L"Fail to read template configuration file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChecks checks;
        c.set(checks);
        RecordingSink sink;
        ScanRun run(checks, sink, ScanRunOptions{});
        EXPECT_EQ(c.result, run.RunScanPass());
        // Either failure ends the pass before the network check, and the score stays -1.
        EXPECT_FALSE(checks.Called("CheckNetwork"));
        EXPECT_EQ(-1, run.Score());
        EXPECT_TRUE(HasLine(ScanSummaryLines(run, LANGUAGE_ENGLISH, nullptr), c.line));
    }
}

TEST(ScanRun, OfflineScanReadsOnlyTheLocalTemplateAndRefusesToRepair)
{
    FakeChecks checks;
    checks.chainOk = false;
    RecordingSink sink;
    ScanRunOptions options;
    options.bOffline = TRUE;
    ScanRun run(checks, sink, options);
    ASSERT_EQ(SCAN_RESULT_COMPLETED, run.RunScanPass());
    EXPECT_FALSE(checks.Called("DownloadXmlTemplate"));
    // An offline run makes neither the template download nor the standard-time query.
    EXPECT_FALSE(checks.Called("GetStandardTime"));
    EXPECT_TRUE(HasLine(ScanSummaryLines(run, LANGUAGE_ENGLISH, nullptr),
                        L"Found 1 abnormal item(s). Please connect to server and rescan."));

    // Even with everything selected, the offline repair pass returns SCAN_RESULT_NO_CONNECTION
    // before any repair call.
    run.SelectAllForRepair();
    EXPECT_EQ(SCAN_RESULT_NO_CONNECTION, run.RunRepairPass());
    EXPECT_FALSE(checks.Called("RepairCertChain"));
    EXPECT_EQ((std::vector<std::wstring>{L"Repair failed(Can't connect to server)",
                                         L"Assistant repair requires an active internet connection. Please "
                                         L"connect to internet and retry."}),
              ScanSummaryLines(run, LANGUAGE_ENGLISH, nullptr));
}

TEST(ScanRun, RepairWithEverythingNormalRepairsNothing)
{
    FakeChecks checks;
    RecordingSink sink;
    ScanRun run(checks, sink, ScanRunOptions{});
    ASSERT_EQ(SCAN_RESULT_COMPLETED, run.RunScanPass());
    run.SelectAllForRepair();
    checks.calls.clear();
    EXPECT_EQ(SCAN_RESULT_COMPLETED, run.RunRepairPass());
    // No recorded call may contain "Repair". The substring test also covers KeyDriverRepaired and
    // RepairkBrowserPlugin.
    for (const std::string& call : checks.calls)
        EXPECT_EQ(std::string::npos, call.find("Repair")) << call;
    EXPECT_EQ(0u, run.RepairedCount());
    EXPECT_EQ((std::vector<std::wstring>{L"Repair Result: ", L"All abnormal items have been fixed."}),
              ScanSummaryLines(run, LANGUAGE_ENGLISH, nullptr));
}

TEST(ScanRun, RepairPassRunsInItsOrderWithItsRatiosAndFollowsTheSelection)
{
    FakeChecks checks;
    checks.hostsValid = false;
    checks.hostsRepairable = false;
    checks.chainOk = false;
    checks.driverResult = 3;
    checks.pluginResult = 3;
    checks.browserSetting = SETTING_STATE_ABNORMAL;
    checks.bankSite = SETTING_STATE_ABNORMAL;
    RecordingSink sink;
    ScanRun run(checks, sink, ScanRunOptions{});
    ASSERT_EQ(SCAN_RESULT_COMPLETED, run.RunScanPass());
    // The six abnormal items are hosts, chain, driver, control, browser settings and bank site.
    ASSERT_EQ(6u, run.AbnormalCount());

    // One row's repair link: only that item.
    run.SelectForRepair(SCAN_ITEM_CERT_CHAIN, TRUE);
    // With only the chain selected, RepairCertChain must be the only call, with no recheck call.
    checks.calls.clear();
    ASSERT_EQ(SCAN_RESULT_COMPLETED, run.RunRepairPass());
    EXPECT_EQ((std::vector<std::string>{"RepairCertChain"}), checks.calls);
    EXPECT_EQ(ITEM_STATE_NORMAL, run.GetItemDataState(SCAN_ITEM_CERT_CHAIN));

    // Quick repair: everything left, in the repair order.
    checks.hostsRepairable = true;
    // The chain is now normal, so quick repair skips it. The hosts file can now be repaired.
    run.SelectAllForRepair();
    checks.calls.clear();
    sink.steps.clear();
    ASSERT_EQ(SCAN_RESULT_COMPLETED, run.RunRepairPass());
    // The driver repair is followed by a recheck through CheckKeyDriver and then the
    // KeyDriverRepaired notice, before the control's repair.
    EXPECT_EQ((std::vector<std::string>{"RepairHostFileEx", "RepairKeyDriver", "CheckKeyDriver", "KeyDriverRepaired",
                                        "RepairkBrowserPlugin", "RepairBrowserInfo", "RepairCustomTrustSites"}),
              checks.calls);
    // Each repair step is 0x10000 plus the item id, in repair order.
    EXPECT_EQ((std::vector<DWORD>{0x10000 + 1001, 0x10000 + 1004, 0x10000 + 1005, 0x10000 + 1006, 0x10000 + 1007}),
              sink.steps);
    // Only the driver and control repairs get progress ranges: 20 to 40 for the driver and 40 to
    // 60 for the control.
    EXPECT_EQ((std::vector<std::pair<DWORD, DWORD>>{{20, 40}, {40, 60}}), checks.ratios);
    // Counts the five items fixed in this pass; the chain fixed in the earlier pass is not
    // counted.
    EXPECT_EQ(5u, run.RepairedCount());
    EXPECT_EQ(0u, run.RemainingCount());
    EXPECT_EQ(std::vector<DWORD>(SCAN_ITEM_COUNT, ITEM_STATE_NORMAL), FinalStates(run));
    EXPECT_EQ((std::vector<std::wstring>{L"Repair Result: ", L"All abnormal items have been fixed."}),
              ScanSummaryLines(run, LANGUAGE_ENGLISH, nullptr));
}

TEST(ScanRun, FailedRepairsStayAbnormalAndNameTheControlFailure)
{
    FakeChecks checks;
    checks.pluginResult = 3;
    checks.pluginResultAfterRepair = 5;
    checks.driverResult = 3;
    // The driver still reports a missing file after repair, and the control reports 5. Both items
    // therefore stay abnormal.
    checks.driverResultAfterRepair = 3;
    RecordingSink sink;
    ScanRun run(checks, sink, ScanRunOptions{});
    ASSERT_EQ(SCAN_RESULT_COMPLETED, run.RunScanPass());
    run.SelectAllForRepair();
    ASSERT_EQ(SCAN_RESULT_COMPLETED, run.RunRepairPass());
    EXPECT_EQ(ITEM_STATE_ABNORMAL, run.GetItemDataState(SCAN_ITEM_KEY_DRIVER));
    EXPECT_EQ(ITEM_STATE_ABNORMAL, run.GetItemDataState(SCAN_ITEM_ACTIVEX));
    EXPECT_EQ(0u, run.RepairedCount());
    EXPECT_EQ(2u, run.RemainingCount());
    // Only the control failure gets a line of its own; the driver failure adds none.
    EXPECT_EQ((std::vector<std::wstring>{L"Repair Result: ", L"0 abnormal item(s) have been fixed.",
                                         L"Repair ActiveX failed. Please retry after close browser."}),
              ScanSummaryLines(run, LANGUAGE_ENGLISH, nullptr));
}

TEST(ScanStrings, EveryIdTheRunUsesHasATextInEachLanguage)
{
    for (DWORD id = SCAN_ITEM_FIRST; id <= SCAN_ITEM_LOCAL_TIME; ++id)
        for (DWORD language : {LANGUAGE_SIMPLIFIED_CHINESE, LANGUAGE_TRADITIONAL_CHINESE, LANGUAGE_ENGLISH})
            EXPECT_NE(L'\0', ScanItemTitle(id, language)[0]) << id;
    // Repair steps are 0x10000 plus an id. 11 and 12 exist only in repair form, and 13 only as a
    // scan step.
    const DWORD steps[] = {10, 13, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008,
                           0x10000 + 11, 0x10000 + 12, 0x10000 + 1001, 0x10000 + 1002, 0x10000 + 1004,
                           0x10000 + 1005, 0x10000 + 1006, 0x10000 + 1007};
    for (DWORD step : steps)
        for (DWORD language : {LANGUAGE_SIMPLIFIED_CHINESE, LANGUAGE_TRADITIONAL_CHINESE, LANGUAGE_ENGLISH})
            EXPECT_FALSE(FormatScanStep(step, L"a.dll", language).empty()) << step;
    EXPECT_EQ(L"EBank Plugin Repairing[a.dll]", FormatScanStep(0x10000 + 11, L"a.dll", LANGUAGE_ENGLISH));
    // Without the 0x10000 bit, 11 has no text, which is what the empty() check tests.
    EXPECT_TRUE(FormatScanStep(11, L"a.dll", LANGUAGE_ENGLISH).empty());
}

TEST(ScanStrings, NeverScannedShowsTheLastScanTime)
{
    FakeChecks checks;
    RecordingSink sink;
    ScanRun run(checks, sink, ScanRunOptions{});
    // The last-scan time is 14 digits for year, month, day, hour, minute and second. The line
    // shows it down to the minute and drops the seconds.
    EXPECT_EQ((std::vector<std::wstring>{L"No comprehensive scan is done yet.",
                                         L"We suggest that you launch the scan immediately.",
                                         L"To ensure EBank environment, please scan after start.",
                                         L"Last scan time: 2026/12/01 09:05."}),
              ScanSummaryLines(run, LANGUAGE_ENGLISH, L"20261201090533"));
}

}  // namespace
