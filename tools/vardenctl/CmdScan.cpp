// vardenctl scan / repair all|ID...: the scan run of the scan page, with its
// progress as lines, its item table with detail rows, the score and the
// summary.
#include "Cli.h"
#include "CmdScan.h"

#include <psapi.h>

#include "core/ServerConfig.h"
#include "core/Settings.h"
#include "engine/ScanChecks.h"
#include "engine/ScanRun.h"
#include "engine/ScanStrings.h"

namespace cli {

namespace {

constexpr wchar_t kScanUsage[] =
    L"scan [--offline] [--lang sc|tc|en] [--json]\n"
    L"                            the scan of the assistant's scan page: live progress, every item with its\n"
    L"                            state and detail rows, the score and the summary";

// This table is indexed by item state. Its order must follow the engine's state values, from
// unidentified up to abnormal.
const wchar_t* const kStateNames[] = {L"unidentified", L"waiting", L"normal", L"warning", L"abnormal"};
const wchar_t* const kResultNames[] = {L"completed", L"no-connection", L"cancelled", L"offline-config-failed",
                                       L"template-failed"};

// Ctrl+C cancels the pass between items, as the page's cancel button does.
HANDLE g_hCancelEvent = NULL;

// Only Ctrl+C and Ctrl+Break are handled, and only while an event exists. Returning TRUE stops the
// console's default ending of the process, so the pass stops between items instead.
BOOL WINAPI OnConsoleControl(DWORD dwType)
{
    if ((dwType == CTRL_C_EVENT || dwType == CTRL_BREAK_EVENT) && g_hCancelEvent != NULL) {
        SetEvent(g_hCancelEvent);
        return TRUE;
    }
    return FALSE;
}

// Progress as lines: the status line with the percent, each item's state.
class PrintingSink : public IScanSink {
public:
    PrintingSink(DWORD dwLanguage, bool bQuiet) : m_dwLanguage(dwLanguage), m_bQuiet(bQuiet) {}
    void OnStateChange(DWORD, DWORD) override {}
    // A step line is printed with the percent from the last OnProgress call, so it shows where the
    // run stood when the step began.
    void OnStep(DWORD dwStep, LPCWSTR lpwFileName) override
    {
        const std::wstring line = FormatScanStep(dwStep, lpwFileName, m_dwLanguage);
        if (!m_bQuiet && !line.empty())
            PrintLine(Format(L"[%3lu%%] %ls", m_dwPercent, line.c_str()));
    }
    void OnItemState(DWORD dwItemId, DWORD dwState) override
    {
        // Waiting states are skipped, so each item prints once it has a result. Quiet mode, used
        // for JSON, prints nothing here.
        if (!m_bQuiet && dwState != ITEM_STATE_WAITING)
            PrintLine(Format(L"       %ls: %ls", ScanItemTitle(dwItemId, m_dwLanguage),
                             ScanStateText(dwState, m_dwLanguage)));
    }
    void OnProgress(DWORD dwPercent) override { m_dwPercent = dwPercent; }

private:
    DWORD m_dwLanguage;
    bool m_bQuiet;
    DWORD m_dwPercent = 0;
};

std::wstring ResultName(DWORD dwResult)
{
    // The bound is the table's own length, so with five names a result of 5 or more gives
    // "unknown".
    return dwResult < sizeof(kResultNames) / sizeof(kResultNames[0]) ? kResultNames[dwResult] : L"unknown";
}

std::wstring TemplateResultWord(DWORD dwResult)
{
    static const wchar_t* const kWords[] = {L"not verified", L"normal",   L"different",
                                            L"missing",      L"repaired", L"repair failed"};
    // The bound 6 is the length of kWords. For example, a result of 3 gives "missing".
    return dwResult < 6 ? kWords[dwResult] : L"unknown";
}

void PrintItems(const ScanRun& run, DWORD dwLanguage)
{
    for (const ScanItemRecord& item : run.Items()) {
        // The local-time item has no state column and is listed only when it has detail rows.
        // Every other item always shows its state, padded to 40 columns.
        if (item.Id == SCAN_ITEM_LOCAL_TIME) {
            if (!item.Details.empty())
                PrintLine(Format(L"%lu  %ls", item.Id, ScanItemTitle(item.Id, dwLanguage)));
        } else {
            PrintLine(Format(L"%lu  %-40ls %ls", item.Id, ScanItemTitle(item.Id, dwLanguage),
                             ScanStateText(item.State, dwLanguage)));
        }
        for (const ScanDetailRow& row : item.Details) {
            std::wstring text = FormatScanDetailRow(row, dwLanguage);
            // A row with TextId 0 carries a template result, which is appended as its number and
            // word, for example ": 4 (repaired)".
            if (row.TextId == 0)
                text += Format(L": %lu (%ls)", row.ItemResult, TemplateResultWord(row.ItemResult).c_str());
            PrintLine(L"        " + text);
        }
    }
}

void WriteJson(JsonWriter& json, const ScanRun& run, DWORD dwLanguage)
{
    json.Key(L"result").Number(run.Result()).Key(L"resultName").String(ResultName(run.Result()));
    json.Key(L"online").Bool(run.IsOnline() != FALSE);
    json.Key(L"score").Number(run.Score()).Key(L"scoreDescription").String(run.ScoreDescription(dwLanguage));
    json.Key(L"warningCount").Number(run.WarningCount()).Key(L"abnormalCount").Number(run.AbnormalCount());
    json.Key(L"repairedCount").Number(run.RepairedCount()).Key(L"remainingCount").Number(run.RemainingCount());
    // An unset FILETIME, with a high part of 0, is written as an empty string instead of a
    // formatted time.
    json.Key(L"scanTime").String(run.ScanTime().dwHighDateTime != 0 ? FormatScanTime(run.ScanTime()) : L"");
    json.Key(L"items").BeginArray();
    for (const ScanItemRecord& item : run.Items()) {
        json.BeginObject().Key(L"id").Number(item.Id).Key(L"title").String(ScanItemTitle(item.Id, dwLanguage));
        // The local-time item gets no state keys, matching the text output that shows it without a
        // state.
        if (item.Id != SCAN_ITEM_LOCAL_TIME)
            json.Key(L"state").Number(item.State).Key(L"stateName").String(kStateNames[item.State]);
        json.Key(L"details").BeginArray();
        for (const ScanDetailRow& row : item.Details) {
            json.BeginObject().Key(L"textId").Number(row.TextId).Key(L"text").String(
                FormatScanDetailRow(row, dwLanguage));
            if (row.TextId == 0)
                json.Key(L"result").Number(row.ItemResult).Key(L"resultName").String(
                    TemplateResultWord(row.ItemResult));
            json.EndObject();
        }
        json.EndArray().EndObject();
    }
    json.EndArray();
    json.Key(L"repairs").BeginArray();
    // Each repair is written as its item id and whether that repair succeeded.
    for (const auto& repair : run.Repairs())
        json.BeginObject().Key(L"id").Number(repair.first).Key(L"repaired").Bool(repair.second != FALSE).EndObject();
    json.EndArray();
}

void PrintSummary(const ScanRun& run, DWORD dwLanguage)
{
    // The score line is printed when there is a score of 0 or more, or when the scan completed. An
    // incomplete run without a score prints only the summary lines.
    if (run.Score() >= 0 || run.Result() == SCAN_RESULT_COMPLETED) {
        const std::wstring description = run.ScoreDescription(dwLanguage);
        PrintLine(Format(L"Score: %ld%ls", run.Score(),
                         description.empty() ? L"" : (L" (" + description + L")").c_str()));
    }
    for (const std::wstring& line : ScanSummaryLines(run, dwLanguage, nullptr))
        PrintLine(line);
}

struct ScanOptions {
    bool bJson = false;
    bool bOffline = false;
    DWORD dwLanguage = LANGUAGE_ENGLISH;
    std::vector<DWORD> repairIds;  // repair only; empty: all
    bool bRepair = false;
};

// args is a copy, so taking flags out does not change the caller's list. --lang may appear
// anywhere and is checked before the repair ids. Outside repair, any other word is an error. For
// example, "repair 1001 --lang tc 1005" gives Traditional Chinese with repairIds {1001, 1005}.
int ParseOptions(const Command& command, Args args, ScanOptions& options)
{
    options.bJson = TakeFlag(args, L"--json");
    options.bOffline = TakeFlag(args, L"--offline");
    UserSettings settings = {};
    // The saved configuration is loaded before the language index is read, so the default language
    // comes from the user's settings, and --lang overrides it.
    LoadConfiguration(&settings);
    options.dwLanguage = GetLanguageIndex();
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == L"--lang") {
            if (i + 1 >= args.size())
                return UsageError(command, L"--lang needs sc, tc or en");
            const std::wstring& lang = args[i + 1];
            if (lang == L"sc")
                options.dwLanguage = LANGUAGE_SIMPLIFIED_CHINESE;
            else if (lang == L"tc")
                options.dwLanguage = LANGUAGE_TRADITIONAL_CHINESE;
            else if (lang == L"en")
                options.dwLanguage = LANGUAGE_ENGLISH;
            else
                return UsageError(command, L"--lang takes sc, tc or en, not '" + lang + L"'");
            ++i;
            continue;
        }
        if (!options.bRepair)
            return UsageError(command, L"unexpected argument '" + args[i] + L"'");
        // "all" adds no id. Only when no id is given at all does an empty repairIds select every
        // item, so "all 1001" repairs only 1001.
        if (args[i] == L"all")
            continue;
        wchar_t* end = nullptr;
        const unsigned long id = wcstoul(args[i].c_str(), &end, 10);
        // An id must be all digits and lie between SCAN_ITEM_OS_HOSTS and SCAN_ITEM_TRUSTED_SITES,
        // and it cannot be SCAN_ITEM_BANK_CERT. An empty argument is rejected before *end is
        // trusted.
        if (args[i].empty() || *end != L'\0' || id < SCAN_ITEM_OS_HOSTS || id > SCAN_ITEM_TRUSTED_SITES ||
            id == SCAN_ITEM_BANK_CERT)
            return UsageError(command, L"'" + args[i] +
                                           L"' is no repairable item; give all or ids among 1001 1002 1004 1005 "
                                           L"1006 1007");
        options.repairIds.push_back(id);
    }
    return 0;
}

// Microseconds since a QueryPerformanceCounter reading.
ULONGLONG MicrosecondsSince(const LARGE_INTEGER& start)
{
    LARGE_INTEGER now = {}, frequency = {};
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    // The tick difference is scaled to microseconds before dividing by the frequency, so precision
    // below one second is kept.
    return static_cast<ULONGLONG>(now.QuadPart - start.QuadPart) * 1000000 / frequency.QuadPart;
}

// What a pass took: all of it and its fixed pauses, for the benchmark.
struct PassTiming {
    ULONGLONG ullTotalUs = 0;
    ULONGLONG ullSleptUs = 0;
};

void WriteTiming(JsonWriter& json, const wchar_t* lpwName, const PassTiming& timing)
{
    json.Key(lpwName).BeginObject();
    json.Key(L"totalMs").Number(static_cast<long long>(timing.ullTotalUs / 1000));
    json.Key(L"pausesMs").Number(static_cast<long long>(timing.ullSleptUs / 1000));
    // Own work is the total minus the pauses. A 2,500,000 µs pass with 1,000,000 µs of pauses
    // reports 2500, 1000 and 1500 ms.
    json.Key(L"ownWorkMs").Number(static_cast<long long>((timing.ullTotalUs - timing.ullSleptUs) / 1000));
    json.EndObject();
}

// Memory committed in the process as Windows sees it, private and mapped
// from images. Under an emulator the working set counts the emulator's own
// memory too; this does not.
void CommittedBytes(ULONGLONG* pullPrivate, ULONGLONG* pullImage)
{
    *pullPrivate = 0;
    *pullImage = 0;
    MEMORY_BASIC_INFORMATION mbi = {};
    const BYTE* pAddress = nullptr;
    // The walk starts at address 0 and moves one region at a time. It ends when VirtualQuery no
    // longer fills the structure past the top of the address space.
    while (VirtualQuery(pAddress, &mbi, sizeof(mbi)) == sizeof(mbi)) {
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE)
            *pullPrivate += mbi.RegionSize;
        else if (mbi.State == MEM_COMMIT && mbi.Type == MEM_IMAGE)
            *pullImage += mbi.RegionSize;
        const BYTE* pNext = static_cast<const BYTE*>(mbi.BaseAddress) + mbi.RegionSize;
        // If the next address does not move forward, for example after wrapping past the end, the
        // loop stops instead of rereading the same region.
        if (pNext <= pAddress)
            break;
        pAddress = pNext;
    }
}

int RunPasses(const ScanOptions& options)
{
    // The engine fetches the template and the repairs' files from the
    // process's download server: --server must reach all of them.
    const HRESULT hrServer = SetDownloadServerUrl(DownloadServerUrl());
    if (FAILED(hrServer))
        return Fail(hrServer, std::wstring(L"cannot use the download server ") + DownloadServerUrl());
    // The event is manual-reset and starts unsignalled. Once Ctrl+C sets it, it stays set, so both
    // the scan pass and the repair pass see the cancel.
    g_hCancelEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    SystemScanChecks checks;
    // In JSON mode the sink is quiet, so progress lines do not mix with the single JSON document.
    PrintingSink sink(options.dwLanguage, options.bJson);
    ScanRunOptions runOptions;
    runOptions.bOffline = options.bOffline ? TRUE : FALSE;
    runOptions.hScanCancelEvent = g_hCancelEvent;
    runOptions.hRepairCancelEvent = g_hCancelEvent;
    ScanRun run(checks, sink, runOptions);

    PassTiming scanTiming, repairTiming;
    LARGE_INTEGER start = {};
    QueryPerformanceCounter(&start);
    DWORD dwResult = run.RunScanPass();
    scanTiming.ullTotalUs = MicrosecondsSince(start);
    scanTiming.ullSleptUs = checks.SleptMicroseconds();
    // Repair runs only after a completed scan. In text mode the scan's table and summary are
    // printed first, and they are printed again after the repair.
    if (options.bRepair && dwResult == SCAN_RESULT_COMPLETED) {
        if (!options.bJson) {
            PrintLine();
            PrintItems(run, options.dwLanguage);
            PrintSummary(run, options.dwLanguage);
            PrintLine();
        }
        if (options.repairIds.empty()) {
            run.SelectAllForRepair();
        } else {
            for (DWORD id : options.repairIds)
                run.SelectForRepair(id, TRUE);
        }
        QueryPerformanceCounter(&start);
        dwResult = run.RunRepairPass();
        repairTiming.ullTotalUs = MicrosecondsSince(start);
        // SleptMicroseconds is read as a running total over both passes. The scan's share is
        // subtracted to leave the repair's pauses.
        repairTiming.ullSleptUs = checks.SleptMicroseconds() - scanTiming.ullSleptUs;
    }
    // The handler is removed before output, so Ctrl+C after the passes falls back to the console's
    // default.
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);

    if (options.bJson) {
        JsonWriter json;
        json.BeginObject();
        WriteJson(json, run, options.dwLanguage);
        json.Key(L"summary").BeginArray();
        for (const std::wstring& line : ScanSummaryLines(run, options.dwLanguage, nullptr))
            json.String(line);
        json.EndArray();
        json.Key(L"measurements").BeginObject();
        WriteTiming(json, L"scanPass", scanTiming);
        if (options.bRepair)
            WriteTiming(json, L"repairPass", repairTiming);
        PROCESS_MEMORY_COUNTERS memory = {};
        memory.cb = sizeof(memory);
        if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof(memory))) {
            json.Key(L"peakWorkingSetBytes").Number(static_cast<long long>(memory.PeakWorkingSetSize));
            json.Key(L"peakPrivateBytes").Number(static_cast<long long>(memory.PeakPagefileUsage));
        }
        ULONGLONG ullPrivate = 0, ullImage = 0;
        CommittedBytes(&ullPrivate, &ullImage);
        json.Key(L"committedPrivateBytes").Number(static_cast<long long>(ullPrivate));
        json.Key(L"committedImageBytes").Number(static_cast<long long>(ullImage));
        json.EndObject().EndObject();
        PrintLine(json.Text());
    } else {
        PrintLine();
        PrintItems(run, options.dwLanguage);
        PrintSummary(run, options.dwLanguage);
    }
    CloseHandle(g_hCancelEvent);
    g_hCancelEvent = NULL;
    // Only a final result of "completed" exits with 0. After a repair, that result is the repair
    // pass's, not the scan's.
    return dwResult == SCAN_RESULT_COMPLETED ? 0 : 1;
}

int RunScan(const Args& args)
{
    ScanOptions options;
    if (const int code = ParseOptions(kScanCommand, args, options))
        return code;
    return RunPasses(options);
}

}  // namespace

const Command kScanCommand = {L"scan", kScanUsage, RunScan};

bool IsScanRepairRequest(const Args& args)
{
    // A first argument of "all", or one that parses wholly as a number, marks a repair request.
    // "1001" and "all" qualify, but "1001x" and an empty string do not.
    if (args.empty())
        return false;
    if (args[0] == L"all")
        return true;
    wchar_t* end = nullptr;
    wcstoul(args[0].c_str(), &end, 10);
    return !args[0].empty() && *end == L'\0';
}

int RunScanRepair(const Command& command, const Args& args)
{
    ScanOptions options;
    // bRepair must be set before parsing, because ParseOptions accepts item ids only in repair
    // mode.
    options.bRepair = true;
    if (const int code = ParseOptions(command, args, options))
        return code;
    return RunPasses(options);
}

}  // namespace cli
