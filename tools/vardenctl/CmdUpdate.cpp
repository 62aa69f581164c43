// vardenctl update check|apply, and the updater mode that "update apply"
// hands over to: the component update of the program directory.
#include "Cli.h"

#include "core/FileTrust.h"
#include "core/NetError.h"
#include "core/Update.h"
#include "platform/Owners.h"
#include "platform/ProgramDir.h"
#include "platform/Result.h"
#include "platform/Trace.h"

#include <cwctype>

namespace cli {

namespace {

// Gives the word shown for a file's state in both the text and the JSON output. Any value other
// than the three known states reads "unknown".
const wchar_t* StateName(LONG lState)
{
    switch (lState) {
    case REMEDRA_FILE_MATCHES:
        return L"up to date";
    case REMEDRA_FILE_DIFFERS:
        return L"differs";
    case REMEDRA_FILE_MISSING:
        return L"missing";
    default:
        return L"unknown";
    }
}

// The cast to unsigned makes a failure code print as eight hex digits instead of a negative
// number. E_FAIL, for example, gives "error 0x80004005".
std::wstring ErrorCode(HRESULT hr)
{
    return Format(L"error 0x%08X", static_cast<unsigned>(hr));
}

// Why the update stopped, where the system's text says little.
std::wstring DescribeUpdateFailure(HRESULT hr)
{
    // Casting to DWORD lets the case labels, written as unsigned hex literals, match the HRESULT's
    // bit pattern. A code outside these six returns an empty string, which callers read as "no
    // extra reason to give".
    switch (static_cast<DWORD>(hr)) {
    case 0x80070057:
        return L"the update index or the command line names a file outside the program's folders, or a value is "
               L"missing (see the trace)";
    case 0x80004005:
        return L"a file was not delivered (the server did not answer 200 OK), or the old program file could not "
               L"be replaced";
    case 0x800700DF:
        return L"a file is longer than the size the index declares";
    case 0x8007000D:
        return L"the update index is damaged (no [ComponentsUpdate] section, no Count, or a value that is not a "
               L"decimal number), or a fetched file does not have the size and SHA-1 digest that the index gives";
    case 0x800B0100:
        return L"a file that must be signed carries no Authenticode signature";
    case 0x80096010:
        return L"a file that must be signed was changed after it was signed";
    default:
        return std::wstring();
    }
}

// Picks the most specific explanation it can find. A description from DescribeNetworkError, for
// the server in use, comes first. If there is none, the update-specific reason from
// DescribeUpdateFailure is used.
int FailUpdate(HRESULT hr, const std::wstring& what)
{
    const std::wstring network = DescribeNetworkError(DownloadServerUrl(), hr);
    if (!network.empty()) {
        return Fail(hr, what + L": " + network);
    }
    const std::wstring reason = DescribeUpdateFailure(hr);
    // When neither source knows the code, Fail gets an empty message, not `what` on its own.
    return Fail(hr, reason.empty() ? std::wstring() : what + L": " + reason);
}

// Progress of the update as printed lines.
class PrintingSink : public UpdateSink {
public:
    // The flag is true for 'update apply', which lists every checked file. Updater mode passes
    // false, so only real work is printed.
    explicit PrintingSink(bool bShowChecks) : m_bShowChecks(bShowChecks) {}

    // Prints one line per step. When pEntry is null, the name is empty. The Downloaded and
    // Installed steps print either the path reached or the failure code in hex.
    void OnUpdateStep(UpdateStep step, const RemedraFileEntry* pEntry, LPCWSTR lpwPath, HRESULT hr) override
    {
        const std::wstring name = pEntry != nullptr ? pEntry->Name : std::wstring();
        switch (step) {
        case UpdateStep::FileChecked:
            if (m_bShowChecks) {
                PrintLine(Format(L"checked    %ls: %ls", name.c_str(), StateName(pEntry->State)));
            }
            break;
        case UpdateStep::AlreadyFetched:
            PrintLine(Format(L"kept       %ls: already fetched", name.c_str()));
            break;
        case UpdateStep::Downloaded:
            PrintLine(SUCCEEDED(hr) ? Format(L"fetched    %ls -> %ls", name.c_str(), lpwPath)
                                    : Format(L"fetching   %ls failed: %ls", name.c_str(), ErrorCode(hr).c_str()));
            break;
        case UpdateStep::Installed:
            PrintLine(SUCCEEDED(hr) ? Format(L"installed  %ls -> %ls", name.c_str(), lpwPath)
                                    : Format(L"installing %ls failed: %ls", name.c_str(), ErrorCode(hr).c_str()));
            break;
        case UpdateStep::HandedOver:
            PrintLine(Format(L"handed over to %ls; it replaces the files and starts the program again", lpwPath));
            break;
        case UpdateStep::ProgramReplaced:
            PrintLine(Format(L"replaced   %ls", lpwPath));
            break;
        // This step prints nothing. It stores the outcome, such as "0x00000000" for S_OK, in this
        // process's environment. The program it starts inherits that variable and
        // ReportUpdateAfterRestart reads it back.
        case UpdateStep::Restarting:
            // The program started again inherits the outcome and reports it.
            SetEnvironmentVariableW(kUpdateResultVariable, Format(L"0x%08X", static_cast<unsigned>(hr)).c_str());
            break;
        case UpdateStep::Restarted:
            PrintLine(Format(L"restarted  %ls", lpwPath));
            break;
        }
    }

    // A message from the update engine is passed on through PrintErrorLine as "caption: text".
    void OnUpdateMessage(LPCWSTR lpwCaption, LPCWSTR lpwText) override
    {
        PrintErrorLine(std::wstring(lpwCaption) + L": " + lpwText);
    }

private:
    bool m_bShowChecks;
};

// Writes one JSON object with server, needUpdate and a files array. Each entry keeps the raw
// numbers and adds stateName beside state. targetPath is the index's own value, while path is the
// one GetRemedraTargetPath computes.
void PrintCheckJson(bool bNeedUpdate, const std::vector<RemedraFileEntry>& list)
{
    JsonWriter json;
    json.BeginObject().Key(L"server").String(DownloadServerUrl()).Key(L"needUpdate").Bool(bNeedUpdate);
    json.Key(L"files").BeginArray();
    for (const RemedraFileEntry& entry : list) {
        std::wstring target;
        GetRemedraTargetPath(entry, target);
        json.BeginObject()
            .Key(L"name").String(entry.Name)
            .Key(L"size").Number(entry.Size)
            .Key(L"type").Number(entry.Type)
            .Key(L"state").Number(entry.State)
            .Key(L"stateName").String(StateName(entry.State))
            .Key(L"needVerify").Number(entry.NeedVerify)
            .Key(L"isX86File").Number(entry.IsX86File)
            .Key(L"url").String(entry.URL)
            .Key(L"targetPath").String(entry.TargetPath)
            .Key(L"sha1").String(entry.SHA1)
            .Key(L"path").String(target)
            .EndObject();
    }
    json.EndArray().EndObject();
    PrintLine(json.Text());
}

// Returns 0 whenever the check itself succeeds. A needed update is reported, not treated as a
// failure. Only a failed check goes through FailUpdate.
int RunCheck(bool bJson)
{
    BOOL bNeedUpdate = FALSE;
    std::vector<RemedraFileEntry> list;
    const HRESULT hr = CheckRemedraUpdates(DownloadServerUrl(), &bNeedUpdate, list);
    if (FAILED(hr)) {
        return FailUpdate(hr, L"cannot check for updates");
    }
    if (bJson) {
        PrintCheckJson(bNeedUpdate != FALSE, list);
        return 0;
    }
    PrintLine(Format(L"server %ls: %u files", DownloadServerUrl(), static_cast<unsigned>(list.size())));
    for (const RemedraFileEntry& entry : list) {
        // %-10ls pads the state word to ten characters so the names line up; "up to date" fills
        // all ten.
        PrintLine(Format(L"  %-10ls %ls -> %ls", StateName(entry.State), entry.Name.c_str(),
                         entry.TargetPath.c_str()));
    }
    PrintLine(bNeedUpdate ? L"needUpdate: yes" : L"needUpdate: no");
    return 0;
}

// The running vardenctl.exe is the program that the updater replaces, so the
// program directory must be its own folder.
bool RunsFromProgramDirectory()
{
    // A return of MAX_PATH or more means the path was cut short, so the comparison is not
    // attempted.
    wchar_t wszModule[MAX_PATH] = {};
    const DWORD cch = GetModuleFileNameW(NULL, wszModule, MAX_PATH);
    if (cch == 0 || cch >= MAX_PATH) {
        return false;
    }
    std::wstring folder = wszModule;
    // A full module path always contains a backslash. For example, "C:\App\vardenctl.exe" leaves
    // the folder "C:\App".
    folder.erase(folder.find_last_of(L'\\'));
    // The comparison ignores case, so "c:\app" matches "C:\App".
    return _wcsicmp(folder.c_str(), ProgramDirectory().c_str()) == 0;
}

// Refuses to run unless vardenctl runs from the program directory. It then lets UpdateRemedra
// fetch and verify files and hand over to an updater process. Success is reported only from that
// process's exit code.
int RunApply()
{
    if (!RunsFromProgramDirectory()) {
        return UsageError(kUpdateCommand, L"'update apply' replaces the running vardenctl.exe: run the one in the "
                                          L"program directory, without --program-dir");
    }
    PrintingSink sink(true);
    BOOL bHandedOver = FALSE;
    HANDLE hUpdater = NULL;
    const HRESULT hr = UpdateRemedra(DownloadServerUrl(), &sink, &bHandedOver, &hUpdater);
    // The handle is wrapped before hr is checked, so it is closed on every return path, including
    // failure.
    UniqueHandle updater(hUpdater);
    if (FAILED(hr)) {
        return FailUpdate(hr, L"cannot update");
    }
    if (!bHandedOver) {
        PrintLine(L"no update needed: every file matches the index");
        return 0;
    }
    // The update has happened only when the updater says so.
    DWORD dwExitCode = 0;
    // Waits without limit. The updater's exit code is the only evidence that the files were
    // replaced.
    if (WaitForSingleObject(updater.get(), INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(updater.get(), &dwExitCode)) {
        return Fail(LastErrorResult(), L"cannot learn the updater's outcome");
    }
    // A nonzero exit code means the updater gave up. The message notes that the program was still
    // started again.
    if (dwExitCode != 0) {
        return Fail(E_FAIL, Format(L"the updater did not complete the update (exit code %lu); the program was "
                                   L"started again, see the trace",
                                   static_cast<unsigned long>(dwExitCode)));
    }
    PrintLine(L"update complete: every file matches the index");
    return 0;
}

int RunUpdate(const Args& input)
{
    // The arguments are copied because TakeFlag removes --json from the list it is given.
    Args args = input;
    const bool bJson = TakeFlag(args, L"--json");
    if (args.size() == 1 && args[0] == L"check") {
        return RunCheck(bJson);
    }
    // --json is accepted only with check; 'update apply --json' and any extra argument fall
    // through to the usage error.
    if (args.size() == 1 && args[0] == L"apply" && !bJson) {
        return RunApply();
    }
    return UsageError(kUpdateCommand, L"expected 'update check [--json]' or 'update apply'");
}

// The rest of a raw command line after the program's name, as the system's
// own parser splits it off (quoted, or up to the first blank).
LPCWSTR SkipProgramName(LPCWSTR lpwCommandLine)
{
    // Quotes are not escaped. The name runs to the next quote, or to the end when there is no
    // closing quote. For example, "\"C:\A\v.exe\"  \"C:\B\x.exe\" r" returns a pointer at the
    // second quote.
    LPCWSTR p = lpwCommandLine;
    if (*p == L'"') {
        ++p;
        while (*p != L'\0' && *p != L'"') {
            ++p;
        }
        if (*p == L'"') {
            ++p;
        }
    } else {
        while (*p != L'\0' && *p != L' ' && *p != L'\t') {
            ++p;
        }
    }
    while (*p == L' ' || *p == L'\t') {
        ++p;
    }
    return p;
}

}  // namespace

// Recognises updater mode only when the first argument is a quoted full drive path to an existing
// .exe file at a hand-over location. On a match, tail gets everything from that opening quote on,
// including any later arguments.
bool IsUpdaterCommandLine(LPCWSTR lpwCommandLine, std::wstring& tail)
{
    if (lpwCommandLine == NULL) {
        return false;
    }
    LPCWSTR lpwRest = SkipProgramName(lpwCommandLine);
    if (*lpwRest != L'"') {
        return false;
    }
    LPCWSTR lpwClose = wcschr(lpwRest + 1, L'"');
    if (lpwClose == NULL) {
        return false;
    }
    const std::wstring path(lpwRest + 1, lpwClose);
    // Needs a drive letter, a colon and a backslash, so relative and UNC paths are rejected. The
    // size check makes sure all three characters are there.
    const bool bFull = path.size() > 3 && iswalpha(path[0]) && path[1] == L':' && path[2] == L'\\';
    // The size must be above four, so a bare ".exe" does not count.
    const bool bExe = path.size() > 4 && _wcsicmp(path.c_str() + path.size() - 4, L".exe") == 0;
    const DWORD dwAttributes = GetFileAttributesW(path.c_str());
    if (!bFull || !bExe || dwAttributes == INVALID_FILE_ATTRIBUTES || (dwAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return false;
    }
    if (!IsUpdaterHandOverLocation(path.c_str())) {
        return false;  // not started by a hand-over: a path typed by mistake
    }
    tail = lpwRest;
    return true;
}

// Returns true only when the update result variable holds a whole hex number, and then sets
// *pExitCode. An absent, empty or over-long value returns false, so the caller goes on as usual.
bool ReportUpdateAfterRestart(int* pExitCode)
{
    wchar_t wszResult[16] = {};
    const DWORD cch = GetEnvironmentVariableW(kUpdateResultVariable, wszResult, 16);
    if (cch == 0 || cch >= 16) {
        return false;
    }
    // The variable is cleared before parsing, so the outcome is reported once and not passed on to
    // processes this run starts.
    SetEnvironmentVariableW(kUpdateResultVariable, NULL);
    wchar_t* pEnd = nullptr;
    // Base 16 accepts the "0x" prefix that PrintingSink writes. The check after the call demands
    // that the whole value was consumed.
    const HRESULT hr = static_cast<HRESULT>(wcstoul(wszResult, &pEnd, 16));
    if (pEnd == wszResult || *pEnd != L'\0') {
        return false;
    }
    LogMessage(L"Restarted after an update", hr);
    if (SUCCEEDED(hr)) {
        PrintLine(L"vardenctl was updated: every file matches the index");
        *pExitCode = 0;
    } else {
        const std::wstring reason = DescribeUpdateFailure(hr);
        *pExitCode = Fail(hr, L"vardenctl was started again after an update that did not complete" +
                                  (reason.empty() ? std::wstring() : L": " + reason));
    }
    return true;
}

// Passes the raw command-line tail to UpdateRemedraFiles unchanged. Per-file checks are not
// printed. The result is logged before any failure is reported.
int RunUpdaterMode(const std::wstring& tail)
{
    PrintingSink sink(false);
    const HRESULT hr = UpdateRemedraFiles(tail.c_str(), DownloadServerUrl(), &sink);
    LogMessage(L"App update finished", hr);
    if (FAILED(hr)) {
        return FailUpdate(hr, L"the update did not complete");
    }
    return 0;
}

// The usage text holds one form per line, split on '\n' when help is printed.
const Command kUpdateCommand = {
    L"update",
    L"update check [--json]       compare the program directory with the server's update index\n"
    L"update apply                fetch what differs and check it, hand over to the updater, which replaces the\n"
    L"                            files and restarts the program; exit 0 only when the update completed",
    RunUpdate,
};

}  // namespace cli
