// vardenctl check/repair browser and trusted-sites: Internet Explorer's
// settings and the bank's trusted sites, as the scan's items 1006 and 1007.
#include "CmdInspect.h"

#include "inspect/InternetExplorer.h"

#include <vector>

namespace cli {

namespace {

// Any value outside the four named states shows as "unchecked".
const wchar_t* StateName(SettingState state)
{
    switch (state) {
    case SETTING_STATE_NORMAL:
        return L"normal";
    case SETTING_STATE_ABNORMAL:
        return L"abnormal";
    case SETTING_STATE_REPAIRED:
        return L"repaired";
    case SETTING_STATE_REPAIR_FAILED:
        return L"repair failed";
    default:
        return L"unchecked";
    }
}

// Any value other than the two named platforms reads "unknown".
const wchar_t* PlatformName(DWORD dwPlatform)
{
    switch (dwPlatform) {
    case BROWSER_PLATFORM_32BIT:
        return L"32-bit Windows";
    case BROWSER_PLATFORM_64BIT:
        return L"64-bit Windows";
    default:
        return L"unknown";
    }
}

// The scan list's item states: 2 normal, 4 abnormal.
constexpr DWORD kItemNormal = 2;
constexpr DWORD kItemAbnormal = 4;
// Any value other than 2 is named abnormal; this file only produces 2 or 4.
const wchar_t* ItemStateName(DWORD dwState) { return dwState == kItemNormal ? L"normal" : L"abnormal"; }

// Ties one BrowserCheckResult member to its text label and its JSON key, so one table drives both
// outputs.
struct StateField {
    const wchar_t* label;  // text output
    const wchar_t* key;    // JSON key
    // A pointer to member, read as result.*field.
    SettingState BrowserCheckResult::*field;
};

// The table order is the output order in both text and JSON.
const StateField kBrowserStates[] = {
    {L"ActiveXRun", L"activeXRun", &BrowserCheckResult::ActiveXRun},
    {L"BehaviorRun", L"behaviorRun", &BrowserCheckResult::BehaviorRun},
    {L"AppletScripting", L"appletScripting", &BrowserCheckResult::AppletScripting},
    {L"ActiveXOptInOverride", L"activeXOptInOverride", &BrowserCheckResult::ActiveXOptInOverride},
    {L"SafeForScriptingActiveX", L"safeForScriptingActiveX", &BrowserCheckResult::SafeForScriptingActiveX},
    {L"SignedActiveXDownload", L"signedActiveXDownload", &BrowserCheckResult::SignedActiveXDownload},
    {L"SecureProtocols", L"secureProtocols", &BrowserCheckResult::SecureProtocols},
    {L"SSLCacheClearing", L"sslCacheClearing", &BrowserCheckResult::SSLCacheClearing},
    {L"IECacheClearing", L"ieCacheClearing", &BrowserCheckResult::IECacheClearing},
    {L"Proxy", L"proxy", &BrowserCheckResult::Proxy},
};

// The trusted-sites item reports only these two states.
const StateField kSiteStates[] = {
    {L"BankSiteTrusted", L"bankSiteTrusted", &BrowserCheckResult::BankSiteTrusted},
    {L"CASiteTrusted", L"caSiteTrusted", &BrowserCheckResult::CASiteTrusted},
};

// What a repair run adds to the item: whether the repair did its job.
enum class RepairOutcome { None, Done, Failed };

// Each state gives two keys: its number under the key, and its name under the key plus "Name", for
// example "proxy" and "proxyName".
void JsonStates(JsonWriter& json, const BrowserCheckResult& result, const StateField* fields, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const SettingState state = result.*fields[i].field;
        json.Key(fields[i].key).Number(state);
        json.Key((std::wstring(fields[i].key) + L"Name").c_str()).String(StateName(state));
    }
}

void JsonLines(JsonWriter& json, const std::vector<BrowserDisplayLine>& lines)
{
    // Each display line becomes an object with its string id, its text and its warning flag, in
    // the order GetBrowserInfoLines or GetTrustSitesLines produced them.
    json.Key(L"lines").BeginArray();
    for (const BrowserDisplayLine& line : lines) {
        json.BeginObject()
            .Key(L"id").Number(line.StringId)
            .Key(L"text").String(line.Text)
            .Key(L"warning").Bool(line.Warning)
            .EndObject();
    }
    json.EndArray();
}

void JsonItem(JsonWriter& json, DWORD dwItemState, RepairOutcome outcome)
{
    json.Key(L"itemState").Number(dwItemState).Key(L"itemStateName").String(ItemStateName(dwItemState));
    // repairDone appears only after a repair, so a check's JSON has no such key.
    if (outcome != RepairOutcome::None) {
        json.Key(L"repairDone").Bool(outcome == RepairOutcome::Done);
    }
}

void PrintStates(const BrowserCheckResult& result, const StateField* fields, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const SettingState state = result.*fields[i].field;
        // The label is padded to 24 characters, followed by the state's number and its name.
        PrintLine(Format(L"%-24ls %lu (%ls)", fields[i].label, state, StateName(state)));
    }
}

void PrintItem(DWORD dwItemState, RepairOutcome outcome, const std::vector<BrowserDisplayLine>& lines)
{
    // Same 24-character layout as the states, so the item lines up under them.
    PrintLine(Format(L"%-24ls %lu (%ls)", L"ItemState", dwItemState, ItemStateName(dwItemState)));
    if (outcome != RepairOutcome::None) {
        PrintLine(Format(L"%-24ls %ls", L"Repair", outcome == RepairOutcome::Done ? L"done" : L"failed"));
    }
    PrintLine(L"Lines:");
    for (const BrowserDisplayLine& line : lines) {
        PrintLine(Format(L"  %lu  %ls%ls", line.StringId, line.Text.c_str(), line.Warning ? L"  (warning)" : L""));
    }
}

// The repair's verdict as an exit code: a failed repair still shows the item
// and names itself on stderr (text) or in "repairDone" (JSON).
int Finish(bool bJson, RepairOutcome outcome, const wchar_t* lpwWhat)
{
    // Only a failed repair exits with 1; checks and successful repairs exit with 0. In JSON mode
    // nothing goes to stderr, and repairDone false carries the failure.
    if (outcome != RepairOutcome::Failed) {
        return 0;
    }
    if (!bJson) {
        PrintErrorLine(Format(L"error 0x%08X: %ls", static_cast<unsigned>(E_FAIL), lpwWhat));
    }
    return 1;
}

int ShowBrowser(const BrowserCheckResult& result, bool bJson, RepairOutcome outcome)
{
    std::vector<BrowserDisplayLine> lines;
    GetBrowserInfoLines(result, lines);
    // A check judges the item from the states. After a repair, the item follows the repair's
    // verdict: a done repair shows state 2, a failed one state 4.
    const bool bAbnormal = outcome == RepairOutcome::None ? IsBrowserSettingsAbnormal(result)
                                                          : outcome == RepairOutcome::Failed;
    const DWORD dwItemState = bAbnormal ? kItemAbnormal : kItemNormal;
    if (bJson) {
        JsonWriter json;
        json.BeginObject()
            .Key(L"platform").Number(result.Platform)
            .Key(L"platformName").String(PlatformName(result.Platform))
            .Key(L"ieVersion32").String(result.IEVersion32)
            .Key(L"ieVersion64").String(result.IEVersion64)
            .Key(L"firefoxVersion").String(result.FirefoxVersion)
            .Key(L"chromeVersion").String(result.ChromeVersion)
            .Key(L"safariVersion").String(result.SafariVersion)
            .Key(L"operaVersion").String(result.OperaVersion);
        JsonStates(json, result, kBrowserStates, ARRAYSIZE(kBrowserStates));
        JsonItem(json, dwItemState, outcome);
        JsonLines(json, lines);
        json.EndObject();
        PrintLine(json.Text());
    } else {
        PrintLine(Format(L"%-24ls %lu (%ls)", L"Platform", result.Platform, PlatformName(result.Platform)));
        PrintLine(Format(L"%-24ls %ls", L"IEVersion32", result.IEVersion32));
        PrintLine(Format(L"%-24ls %ls", L"IEVersion64", result.IEVersion64));
        PrintLine(Format(L"%-24ls %ls", L"FirefoxVersion", result.FirefoxVersion));
        PrintLine(Format(L"%-24ls %ls", L"ChromeVersion", result.ChromeVersion));
        PrintLine(Format(L"%-24ls %ls", L"SafariVersion", result.SafariVersion));
        PrintLine(Format(L"%-24ls %ls", L"OperaVersion", result.OperaVersion));
        PrintStates(result, kBrowserStates, ARRAYSIZE(kBrowserStates));
        PrintItem(dwItemState, outcome, lines);
    }
    return Finish(bJson, outcome, L"the browser settings could not all be repaired (see the states above)");
}

int ShowTrustedSites(const BrowserCheckResult& result, bool bJson, RepairOutcome outcome)
{
    std::vector<BrowserDisplayLine> lines;
    GetTrustSitesLines(result, lines);
    const bool bAbnormal =
        outcome == RepairOutcome::None ? IsTrustedSitesAbnormal(result) : outcome == RepairOutcome::Failed;
    const DWORD dwItemState = bAbnormal ? kItemAbnormal : kItemNormal;
    // The mappings as they are now, for the help desk.
    std::vector<std::wstring> sites;
    // Read separately from the check. A failure is shown only in the text form; the JSON's
    // trustedSites array gets whatever the call left in sites.
    const HRESULT hrSites = GetTrustSites(sites);
    if (bJson) {
        JsonWriter json;
        json.BeginObject();
        JsonStates(json, result, kSiteStates, ARRAYSIZE(kSiteStates));
        json.Key(L"trustedSiteUrls").BeginArray();
        // The JSON lists TrustedSiteUrls in full. The text form below names only its first three
        // entries, taking the second as the bank's and the third as the CA's.
        for (const wchar_t* url : TrustedSiteUrls) {
            json.String(url);
        }
        json.EndArray();
        json.Key(L"trustedSites").BeginArray();
        for (const std::wstring& site : sites) {
            json.String(site);
        }
        json.EndArray();
        JsonItem(json, dwItemState, outcome);
        JsonLines(json, lines);
        json.EndObject();
        PrintLine(json.Text());
    } else {
        PrintStates(result, kSiteStates, ARRAYSIZE(kSiteStates));
        PrintLine(Format(L"%-24ls %ls, %ls (bank), %ls (CA)", L"TrustedSiteUrls", TrustedSiteUrls[0], TrustedSiteUrls[1],
                         TrustedSiteUrls[2]));
        if (FAILED(hrSites)) {
            PrintLine(Format(L"%-24ls unreadable (0x%08X)", L"TrustedSites", static_cast<unsigned>(hrSites)));
        } else {
            std::wstring list;
            for (const std::wstring& site : sites) {
                list += (list.empty() ? L"" : L", ") + site;
            }
            PrintLine(Format(L"%-24ls %ls", L"TrustedSites", list.empty() ? L"(none)" : list.c_str()));
        }
        PrintItem(dwItemState, outcome, lines);
    }
    return Finish(bJson, outcome, L"the bank's sites could not all be put into the trusted zone");
}

// Only --json after the target's name.
bool ParseOptions(const Args& input, const InspectTarget& target, bool bRepair, bool* pbJson, int* pnExit)
{
    // Works on a copy, so the caller's args are untouched. Anything left after --json is rejected:
    // 'check browser --foo' gives "unexpected '--foo'; expected 'check browser [--json]'".
    Args args = input;
    *pbJson = TakeFlag(args, L"--json");
    if (args.empty()) {
        return true;
    }
    // The usage line shown is the target's repair or check line, matching the command run. *pnExit
    // gets UsageError's code, and false tells the caller to return it.
    const Command& command = bRepair ? kRepairCommand : kCheckCommand;
    *pnExit = UsageError(command, Format(L"unexpected '%ls'; expected '%ls'", args[0].c_str(),
                                         bRepair ? target.repairUsage : target.checkUsage));
    return false;
}

int CheckBrowser(const Args& args)
{
    bool bJson = false;
    int nExit = 0;
    if (!ParseOptions(args, kBrowserTarget, false, &bJson, &nExit)) {
        return nExit;
    }
    // Value-initialised, so every field has a defined value before CheckBrowserInfo fills it.
    BrowserCheckResult result = {};
    CheckBrowserInfo(&result);
    return ShowBrowser(result, bJson, RepairOutcome::None);
}

int RepairBrowser(const Args& args)
{
    bool bJson = false;
    int nExit = 0;
    if (!ParseOptions(args, kBrowserTarget, true, &bJson, &nExit)) {
        return nExit;
    }
    BrowserCheckResult result = {};
    CheckBrowserInfo(&result);
    // The repair receives the result the check just filled, and IsBrowserSettingsRepairDone then
    // judges that same result.
    RepairBrowserInfo(&result);
    return ShowBrowser(result, bJson, IsBrowserSettingsRepairDone(result) ? RepairOutcome::Done : RepairOutcome::Failed);
}

int CheckSites(const Args& args)
{
    bool bJson = false;
    int nExit = 0;
    if (!ParseOptions(args, kTrustedSitesTarget, false, &bJson, &nExit)) {
        return nExit;
    }
    BrowserCheckResult result = {};
    CheckCustomTrustSites(&result);
    return ShowTrustedSites(result, bJson, RepairOutcome::None);
}

int RepairSites(const Args& args)
{
    bool bJson = false;
    int nExit = 0;
    if (!ParseOptions(args, kTrustedSitesTarget, true, &bJson, &nExit)) {
        return nExit;
    }
    BrowserCheckResult result = {};
    CheckCustomTrustSites(&result);
    // As with the browser, the repair works on the check's result, and IsTrustedSitesRepairDone
    // judges it afterwards.
    RepairCustomTrustSites(&result);
    return ShowTrustedSites(result, bJson, IsTrustedSitesRepairDone(result) ? RepairOutcome::Done : RepairOutcome::Failed);
}

}  // namespace

// Both targets in this file have repair functions, so TargetNames(true) lists them as repairable.
const InspectTarget kBrowserTarget = {
    L"browser",
    L"check browser [--json]",
    CheckBrowser,
    L"repair browser [--json]",
    RepairBrowser,
};

const InspectTarget kTrustedSitesTarget = {
    L"trusted-sites",
    L"check trusted-sites [--json]",
    CheckSites,
    L"repair trusted-sites [--json]",
    RepairSites,
};

}  // namespace cli
