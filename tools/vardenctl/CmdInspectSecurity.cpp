// vardenctl check services|antivirus|firewall: the essential services and the
// products that protect the PC, with the lines the diagnostic report writes.
#include "CmdInspect.h"

#include "core/Settings.h"
#include "inspect/ReportStrings.h"
#include "inspect/Security.h"

namespace cli {

namespace {

// Only this code gets a wording that names the namespace; any HRESULT that DescribeSecurityFailure
// does not list falls to its default and adds no reason.
constexpr HRESULT kNoSecurityCenter = static_cast<HRESULT>(0x8004100E);  // WBEM_E_INVALID_NAMESPACE

// Any nonzero value counts as normal and only zero as abnormal, so a value of 2 still prints
// "normal".
const wchar_t* StateName(DWORD dwNormal) { return dwNormal ? L"normal" : L"abnormal"; }
const wchar_t* EnabledName(DWORD dwEnabled) { return dwEnabled ? L"enabled" : L"disabled"; }

// Why a security read failed, in words; empty when the code says nothing more.
std::wstring DescribeSecurityFailure(HRESULT hr)
{
    // Each listed HRESULT maps to one fixed English reason, and the reason is appended after
    // "cannot read ...: ". Any other code returns an empty string, so the message stops at what
    // could not be read.
    switch (hr) {
    case kNoSecurityCenter:
        return L"the Security Center's WMI namespace (ROOT\\securitycenter2 or ROOT\\securitycenter) does not exist";
    case HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST):
        return L"a service it reads is not installed";
    case HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED):
        return L"access denied by the Service Control Manager";
    case E_FAIL:
        return L"the WMI service (Winmgmt) is paused";
    case E_NOTIMPL:
        return L"the Windows Firewall's interfaces are not implemented on this system";
    default:
        return std::wstring();
    }
}

// With hr = E_NOTIMPL and what = "the firewall products", the message is "cannot read the firewall
// products: the Windows Firewall's interfaces are not implemented on this system". With an
// unlisted code it is just "cannot read the firewall products".
int FailRead(HRESULT hr, const std::wstring& what)
{
    const std::wstring reason = DescribeSecurityFailure(hr);
    return Fail(hr, L"cannot read " + what + (reason.empty() ? std::wstring() : L": " + reason));
}

// Callers preset *pExitCode to -1 and treat any value of 0 or more as "already finished". The
// flag's value is returned even when a usage error was written, so callers must test the exit code
// first.
bool TakeJson(const Args& input, const InspectTarget& target, int* pExitCode)
{
    Args args = input;
    // --json is removed from a copy, so it may stand anywhere among the arguments. Any argument
    // that is left over is an error, and only the first one is named.
    const bool bJson = TakeFlag(args, L"--json");
    if (!args.empty()) {
        static const Command usage = {L"check", target.checkUsage, nullptr};
        *pExitCode = UsageError(usage, L"unexpected argument '" + args[0] + L"'");
    }
    return bJson;
}

int RunServices(const Args& input)
{
    // -1 marks "no usage error": only TakeJson sets this to a value that is 0 or more.
    int exitCode = -1;
    const bool bJson = TakeJson(input, kServicesTarget, &exitCode);
    if (exitCode >= 0) {
        return exitCode;
    }
    DWORD dwUpdate = 0;
    DWORD dwWmi = 0;
    // Both states are filled only on success. Any failure ends the command before a line is built.
    const HRESULT hr = CheckEssentialService(&dwUpdate, &dwWmi);
    if (FAILED(hr)) {
        return FailRead(hr, L"the state of the services wuauserv and Winmgmt");
    }
    // The two report lines are built once and shared by both outputs, so the text output and the
    // JSON "lines" array always match.
    const std::wstring lines[] = {
        LoadReportString(dwUpdate ? IDS_UPDATE_SERVICE_NORMAL : IDS_UPDATE_SERVICE_ABNORMAL, LANGUAGE_ENGLISH),
        LoadReportString(dwWmi ? IDS_WMI_SERVICE_NORMAL : IDS_WMI_SERVICE_ABNORMAL, LANGUAGE_ENGLISH),
    };
    if (bJson) {
        JsonWriter json;
        // Each state is written twice, as the raw number and as its word. Consumers can then see
        // the exact value while still getting a readable form.
        json.BeginObject()
            .Key(L"windowsUpdate").Number(dwUpdate)
            .Key(L"windowsUpdateName").String(StateName(dwUpdate))
            .Key(L"wmi").Number(dwWmi)
            .Key(L"wmiName").String(StateName(dwWmi))
            .Key(L"lines").BeginArray();
        for (const std::wstring& line : lines) {
            json.String(line);
        }
        json.EndArray().EndObject();
        PrintLine(json.Text());
        return 0;
    }
    for (const std::wstring& line : lines) {
        PrintLine(line);
    }
    return 0;
}

// The report's line of a product, in English like the rest of the output.
std::wstring ProductLine(const SecurityProductEntry& entry)
{
    // The product name and the enabled or disabled text are joined with nothing between them, so
    // any separator must come from the report string itself.
    return entry.name + LoadReportString(entry.enabled ? IDS_PRODUCT_ENABLED : IDS_PRODUCT_DISABLED, LANGUAGE_ENGLISH);
}

int PrintProducts(const SecurityProductList& list, bool bJson, const wchar_t* lpwNone)
{
    // In JSON an empty list becomes an empty "products" array. The lpwNone text is only used in
    // the plain-text output.
    if (bJson) {
        JsonWriter json;
        json.BeginObject().Key(L"products").BeginArray();
        for (const SecurityProductEntry& entry : list) {
            json.BeginObject()
                .Key(L"name").String(entry.name)
                .Key(L"enabled").Number(entry.enabled)
                .Key(L"enabledName").String(EnabledName(entry.enabled))
                .Key(L"line").String(ProductLine(entry))
                .EndObject();
        }
        json.EndArray().EndObject();
        PrintLine(json.Text());
        return 0;
    }
    // Without this line, a machine with no registered product would print nothing at all, which
    // looks the same as output that got lost.
    if (list.empty()) {
        PrintLine(lpwNone);
    }
    for (const SecurityProductEntry& entry : list) {
        PrintLine(ProductLine(entry));
    }
    return 0;
}

int RunAntivirus(const Args& input)
{
    int exitCode = -1;
    const bool bJson = TakeJson(input, kAntivirusTarget, &exitCode);
    if (exitCode >= 0) {
        return exitCode;
    }
    SecurityProductList list;
    // The list is filled only on success. On failure the HRESULT alone picks the message through
    // FailRead.
    const HRESULT hr = CheckAntivirus(&list);
    if (FAILED(hr)) {
        return FailRead(hr, L"the antivirus products");
    }
    // Antivirus and firewall differ only in the reader called, the failure wording and the text
    // for an empty list. Printing is shared.
    return PrintProducts(list, bJson, L"no antivirus product is registered");
}

int RunFirewall(const Args& input)
{
    int exitCode = -1;
    const bool bJson = TakeJson(input, kFirewallTarget, &exitCode);
    if (exitCode >= 0) {
        return exitCode;
    }
    SecurityProductList list;
    const HRESULT hr = CheckFirewall(&list);
    if (FAILED(hr)) {
        return FailRead(hr, L"the firewall products");
    }
    return PrintProducts(list, bJson, L"no firewall is registered");
}

}  // namespace

// A target's usage text is also what TakeJson shows when a stray argument is given for it.
const InspectTarget kServicesTarget = {
    L"services", L"check services [--json]     Windows Update (wuauserv) and WMI (Winmgmt): normal or abnormal",
    RunServices, nullptr, nullptr};
const InspectTarget kAntivirusTarget = {
    L"antivirus", L"check antivirus [--json]    the antivirus products of the Security Center, on or off",
    RunAntivirus, nullptr, nullptr};
const InspectTarget kFirewallTarget = {
    L"firewall", L"check firewall [--json]     other makers' firewalls and the Windows Firewall, on or off",
    RunFirewall, nullptr, nullptr};

}  // namespace cli
