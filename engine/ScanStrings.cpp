/*
 * Turns the scan's numeric ids into display text. Every lookup goes through LoadScanString, which
 * treats any language other than the two Chinese ones as English before reading the string tables.
 * Fixed tables map item ids, states and steps to string ids. The formatting functions fill loaded
 * format strings through FormatText, a printf-style wrapper with a 512-character buffer.
 * ScanSummaryLines reads the run's page state and result and picks the summary's lines from those
 * two values.
 */
#include "engine/ScanStrings.h"

#include <cwchar>

#include "core/Settings.h"
#include "platform/UIStrings.h"

namespace {

// Row text of each item, 1000 to 1008.
constexpr UINT kItemTitles[] = {
    IDS_ITEM_NETWORK,   IDS_ITEM_OS_HOSTS, IDS_ITEM_CERT_CHAIN,    IDS_ITEM_BANK_CERT,  IDS_ITEM_KEY_DRIVER,
    IDS_ITEM_ACTIVEX,   IDS_ITEM_BROWSER,  IDS_ITEM_TRUSTED_SITES, IDS_ITEM_LOCAL_TIME,
};
// Text of each state, 0 to 4.
constexpr UINT kStateTexts[] = {IDS_STATE_UNIDENTIFIED, IDS_STATE_WAITING, IDS_STATE_NORMAL, IDS_STATE_WARNING,
                                IDS_STATE_ABNORMAL};

// Status-line text of a step: scan and repair.
struct StepText {
    // Compared with the low 16 bits of the value passed to FormatScanStep, so the repair flag does
    // not affect the match.
    DWORD step;
    // An id of 0 in either column means the step shows no status line in that mode.
    UINT scan;
    UINT repair;
};
// Searched from the start, and the first entry whose step matches is used. Example:
// SCAN_ITEM_NETWORK during a repair finds repair id 0, so FormatScanStep returns an empty string.
const StepText kStepTexts[] = {
    {SCAN_STEP_INITIALIZING, 6060, 6060}, {SCAN_STEP_PLUGIN_FILE, 0, 7027}, {SCAN_STEP_DRIVER_FILE, 0, 6073},
    {SCAN_STEP_CANCELING, 6079, 6079},    {SCAN_ITEM_NETWORK, 6061, 0},     {SCAN_ITEM_OS_HOSTS, 7024, 6075},
    {SCAN_ITEM_CERT_CHAIN, 6062, 6072},   {SCAN_ITEM_BANK_CERT, 6063, 0},   {SCAN_ITEM_KEY_DRIVER, 6064, 6073},
    {SCAN_ITEM_ACTIVEX, 6065, 7027},      {SCAN_ITEM_BROWSER, 6066, 6074},  {SCAN_ITEM_TRUSTED_SITES, 6071, 7026},
    {SCAN_ITEM_LOCAL_TIME, 6080, 0},
};

std::wstring FormatText(LPCWSTR lpwFormat, ...)
{
    // The buffer starts zero-filled and at most 511 characters are written into it. The last
    // element therefore stays zero, and the result is terminated even when a long text is cut
    // short.
    wchar_t wszText[512] = {};
    va_list args;
    va_start(args, lpwFormat);
    _vsnwprintf(wszText, 511, lpwFormat, args);
    va_end(args);
    return wszText;
}

}  // namespace

LPCWSTR LoadScanString(UINT uId, DWORD dwLanguage)
{
    // Any language value other than the two Chinese ones is read from the English table.
    if (dwLanguage != LANGUAGE_SIMPLIFIED_CHINESE && dwLanguage != LANGUAGE_TRADITIONAL_CHINESE)
        dwLanguage = LANGUAGE_ENGLISH;
    return LoadResString(uId, dwLanguage);
}

LPCWSTR ScanItemTitle(DWORD dwItemId, DWORD dwLanguage)
{
    // Ids outside SCAN_ITEM_FIRST to SCAN_ITEM_LOCAL_TIME give an empty string instead of an index
    // into the table. Inside that range, the id's offset from SCAN_ITEM_FIRST picks the entry.
    if (dwItemId < SCAN_ITEM_FIRST || dwItemId > SCAN_ITEM_LOCAL_TIME)
        return L"";
    return LoadScanString(kItemTitles[dwItemId - SCAN_ITEM_FIRST], dwLanguage);
}

LPCWSTR ScanStateText(DWORD dwState, DWORD dwLanguage)
{
    // dwState is unsigned, so this single test rejects every value outside 0 to
    // ITEM_STATE_ABNORMAL.
    if (dwState > ITEM_STATE_ABNORMAL)
        return L"";
    return LoadScanString(kStateTexts[dwState], dwLanguage);
}

std::wstring FormatScanDetailRow(const ScanDetailRow& row, DWORD dwLanguage)
{
    // A row without a string id carries its own text in three languages. Any language other than
    // the two Chinese ones gets the English tag.
    if (row.TextId == 0) {
        if (dwLanguage == LANGUAGE_SIMPLIFIED_CHINESE)
            return row.Tag.sc;
        if (dwLanguage == LANGUAGE_TRADITIONAL_CHINESE)
            return row.Tag.tc;
        return row.Tag.en;
    }
    LPCWSTR lpwFormat = LoadScanString(row.TextId, dwLanguage);
    // Only string 7080 is filled from the row's time, with five numbers in this order: year,
    // month, day, hour, minute.
    if (row.TextId == 7080)
        return FormatText(lpwFormat, row.Time.wYear, row.Time.wMonth, row.Time.wDay, row.Time.wHour,
                          row.Time.wMinute);
    // Other formats get the row's argument only when they contain the exact sequence %ws. A format
    // without it is returned as loaded and never passes through the formatter.
    if (wcsstr(lpwFormat, L"%ws") != nullptr)
        return FormatText(lpwFormat, row.Argument.c_str());
    return lpwFormat;
}

std::wstring FormatScanStep(DWORD dwStep, LPCWSTR lpwFileName, DWORD dwLanguage)
{
    // The SCAN_STEP_REPAIR flag chooses the repair column, and the low 16 bits give the step code.
    // Example: SCAN_STEP_REPAIR plus SCAN_ITEM_BROWSER selects repair id 6074.
    const bool bRepair = (dwStep & SCAN_STEP_REPAIR) != 0;
    const DWORD dwCode = dwStep & 0xFFFF;
    for (const StepText& text : kStepTexts) {
        if (text.step != dwCode)
            continue;
        const UINT uId = bRepair ? text.repair : text.scan;
        if (uId == 0)
            return std::wstring();
        std::wstring line = LoadScanString(uId, dwLanguage);
        // Only the plugin-file and driver-file steps get the bracketed file name, and only when a
        // name is given.
        if ((dwCode == SCAN_STEP_PLUGIN_FILE || dwCode == SCAN_STEP_DRIVER_FILE) && lpwFileName != nullptr)
            line += FormatText(L"[%ws]", lpwFileName);
        return line;
    }
    // A step code that is not in the table shows no line.
    return std::wstring();
}

std::vector<std::wstring> ScanSummaryLines(const ScanRun& run, DWORD dwLanguage, LPCWSTR lpwLastScanTime)
{
    std::vector<std::wstring> lines;
    // Copies the loaded text into a std::wstring, so it can be pushed into the list or passed on
    // with c_str().
    auto text = [dwLanguage](UINT uId) { return std::wstring(LoadScanString(uId, dwLanguage)); };
    const DWORD dwState = run.PageState();
    const DWORD dwResult = run.Result();
    // Chooses the repair variants of the no-connection and cancelled lines.
    const bool bRepair = dwState == SCAN_PAGE_REPAIRING || dwState == SCAN_PAGE_REPAIR_DONE;
    if (dwState == SCAN_PAGE_NEVER_SCANNED) {
        lines.push_back(text(7111));
        lines.push_back(text(7118));
        lines.push_back(text(7113));
        // Only the first 12 characters are read: four for the year, then two each for month, day,
        // hour and minute. Anything after them is ignored.
        if (lpwLastScanTime != nullptr && wcslen(lpwLastScanTime) >= 12) {
            int v[5] = {};
            const int widths[5] = {4, 2, 2, 2, 2};
            const wchar_t* p = lpwLastScanTime;
            // Each group is read as decimal digits, most significant first. Example: the year
            // group 1,2,3,4 gives ((1*10+2)*10+3)*10+4 = 1234.
            for (int i = 0; i < 5; ++i) {
                for (int k = 0; k < widths[i]; ++k, ++p)
                    v[i] = v[i] * 10 + (*p - L'0');
            }
            lines.push_back(FormatText(LoadScanString(7112, dwLanguage), v[0], v[1], v[2], v[3], v[4]));
        }
        return lines;
    }
    // No lines result from an unlisted result, or from a completed result in a page state other
    // than scan done or repair done.
    switch (dwResult) {
    case SCAN_RESULT_COMPLETED:
        if (dwState == SCAN_PAGE_SCAN_DONE) {
            // The online flag chooses between two parallel sets of ids, one for the headline,
            // abnormal and warning lines, the other for the same lines offline.
            const bool bOnline = run.IsOnline() != FALSE;
            lines.push_back(text(bOnline ? 6150 : 6157));
            if (run.AbnormalCount() > 0)
                lines.push_back(FormatText(LoadScanString(bOnline ? 6151 : 6158, dwLanguage), run.AbnormalCount()));
            if (run.WarningCount() > 0)
                lines.push_back(FormatText(LoadScanString(bOnline ? 6152 : 7114, dwLanguage), run.WarningCount()));
            // The no-problem line appears only when neither an abnormal nor a warning line was
            // added.
            if (run.AbnormalCount() == 0 && run.WarningCount() == 0)
                lines.push_back(text(6153));
            // Added only when the run gives a non-empty description in this language.
            const std::wstring description = run.ScoreDescription(dwLanguage);
            if (!description.empty())
                lines.push_back(description);
        } else if (dwState == SCAN_PAGE_REPAIR_DONE) {
            lines.push_back(text(6154));
            // While items remain unrepaired, the line is formatted with RepairedCount. When none
            // remain, a fixed line is used instead.
            if (run.RemainingCount() > 0)
                lines.push_back(FormatText(LoadScanString(6156, dwLanguage), run.RepairedCount()));
            else
                lines.push_back(text(6155));
            // The ActiveX line is added after the other repair lines and in either branch.
            if (run.ActiveXRepairFailed())
                lines.push_back(text(8063));
        }
        break;
    case SCAN_RESULT_NO_CONNECTION:
        // The reason text (7104 here, 7103 for a cancel) is loaded first. It is then substituted
        // into the scan or repair headline.
        lines.push_back(FormatText(LoadScanString(bRepair ? 7102 : 7101, dwLanguage), text(7104).c_str()));
        lines.push_back(text(bRepair ? 7115 : 7109));
        break;
    case SCAN_RESULT_CANCELLED:
        lines.push_back(FormatText(LoadScanString(bRepair ? 7102 : 7101, dwLanguage), text(7103).c_str()));
        lines.push_back(text(7110));
        break;
    // The offline-configuration and template results share the 8113 headline and differ only in
    // the second line.
    case SCAN_RESULT_OFFLINE_CONFIG:
        lines.push_back(text(8113));
        lines.push_back(text(7116));
        break;
    case SCAN_RESULT_TEMPLATE:
        lines.push_back(text(8113));
        lines.push_back(text(7117));
        break;
    default:
        break;
    }
    return lines;
}
