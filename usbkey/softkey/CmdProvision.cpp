// softkey.exe provision, register and unregister.

#include "usbkey/softkey/Provision.h"
#include "usbkey/softkey/SoftKeyCli.h"

namespace softkey::cli {
namespace {

// Parses the arguments left after the dispatcher removed the command name and --json, runs
// ProvisionKey and prints its result; returns 2 for a usage mistake, 1 when provisioning fails, 0
// when done.
int Provision(const Args& args)
{
    ProvisionOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        if (arg == L"--cn" || arg == L"--bank") {
            // Only a missing or empty value is refused; any other next argument, even one starting
            // with '-', is consumed as the value, so --cn -x sets the name to -x.
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                return UsageError(kProvisionCommand, arg + L" needs a value");
            }
            (arg == L"--cn" ? options.commonName : options.issueUrl) = args[++i];
        } else if (arg == L"--sm2") {
            options.sm2 = true;
        } else if (!arg.empty() && arg[0] == L'-') {
            return UsageError(kProvisionCommand, L"unknown option " + arg);
        } else if (options.serial.empty()) {
            options.serial = arg;
        } else {
            return UsageError(kProvisionCommand, L"unexpected argument " + arg);
        }
    }
    if (options.serial.empty()) {
        return UsageError(kProvisionCommand, L"provision needs a key serial");
    }
    // Checked here as well so a bad serial is a usage mistake with exit 2, not a provisioning
    // failure with exit 1.
    if (!IsValidSerial(std::wstring_view(options.serial))) {
        return UsageError(kProvisionCommand,
                          L"\"" + options.serial + L"\" is no key serial (1 to 32 of A-Z a-z 0-9 - _)");
    }
    ProvisionResult result;
    std::wstring error;
    const HRESULT hr = ProvisionKey(options, &result, &error);
    if (FAILED(hr)) {
        return Fail(hr, error);
    }
    // Both outputs carry the same fields; serial is the one typed, not the key's stored spelling.
    if (JsonRun()) {
        JsonWriter json;
        json.BeginObject()
            .Key(L"serial").String(options.serial)
            .Key(L"container").String(result.container)
            .Key(L"subject").String(result.subject)
            .Key(L"issuer").String(result.issuer)
            .Key(L"serialNumber").String(result.serialNumber)
            .Key(L"thumbprint").String(result.thumbprint)
            .EndObject();
        PrintLine(json.Text());
        return 0;
    }
    PrintLine(L"key " + options.serial + L" provisioned");
    PrintLine(L"  container:     " + result.container);
    PrintLine(L"  subject:       " + result.subject);
    PrintLine(L"  issuer:        " + result.issuer);
    PrintLine(L"  serial number: " + result.serialNumber);
    PrintLine(L"  thumbprint:    " + result.thumbprint);
    return 0;
}

// Calls the provider DLL's own registration entry.
int Registration(const Command& command, const Args& args, bool unregister)
{
    if (!args.empty()) {
        return UsageError(command, L"unexpected argument " + args[0]);
    }
    wchar_t self[MAX_PATH] = {};
    const DWORD cch = GetModuleFileNameW(NULL, self, ARRAYSIZE(self));
    // GetModuleFileNameW returns the full buffer size when the path is cut short, so both 0 and
    // MAX_PATH mean no usable path.
    if (cch == 0 || cch >= ARRAYSIZE(self)) {
        return Fail(HRESULT_FROM_WIN32(GetLastError()), L"cannot find softkey.exe's own folder");
    }
    std::wstring dll(self, cch);
    // Keeps everything through the last backslash or slash and appends the provider DLL name; with
    // no separator, npos + 1 wraps to 0 and only the DLL name remains.
    dll = dll.substr(0, dll.find_last_of(L"\\/") + 1) + L"VardenSoftKeyCSP.dll";
    // With a full path, LOAD_WITH_ALTERED_SEARCH_PATH makes the loader look for the DLL's own
    // dependencies in its folder first.
    HMODULE hModule = LoadLibraryExW(dll.c_str(), NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (hModule == NULL) {
        return Fail(HRESULT_FROM_WIN32(GetLastError()), dll + L": cannot be loaded");
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto fn = reinterpret_cast<HRESULT(WINAPI*)()>(GetProcAddress(hModule, entry));
    // A DLL without the entry point is reported as ERROR_PROC_NOT_FOUND through the same path as a
    // failing call.
    const HRESULT hr = fn != nullptr ? fn() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    FreeLibrary(hModule);
    if (FAILED(hr)) {
        // The ASCII entry name is widened one char per wchar_t for the message.
        return Fail(hr, dll + L": " + std::wstring(entry, entry + strlen(entry)) + L" failed");
    }
    if (JsonRun()) {
        JsonWriter json;
        // registered is true for register and false for unregister; imagePath is written only on
        // register.
        json.BeginObject().Key(L"provider").String(kDefaultCSPName).Key(L"registered").Bool(!unregister);
        if (!unregister) {
            json.Key(L"imagePath").String(dll);
        }
        PrintLine(json.EndObject().Text());
        return 0;
    }
    PrintLine(unregister ? L"provider \"Varden Soft Key CSP\" unregistered"
                         : L"provider \"Varden Soft Key CSP\" registered: " + dll);
    return 0;
}

int Register(const Args& args)
{
    return Registration(kRegisterCommand, args, false);
}

int Unregister(const Args& args)
{
    return Registration(kUnregisterCommand, args, true);
}

}  // namespace

// Each usage string starts with the command name; PrintUsageLines prints every line of it behind
// 'usage: softkey ', and the main help lists it indented.
const Command kProvisionCommand = {
    L"provision",
    L"provision SERIAL [--cn NAME] [--bank URL] [--sm2] [--json]\n"
    L"                                a new container with an RSA 2048 key pair and a bank\n"
    L"                                certificate (CN=NAME, default \"Soft Key SERIAL\")\n"
    L"                                from the bank at URL (default\n"
    L"                                http://localhost/__control/issue), also put into\n"
    L"                                the current user's \"MY\" store",
    Provision};
const Command kRegisterCommand = {L"register", L"register [--json]             enter the key's provider (VardenSoftKeyCSP.dll "
                                               L"beside softkey.exe) in the machine's provider list",
                                  Register};
const Command kUnregisterCommand = {L"unregister", L"unregister [--json]           remove the key's provider from the list",
                                    Unregister};

}  // namespace softkey::cli
