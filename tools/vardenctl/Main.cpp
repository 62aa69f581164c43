// vardenctl: the assistant's engine without windows, for the help desk,
// scripts and tests.
#include "Cli.h"

#include "VardenProfile.h"
#include "core/NetUrl.h"
#include "core/ServerConfig.h"
#include "core/StagedFile.h"
#include "platform/ProgramDir.h"
#include "platform/Trace.h"
#include "platform/WinDecl.h"

#include <objbase.h>

#include <algorithm>

namespace {

// The help lists commands in this order. Dispatch matches the command name against this table from
// the top.
const cli::Command* const kCommands[] = {
    &cli::kSettingsCommand,
    &cli::kCipherCommand,
    &cli::kOfflineConfigCommand,
    &cli::kTraceCommand,
    &cli::kDownloadCommand,
    &cli::kHashCommand,
    &cli::kVerifyExeCommand,
    &cli::kTemplateCommand,
    &cli::kPostCommand,
    &cli::kUpdateCommand,
    &cli::kNewsCommand,
    &cli::kCheckCommand,
    &cli::kRepairCommand,
    &cli::kCollectCommand,
    &cli::kKeyCommand,
    &cli::kScanCommand,
    &cli::kCertCommand,
    &cli::kProtocolCommand,
};

// Both the full help and every top-level usage error print this synopsis.
constexpr wchar_t kSynopsis[] = L"usage: vardenctl [--program-dir DIR] [--trace FILE] [--server URL] [--timeout MS] COMMAND ...";

void PrintHelp()
{
    cli::PrintLine(L"vardenctl - the Varden Assistant's engine on the command line");
    cli::PrintLine();
    cli::PrintLine(kSynopsis);
    cli::PrintLine(L"       vardenctl COMMAND --help");
    cli::PrintLine(L"       vardenctl \"PROGRAM\"   updater mode, started by 'update apply': replace PROGRAM and the");
    cli::PrintLine(L"                           package files from the Download folder, then start PROGRAM again");
    cli::PrintLine();
    cli::PrintLine(L"  --program-dir DIR   use DIR (an existing folder) as the program's directory (settings and");
    cli::PrintLine(L"                      configuration files)");
    cli::PrintLine(L"  --trace FILE        record the trace of this run into FILE (read it with 'trace dump');");
    cli::PrintLine(L"  --server URL        use URL, an https:// URL, as the download server (template, update, news)");
    cli::PrintLine(cli::Format(L"                      instead of %ls", GetDownloadServerUrl()));
#if VARDEN_HONOUR_ENVIRONMENT
    cli::PrintLine(L"                      (this test build also reads VARDENCTL_SERVER=URL and VARDENCTL_TRACE=FILE,");
    cli::PrintLine(L"                      which the updater and the restarted program inherit; release builds never do)");
#endif
    cli::PrintLine(cli::Format(L"  --timeout MS        give up on a server that stops answering after MS milliseconds (default %u)",
                               static_cast<unsigned>(NETWORK_DEFAULT_TIMEOUT_MS)));
    cli::PrintLine(L"  -h, --help          this help; COMMAND --help shows one command's forms");
    cli::PrintLine();
    cli::PrintLine(L"commands:");
    // Prints each line of a command's usage, indented by two spaces. For example, "a\nb" prints "
    // a" and then "  b". The loop condition lets a final empty line through.
    for (const cli::Command* command : kCommands) {
        std::vector<std::wstring> forms;
        std::wstring usage = command->usage;
        size_t start = 0;
        while (start <= usage.size()) {
            const size_t end = usage.find(L'\n', start);
            cli::PrintLine(L"  " + usage.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
            if (end == std::wstring::npos) {
                break;
            }
            start = end + 1;
        }
    }
    cli::PrintLine();
    cli::PrintLine(L"Exit status: 0 done, 1 failed ('error 0x........: what and why' on stderr), 2 a usage mistake");
    cli::PrintLine(L"(the command's usage on stderr). Output is UTF-8.");
    cli::PrintLine();
    cli::PrintLine(L"JSON (--json): one document on stdout. Keys are camelCase, abbreviations written as words");
    cli::PrintLine(L"(url, sha1, guid, id); a record's field keeps its name in that style (UserSettings.AutoScan is");
    cli::PrintLine(L"autoScan, FileNode.NPPlugin is npPlugin; RegistryNode's value Name is valueName, beside the");
    cli::PrintLine(L"entry's name). An enumeration carries a word beside its number: state 3 with stateName");
    cli::PrintLine(L"\"missing\", type with typeName, updateInterval with updateIntervalName, language with");
    cli::PrintLine(L"languageName. A failure prints {\"code\":\"0x........\",\"message\":\"what and why\"} on stdout");
    cli::PrintLine(L"instead and exits 1; usage mistakes stay on stderr (exit 2).");
}

// A mistake on the command line before any command: the synopsis and a hint.
int TopUsageError(const std::wstring& message)
{
    cli::PrintErrorLine(L"vardenctl: " + message);
    cli::PrintErrorLine(kSynopsis);
    cli::PrintErrorLine(L"Try 'vardenctl --help'.");
    return 2;
}

bool IsHelpFlag(const std::wstring& arg) { return arg == L"--help" || arg == L"-h"; }

// --program-dir names an existing folder; anything else would quietly make a
// run read defaults and write into a folder nobody meant.
int UseProgramDirectory(const std::wstring& path)
{
    const DWORD dwAttributes = GetFileAttributesW(path.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD dwError = GetLastError();
        // A missing parent folder is reported as plain "not found", because the path named is
        // itself the folder.
        return cli::FailFile(HRESULT_FROM_WIN32(dwError == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : dwError),
                             L"use the program directory", path);
    }
    if ((dwAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        // An existing file is rejected with ERROR_DIRECTORY.
        return cli::Fail(HRESULT_FROM_WIN32(ERROR_DIRECTORY),
                         L"cannot use the program directory " + path + L": a file, not a folder");
    }
    const HRESULT hr = SetProgramDirectory(path.c_str());
    if (FAILED(hr)) {
        return cli::Fail(hr, L"cannot use " + path + L" as the program directory");
    }
    return 0;
}

// Only the system folder and our own folder are searched for libraries.
void RestrictDllSearch()
{
    using PFN_SetDefaultDllDirectories = BOOL(WINAPI*)(DWORD);
    // SetDefaultDllDirectories is looked up at run time. Where kernel32 lacks it, the default
    // search order stays.
    HMODULE hKernel = GetModuleHandleW(L"kernel32.dll");
    auto pfn = reinterpret_cast<PFN_SetDefaultDllDirectories>(
        reinterpret_cast<void*>(GetProcAddress(hKernel, "SetDefaultDllDirectories")));
    if (pfn != nullptr) {
        pfn(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    }
}

int Dispatch(cli::Args args)
{
    // JSON mode is set from --json anywhere on the line, before any option is handled, so even
    // early failures are written in that mode.
    cli::SetJsonRun(std::find(args.begin(), args.end(), L"--json") != args.end());
    // Only options before the command are read, each with its value. The first argument not
    // starting with '-' ends the loop.
    while (!args.empty() && args.front().rfind(L"-", 0) == 0) {
        const std::wstring option = args.front();
        if (IsHelpFlag(option)) {
            PrintHelp();
            return 0;
        }
        if (option != L"--program-dir" && option != L"--trace" && option != L"--server" && option != L"--timeout") {
            return TopUsageError(L"unknown option " + option);
        }
        if (args.size() < 2) {
            return TopUsageError(option + L" needs a value");
        }
        if (option == L"--program-dir") {
            if (const int exitCode = UseProgramDirectory(args[1])) {
                return exitCode;
            }
        } else if (option == L"--trace") {
            const HRESULT hr = cli::SetTraceOption(args[1]);
            if (FAILED(hr)) {
                return cli::FailFile(hr, L"write the trace to", args[1]);
            }
        } else if (option == L"--server") {
            const HRESULT hr = cli::SetDownloadServerOption(args[1]);
            if (FAILED(hr)) {
                return cli::Fail(hr, L"--server needs an https URL of a server (https://host[:port][/path]), not " +
                                         args[1]);
            }
        } else if (option == L"--timeout") {
            // A bad --timeout is a usage mistake (exit 2), while a bad --server or program
            // directory goes through Fail.
            if (FAILED(cli::SetTimeoutOption(args[1]))) {
                return TopUsageError(L"--timeout needs a number of milliseconds from 1 to 4294967295, not " + args[1]);
            }
        }
        // Removes the option and its value together.
        args.erase(args.begin(), args.begin() + 2);
    }
    // What an update or a download cut short left aside is put back.
    RecoverAsideFilesBelow(ProgramDirectory().c_str());
    int updateExitCode = 0;
    // Only a run with no command can report a restart after an update. Without the variable, it
    // ends as "a command is missing".
    if (args.empty() && cli::ReportUpdateAfterRestart(&updateExitCode)) {
        return updateExitCode;
    }
    if (args.empty()) {
        return TopUsageError(L"a command is missing");
    }
    // "help" alone prints the full help and "help NAME" prints one command's help. Anything else
    // becomes an unknown-command error.
    if (args.front() == L"help") {
        for (const cli::Command* command : kCommands) {
            if (args.size() == 2 && args[1] == command->name) {
                cli::PrintCommandHelp(*command);
                return 0;
            }
        }
        if (args.size() > 1) {
            return TopUsageError(L"unknown command " + args[1]);
        }
        PrintHelp();
        return 0;
    }
    for (const cli::Command* command : kCommands) {
        if (args.front() == command->name) {
            args.erase(args.begin());
            // --help anywhere after the command name shows that command's forms instead of running
            // it.
            if (std::any_of(args.begin(), args.end(), IsHelpFlag)) {
                cli::PrintCommandHelp(*command);
                return 0;
            }
            return command->run(args);
        }
    }
    return TopUsageError(L"unknown command " + args.front());
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    // This runs first, before any library is loaded.
    RestrictDllSearch();
    RegisterTraceProvider();
    std::wstring environmentError;
    // The environment's error is kept and reported only later, inside the traced scope.
    const HRESULT hrEnvironment = cli::ApplyEnvironmentOptions(environmentError);
    CheckServerUrlConfig(SERVER_URL_MODE_BUILT_IN);
    // A failed COM initialisation does not stop the run. CoUninitialize is paired only with a
    // success.
    const HRESULT hrCom = CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);

    int exitCode = 0;
    {
        // Every run leaves its process in the trace, the restarted program too.
        TraceHelper trace("wmain");
        std::wstring updaterTail;
        // The raw command line is read rather than argv, because the quoting of the path matters
        // and the tail is passed on verbatim.
        const bool bUpdater = cli::IsUpdaterCommandLine(GetCommandLineW(), updaterTail);
        if (FAILED(hrEnvironment)) {
            exitCode = cli::Fail(hrEnvironment, environmentError);
        } else {
            // Updater mode bypasses Dispatch entirely, including its option parsing.
            exitCode = bUpdater ? cli::RunUpdaterMode(updaterTail) : Dispatch(cli::Args(argv + 1, argv + argc));
        }
    }

    // This comes after the trace scope closes, so the closing record of "wmain" is written while
    // the provider is still registered.
    if (SUCCEEDED(hrCom)) {
        CoUninitialize();
    }
    UnregisterTraceProvider();
    return exitCode;
}
