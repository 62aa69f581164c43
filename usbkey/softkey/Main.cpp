// softkey: plugs the soft USB key in and out and sets its state, for tests
// and the demo.
#include "usbkey/softkey/SoftKeyCli.h"

#include <algorithm>

namespace {

using namespace softkey::cli;

// The order here is the order of the help listing and of the name lookup in Dispatch.
const Command* const kCommands[] = {
    &kInsertCommand,
    &kRemoveCommand,
    &kListCommand,
    &kLockCommand,
    &kUnlockCommand,
    &kRetriesCommand,
    &kUninitCommand,
    &kProvisionCommand,
    &kRegisterCommand,
    &kUnregisterCommand,
};

constexpr wchar_t kSynopsis[] = L"usage: softkey COMMAND [ARGUMENTS] [--json]";

bool IsHelpFlag(const std::wstring& arg) { return arg == L"--help" || arg == L"-h"; }

void PrintHelp()
{
    PrintLine(L"softkey - the soft USB key's state: keys in and out, lock, PIN retries");
    PrintLine();
    PrintLine(kSynopsis);
    PrintLine(L"       softkey COMMAND --help");
    PrintLine();
    PrintLine(L"commands:");
    for (const Command* command : kCommands) {
        PrintLine(std::wstring(L"  ") + command->usage);
    }
    PrintLine();
    PrintLine(L"SERIAL: 1 to 32 characters of A-Z, a-z, 0-9, '-' and '_'; letter case does not tell keys apart.");
    PrintLine(std::wstring(L"The keys live in %") + softkey::kStoreEnvironment +
              L"% when it is set, else in <common application data>\\Varden\\SoftKey.");
    PrintLine(L"Exit status: 0 done, 1 failed ('softkey: error 0x........: what and why' on stderr, or");
    PrintLine(L"{\"code\":\"0x........\",\"message\":\"...\"} on stdout under --json), 2 a usage mistake.");
}

// For mistakes made before a command is known; exit status 2, as UsageError gives.
int TopUsageError(const std::wstring& message)
{
    PrintErrorLine(L"softkey: " + message);
    PrintErrorLine(kSynopsis);
    PrintErrorLine(L"Try 'softkey --help'.");
    return 2;
}

// The first --json is removed wherever it stands, even before the command, and switches the whole
// run to JSON. A second one after the command name is then a usage error. A -h or --help after the
// command name wins over every other argument.
int Dispatch(Args args)
{
    const auto json = std::find(args.begin(), args.end(), L"--json");
    SetJsonRun(json != args.end());
    if (json != args.end()) {
        args.erase(json);
    }
    if (args.empty()) {
        return TopUsageError(L"a command is missing");
    }
    // help as the command word, or a help flag first, prints the full listing.
    if (IsHelpFlag(args.front()) || args.front() == L"help") {
        PrintHelp();
        return 0;
    }
    for (const Command* command : kCommands) {
        if (args.front() == command->name) {
            args.erase(args.begin());
            if (std::any_of(args.begin(), args.end(), IsHelpFlag)) {
                PrintCommandHelp(*command);
                return 0;
            }
            if (std::count(args.begin(), args.end(), L"--json")) {
                return UsageError(*command, L"--json given twice");
            }
            return command->run(args);
        }
    }
    return TopUsageError(L"unknown command " + args.front());
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    // argv[0] is the program path and is skipped.
    return Dispatch(Args(argv + 1, argv + argc));
}
