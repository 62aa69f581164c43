// vardenctl collect: the diagnostic report for the bank's help desk.
#include "Cli.h"

#include "core/Settings.h"
#include "inspect/Information.h"

namespace cli {

namespace {

// The section names of the written report, in file order.
std::vector<std::wstring> ReadSectionNames(const std::wstring& path)
{
    // GetPrivateProfileSectionNamesW fills the buffer with names that each end in a null, with the
    // whole list ended by a second null, and returns how many characters it copied.
    std::vector<wchar_t> buffer(64 * 1024);
    const DWORD cch = GetPrivateProfileSectionNamesW(buffer.data(), static_cast<DWORD>(buffer.size()), path.c_str());
    std::vector<std::wstring> names;
    // Each step moves past the name just taken and its null. For "A\0BC\0\0", i goes 0, 2, 5 and
    // stops at the empty name there.
    for (DWORD i = 0; i < cch && buffer[i] != L'\0'; i += static_cast<DWORD>(names.back().size()) + 1) {
        names.emplace_back(&buffer[i]);
    }
    return names;
}

int RunCollect(const Args& input);

}  // namespace

const Command kCollectCommand = {
    L"collect",
    L"collect [--out FILE] [--lang sc|tc|en] [--json]\n"
    L"                            write the diagnostic report (default Log\\AssistantLog.txt in the program\n"
    L"                            directory); an existing report is replaced. Section and key names are in\n"
    L"                            the language given (default en)",
    RunCollect,
};

namespace {

int RunCollect(const Args& input)
{
    Args args = input;
    const bool bJson = TakeFlag(args, L"--json");
    // The report names its sections in the display language.
    DWORD dwLanguage = LANGUAGE_ENGLISH;
    // Only the first --lang and its value are removed. A second --lang stays in args and later
    // fails as an unexpected argument.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != L"--lang") {
            continue;
        }
        if (i + 1 >= args.size()) {
            return UsageError(kCollectCommand, L"--lang needs sc, tc or en");
        }
        const std::wstring& lang = args[i + 1];
        if (lang == L"sc") {
            dwLanguage = LANGUAGE_SIMPLIFIED_CHINESE;
        } else if (lang == L"tc") {
            dwLanguage = LANGUAGE_TRADITIONAL_CHINESE;
        } else if (lang == L"en") {
            dwLanguage = LANGUAGE_ENGLISH;
        } else {
            return UsageError(kCollectCommand, L"--lang takes sc, tc or en, not '" + lang + L"'");
        }
        args.erase(args.begin() + i, args.begin() + i + 2);
        break;
    }
    std::wstring path;
    // --out is recognised only as the first argument left after --json and --lang are removed.
    // Anywhere else the command fails with "unexpected argument".
    if (!args.empty() && args[0] == L"--out") {
        if (args.size() < 2 || args[1].empty()) {
            return UsageError(kCollectCommand, L"--out needs a file name");
        }
        // A relative name is taken from the current folder.
        wchar_t full[MAX_PATH] = {};
        const DWORD cch = GetFullPathNameW(args[1].c_str(), MAX_PATH, full, NULL);
        // GetFullPathNameW returns 0 on failure. When the buffer is too small it returns the size
        // it needs, including the null, so a result of MAX_PATH or more means the full path does
        // not fit.
        if (cch == 0 || cch >= MAX_PATH) {
            return Fail(E_INVALIDARG, L"cannot write the report to " + args[1] + L": not a valid file name");
        }
        path = full;
        args.erase(args.begin(), args.begin() + 2);
    } else {
        const HRESULT hr = GetDefaultReportPath(path);
        if (FAILED(hr)) {
            return Fail(hr, L"cannot find the program directory for the report");
        }
    }
    if (!args.empty()) {
        return UsageError(kCollectCommand, L"unexpected argument '" + args[0] + L"'");
    }
    // The USB keys' certificates are handed in by the program that reads the
    // keys; vardenctl reads none.
    const std::vector<ReportCertificate> certificates;
    // The language is set before collecting because the report's section and key names are written
    // in it.
    SetLanguageIndex(dwLanguage);
    const HRESULT hr = CollectInformation(path.c_str(), certificates);
    if (FAILED(hr)) {
        return FailFile(hr, L"write the report", path);
    }
    // The names are read back from the file just written, so they list what the report actually
    // holds, in the chosen language and in file order.
    const std::vector<std::wstring> sections = ReadSectionNames(path);
    if (bJson) {
        JsonWriter json;
        json.BeginObject().Key(L"path").String(path).Key(L"sections").BeginArray();
        for (const std::wstring& section : sections) {
            json.String(section);
        }
        json.EndArray().EndObject();
        PrintLine(json.Text());
        return 0;
    }
    std::wstring list;
    for (const std::wstring& section : sections) {
        // The text form joins the names with ", "; the JSON form gives them as an array.
        list += (list.empty() ? L"" : L", ") + section;
    }
    PrintLine(L"report written to " + path);
    PrintLine(L"sections: " + list);
    return 0;
}

}  // namespace

}  // namespace cli
