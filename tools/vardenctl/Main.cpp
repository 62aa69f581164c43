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

namespace {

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
};

void PrintHelp()
{
    cli::PrintLine(L"vardenctl - the Varden Assistant's engine on the command line");
    cli::PrintLine();
    cli::PrintLine(L"usage: vardenctl [--program-dir DIR] [--trace FILE] [--server URL] [--timeout MS] COMMAND ...");
    cli::PrintLine(L"       vardenctl \"PROGRAM\"   updater mode, started by 'update apply': replace PROGRAM and the");
    cli::PrintLine(L"                           package files from the Download folder, then start PROGRAM again");
    cli::PrintLine();
    cli::PrintLine(L"  --program-dir DIR   use DIR as the program's directory (settings and configuration files)");
    cli::PrintLine(L"  --trace FILE        record the trace of this run into FILE (read it with 'trace dump');");
    cli::PrintLine(L"  --server URL        use URL, an https:// URL, as the download server (template, update, news)");
    cli::PrintLine(cli::Format(L"                      instead of %ls", GetDownloadServerUrl()));
#if VARDEN_HONOUR_ENVIRONMENT
    cli::PrintLine(L"                      (this test build also reads VARDENCTL_SERVER=URL and VARDENCTL_TRACE=FILE,");
    cli::PrintLine(L"                      which the updater and the restarted program inherit; release builds never do)");
#endif
    cli::PrintLine(cli::Format(L"  --timeout MS        give up on a server that stops answering after MS milliseconds (default %u)",
                               static_cast<unsigned>(NETWORK_DEFAULT_TIMEOUT_MS)));
    cli::PrintLine();
    cli::PrintLine(L"commands:");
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
    cli::PrintLine(L"Output is UTF-8; --json prints one JSON document. Failures exit 1 with 'error 0x........: text'.");
}

// Only the system folder and our own folder are searched for libraries.
void RestrictDllSearch()
{
    using PFN_SetDefaultDllDirectories = BOOL(WINAPI*)(DWORD);
    HMODULE hKernel = GetModuleHandleW(L"kernel32.dll");
    auto pfn = reinterpret_cast<PFN_SetDefaultDllDirectories>(
        reinterpret_cast<void*>(GetProcAddress(hKernel, "SetDefaultDllDirectories")));
    if (pfn != nullptr) {
        pfn(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    }
}

int Dispatch(cli::Args args)
{
    while (!args.empty() && args.front().rfind(L"--", 0) == 0) {
        const std::wstring option = args.front();
        if (option == L"--help") {
            PrintHelp();
            return 0;
        }
        if ((option == L"--program-dir" || option == L"--trace" || option == L"--server" || option == L"--timeout") &&
            args.size() < 2) {
            cli::PrintErrorLine(L"vardenctl: " + option + L" needs a value");
            return 2;
        }
        if (option == L"--program-dir") {
            const HRESULT hr = SetProgramDirectory(args[1].c_str());
            if (FAILED(hr)) {
                return cli::Fail(hr, L"cannot use " + args[1] + L" as the program directory");
            }
        } else if (option == L"--trace") {
            const HRESULT hr = cli::SetTraceOption(args[1]);
            if (FAILED(hr)) {
                return cli::Fail(hr, L"cannot write the trace to " + args[1]);
            }
        } else if (option == L"--server") {
            const HRESULT hr = cli::SetDownloadServerOption(args[1]);
            if (FAILED(hr)) {
                return cli::Fail(hr, L"--server needs an https URL of a server (https://host[:port][/path]), not " +
                                         args[1]);
            }
        } else if (option == L"--timeout") {
            if (FAILED(cli::SetTimeoutOption(args[1]))) {
                cli::PrintErrorLine(L"vardenctl: --timeout needs a number of milliseconds from 1 to 4294967295, not " +
                                    args[1]);
                return 2;
            }
        } else {
            cli::PrintErrorLine(L"vardenctl: unknown option " + option + L" (see vardenctl --help)");
            return 2;
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    // What an update or a download cut short left aside is put back.
    RecoverAsideFilesBelow(ProgramDirectory().c_str());
    int updateExitCode = 0;
    if (args.empty() && cli::ReportUpdateAfterRestart(&updateExitCode)) {
        return updateExitCode;
    }
    if (args.empty() || args.front() == L"help") {
        PrintHelp();
        return args.empty() ? 2 : 0;
    }
    for (const cli::Command* command : kCommands) {
        if (args.front() == command->name) {
            args.erase(args.begin());
            return command->run(args);
        }
    }
    cli::PrintErrorLine(L"vardenctl: unknown command " + args.front() + L" (see vardenctl --help)");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    RestrictDllSearch();
    RegisterTraceProvider();
    std::wstring environmentError;
    const HRESULT hrEnvironment = cli::ApplyEnvironmentOptions(environmentError);
    CheckServerUrlConfig(SERVER_URL_MODE_BUILT_IN);
    const HRESULT hrCom = CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);

    int exitCode = 0;
    {
        // Every run leaves its process in the trace, the restarted program too.
        TraceHelper trace("wmain");
        std::wstring updaterTail;
        const bool bUpdater = cli::IsUpdaterCommandLine(GetCommandLineW(), updaterTail);
        if (FAILED(hrEnvironment)) {
            exitCode = cli::Fail(hrEnvironment, environmentError);
        } else {
            exitCode = bUpdater ? cli::RunUpdaterMode(updaterTail) : Dispatch(cli::Args(argv + 1, argv + argc));
        }
    }

    if (SUCCEEDED(hrCom)) {
        CoUninitialize();
    }
    UnregisterTraceProvider();
    return exitCode;
}
