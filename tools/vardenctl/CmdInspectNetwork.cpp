// vardenctl check network, check os-hosts and repair hosts: the scan's
// network item and its operating-system-and-hosts item, with the detail
// lines the scan list shows.
#include "CmdInspect.h"

#include "bankservice/HttpsXMLDataProcess.h"
#include "core/NetError.h"
#include "core/ServerConfig.h"
#include "inspect/HostsFile.h"
#include "inspect/Network.h"

#include "VardenProfile.h"

#include <algorithm>

namespace cli {

namespace {

// Item states of the scan list.
constexpr int kStateNormal = 2;
// These numbers are printed as "state" in the JSON output.
constexpr int kStateWarning = 3;
constexpr int kStateAbnormal = 4;

const wchar_t* StateName(int nState)
{
    switch (nState) {
    case kStateNormal: return L"normal";
    case kStateWarning: return L"warning";
    case kStateAbnormal: return L"abnormal";
    // Any other number is reported as "unidentified".
    default: return L"unidentified";
    }
}

// Takes "NAME VALUE" out of args: 1 found, 0 absent, -1 the name without a value.
int TakeValue(Args& args, const wchar_t* lpwName, std::wstring& value)
{
    // Only the first occurrence is taken. The following argument becomes the value whatever it is.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == lpwName) {
            if (i + 1 >= args.size()) {
                return -1;
            }
            value = args[i + 1];
            // The name and its value are both erased so the caller's leftover check only sees
            // unknown arguments.
            args.erase(args.begin() + static_cast<ptrdiff_t>(i), args.begin() + static_cast<ptrdiff_t>(i) + 2);
            return 1;
        }
    }
    return 0;
}

// The separator goes only between items, so an empty list yields an empty string.
std::wstring Joined(const std::vector<std::wstring>& items, const wchar_t* lpwSeparator = L", ")
{
    std::wstring text;
    for (const std::wstring& item : items) {
        text += (text.empty() ? L"" : lpwSeparator) + item;
    }
    return text;
}

std::wstring CodeText(HRESULT hr)
{
    return Format(L"0x%08X", static_cast<unsigned>(hr));
}

// Why a probe failed, in words, or the bare code.
std::wstring Reason(LPCWSTR lpwUrl, HRESULT hr)
{
    // This code gets its own wording, which covers both a timeout and a non-200 status.
    if (hr == CONNECTION_E_UNREACHABLE) {
        return std::wstring(lpwUrl) + L": no answer within 8 seconds, or a status other than 200";
    }
    const std::wstring reason = DescribeNetworkReason(hr);
    // Falls back to the hex code when DescribeNetworkReason has no words for it.
    return std::wstring(lpwUrl) + L": " + (reason.empty() ? CodeText(hr) : reason);
}

// The trusted addresses: --trusted-ips, else the offline configuration's,
// else the deployment's defaults.
void TrustedAddresses(const std::wstring& option, bool bOption, std::vector<std::wstring>& trusted,
                      std::wstring& source)
{
    trusted.clear();
    if (bOption) {
        size_t start = 0;
        while (start <= option.size()) {
            const size_t comma = option.find(L',', start);
            const std::wstring item = option.substr(start, comma == std::wstring::npos ? std::wstring::npos
                                                                                      : comma - start);
            if (!item.empty()) {
                trusted.push_back(item);
            }
            if (comma == std::wstring::npos) {
                break;
            }
            start = comma + 1;
        }
        source = L"option";
        return;
    }
    OfflineServerConfig config;
    // The offline list is used only when it is read successfully and is non-empty; otherwise the
    // profile's VARDEN_TRUSTED_IPS apply.
    if (SUCCEEDED(ReadOfflineServerConfig(&config)) && !config.TrustedIPs.empty()) {
        trusted = config.TrustedIPs;
        source = L"offline configuration";
        return;
    }
    trusted = {VARDEN_TRUSTED_IPS};
    source = L"profile";
}

// The bank's time is converted to local time before printing, and only in the incorrect case.
std::wstring LocalTimeLine(BOOL bCorrect, const FILETIME& ftStandard)
{
    if (bCorrect) {
        return L"Local time is correct";
    }
    FILETIME ftLocal = {};
    SYSTEMTIME st = {};
    FileTimeToLocalFileTime(&ftStandard, &ftLocal);
    FileTimeToSystemTime(&ftLocal, &st);
    return Format(L"Local time is incorrect. Exact time: %04d-%02d-%02d %02d:%02d", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute);
}

int CheckNetworkTarget(const Args& input)
{
    Args args = input;
    const bool bJson = TakeFlag(args, L"--json");
    std::wstring trustedOption;
    const int nTrusted = TakeValue(args, L"--trusted-ips", trustedOption);
    if (nTrusted < 0) {
        return UsageError(kCheckCommand, L"--trusted-ips needs a comma-separated list of addresses");
    }
    if (!args.empty()) {
        return UsageError(kCheckCommand, L"unexpected '" + args[0] + L"'; expected 'check network [--json] "
                                         L"[--trusted-ips LIST]'");
    }
    std::vector<std::wstring> trusted;
    std::wstring trustedSource;
    TrustedAddresses(trustedOption, nTrusted > 0, trusted, trustedSource);

    // The local-time row: the bank's standard time against this clock. Asked
    // first: the first TLS connection of the process also sets up the TLS
    // library, which is no part of what the probes' 8 s limit measures.
    const LPCWSTR lpwServer = GetInformationServerUrl();
    FILETIME ftStandard = {};
    const HRESULT hrTime = GetStandardTime(lpwServer, &ftStandard, NULL);
    // The local time counts as correct only when the standard time was fetched and
    // IsLocalTimeCorrect accepts it.
    const BOOL bTimeCorrect = SUCCEEDED(hrTime) && IsLocalTimeCorrect(&ftStandard);

    const std::vector<std::wstring> sites = GetSiteURLList();
    const std::wstring ebank = GetEbankServiceURL();
    NetworkCheckResult result;
    const HRESULT hr = CheckNetwork(trusted, sites, ebank, &result);
    // The failing part is found through the result's per-part codes: adapters first, then DNS
    // servers. Any other failure is reported as an empty URL in the site list.
    if (FAILED(hr) && FAILED(result.hrAdapters)) {
        return Fail(hr, L"cannot read the network adapters: " + CodeText(hr));
    }
    if (FAILED(hr) && FAILED(result.hrDNSServers)) {
        return Fail(hr, L"cannot read the DNS servers: " + CodeText(hr));
    }
    if (FAILED(hr)) {
        return Fail(hr, L"the site list holds an empty URL");
    }


    // Only the two reachability flags decide the state; DNS trust and local time do not. For
    // example, a reachable site with an unreachable e-banking service gives warning (3).
    const int nState = result.bSiteReachable && result.bEbankServiceReachable ? kStateNormal : kStateWarning;
    std::vector<std::wstring> lines;
    lines.push_back(result.bSiteReachable ? L"Connected to Varden site successfully"
                                          : L"Connected to Varden site failed");
    lines.push_back(result.bEbankServiceReachable ? L"Connect to Varden ebank service successfully"
                                                  : L"Connect to Varden ebank service failed");
    // The time line stays empty when the standard time could not be fetched. JSON then carries
    // standardTimeError, and text prints "unknown" with the reason.
    const std::wstring timeLine = SUCCEEDED(hrTime) ? LocalTimeLine(bTimeCorrect, ftStandard) : std::wstring();

    if (bJson) {
        JsonWriter json;
        json.BeginObject().Key(L"item").Number(1000).Key(L"state").Number(nState).Key(L"stateName")
            .String(StateName(nState));
        json.Key(L"adapters").BeginArray();
        for (const AdapterInfo& adapter : result.Adapters) {
            json.BeginObject()
                .Key(L"adapterName").String(adapter.AdapterName)
                .Key(L"description").String(adapter.Description)
                .Key(L"ipAddress").String(adapter.IPAddress)
                .Key(L"subnetMask").String(adapter.SubnetMask)
                .Key(L"defaultGateway").String(adapter.DefaultGateway)
                .EndObject();
        }
        json.EndArray().Key(L"dnsServers").BeginArray();
        for (const std::wstring& server : result.DNSServers) {
            json.String(server);
        }
        json.EndArray().Key(L"siteUrls").BeginArray();
        for (const std::wstring& site : sites) {
            json.String(site);
        }
        json.EndArray()
            .Key(L"siteReachable").Number(result.bSiteReachable ? 1 : 0)
            .Key(L"ebankServiceUrl").String(ebank)
            .Key(L"ebankServiceReachable").Number(result.bEbankServiceReachable ? 1 : 0)
            .Key(L"dnsTrusted").Number(result.bDNSTrusted ? 1 : 0)
            .Key(L"resolvedAddresses").BeginArray();
        for (const std::wstring& address : result.ResolvedAddresses) {
            json.String(address);
        }
        json.EndArray().Key(L"trustedIps").BeginArray();
        for (const std::wstring& entry : trusted) {
            json.String(entry);
        }
        json.EndArray().Key(L"trustedIpsSource").String(trustedSource);
        if (FAILED(result.hrSite)) {
            // A site failure is reported against the first site URL, or an empty URL when the list
            // is empty.
            json.Key(L"siteError").String(Reason(sites.empty() ? L"" : sites[0].c_str(), result.hrSite));
        }
        if (FAILED(result.hrEbank)) {
            json.Key(L"ebankServiceError").String(Reason(ebank.c_str(), result.hrEbank));
        }
        if (FAILED(result.hrResolve)) {
            json.Key(L"resolveError").String(CodeText(result.hrResolve));
        }
        json.Key(L"serverUrl").String(lpwServer);
        if (SUCCEEDED(hrTime)) {
            json.Key(L"localTimeCorrect").Number(bTimeCorrect ? 1 : 0)
                .Key(L"localTimeToleranceSeconds").Number(LOCAL_TIME_TOLERANCE_SECONDS);
        } else {
            json.Key(L"standardTimeError").String(Reason(lpwServer, hrTime));
        }
        json.Key(L"lines").BeginArray();
        for (const std::wstring& line : lines) {
            json.String(line);
        }
        if (!timeLine.empty()) {
            json.String(timeLine);
        }
        json.EndArray().EndObject();
        PrintLine(json.Text());
        // The check exits 0 whatever the state; the state lives only in the output.
        return 0;
    }

    PrintLine(Format(L"Network Connection: %ls", StateName(nState)));
    for (const std::wstring& line : lines) {
        PrintLine(L"  " + line);
    }
    // The time row is always printed in text, whether or not the bank's time was fetched.
    PrintLine(L"Local Time: " + (timeLine.empty() ? L"unknown (" + Reason(lpwServer, hrTime) + L")" : timeLine));
    PrintLine(Format(L"adapters: %u", static_cast<unsigned>(result.Adapters.size())));
    for (const AdapterInfo& adapter : result.Adapters) {
        PrintLine(Format(L"  %ls (%ls): %ls", adapter.AdapterName, adapter.Description, adapter.IPAddress));
    }
    PrintLine(L"dnsServers: " + Joined(result.DNSServers));
    PrintLine(Format(L"siteReachable: %d (%ls)", result.bSiteReachable ? 1 : 0, Joined(sites).c_str()));
    if (FAILED(result.hrSite)) {
        PrintLine(L"  " + Reason(sites.empty() ? L"" : sites[0].c_str(), result.hrSite));
    }
    PrintLine(Format(L"ebankServiceReachable: %d (%ls)", result.bEbankServiceReachable ? 1 : 0, ebank.c_str()));
    if (FAILED(result.hrEbank)) {
        PrintLine(L"  " + Reason(ebank.c_str(), result.hrEbank));
    }
    // The trust row shows the resolved and trusted addresses together with the list's source, so a
    // mismatch can be read directly.
    PrintLine(Format(L"dnsTrusted: %d (resolved %ls; trusted %ls from the %ls)", result.bDNSTrusted ? 1 : 0,
                     Joined(result.ResolvedAddresses).c_str(), Joined(trusted).c_str(), trustedSource.c_str()));
    return 0;
}

// --hosts FILE points the hosts functions at another file for this run.
bool TakeHostsOption(Args& args, const Command& command, int* pnExit)
{
    // Returns false with *pnExit set when --hosts has no value or an empty one. SetHostsFilePath
    // redirects the hosts functions for the rest of the process.
    std::wstring hostsPath;
    const int nHosts = TakeValue(args, L"--hosts", hostsPath);
    if (nHosts < 0 || (nHosts > 0 && hostsPath.empty())) {
        *pnExit = UsageError(command, L"--hosts needs a file");
        return false;
    }
    if (nHosts > 0) {
        SetHostsFilePath(hostsPath.c_str());
    }
    return true;
}

void PrintOsHosts(bool bJson, const std::wstring& version, BOOL bValid, const std::wstring& hostsPath,
                  const bool* pbRepaired)
{
    const int nState = bValid ? kStateNormal : kStateAbnormal;
    std::vector<std::wstring> names;
    // The check names are reduced and duplicates dropped, keeping first-seen order.
    for (const std::wstring& name : GetHostsCheckNames()) {
        const std::wstring host = ReduceHostsCheckName(name);
        if (std::find(names.begin(), names.end(), host) == names.end()) {
            names.push_back(host);
        }
    }
    const std::wstring versionLine = L"OS Ver: " + version;
    const std::wstring hostsLine = bValid ? L"Host file is valid" : L"Host file is invalid";
    if (bJson) {
        JsonWriter json;
        json.BeginObject().Key(L"item").Number(1001).Key(L"state").Number(nState).Key(L"stateName")
            .String(StateName(nState))
            .Key(L"osVersion").String(version)
            .Key(L"hostsValid").Number(bValid ? 1 : 0)
            .Key(L"hostsFile").String(hostsPath)
            .Key(L"hostNames").BeginArray();
        for (const std::wstring& name : names) {
            json.String(name);
        }
        json.EndArray();
        // The repaired key appears only on repair runs, where a non-null pointer is passed.
        if (pbRepaired != nullptr) {
            json.Key(L"repaired").Bool(*pbRepaired);
        }
        json.Key(L"lines").BeginArray().String(versionLine).String(hostsLine).EndArray().EndObject();
        PrintLine(json.Text());
        return;
    }
    PrintLine(Format(L"Operating System and Host file: %ls", StateName(nState)));
    PrintLine(L"  " + versionLine);
    PrintLine(L"  " + hostsLine);
    PrintLine(L"hostsFile: " + hostsPath);
    PrintLine(L"hostNames: " + Joined(names));
    if (pbRepaired != nullptr) {
        PrintLine(*pbRepaired ? L"repaired: the lines that redirected the e-banking host were removed"
                              : L"repaired: nothing to repair");
    }
}

int OsHosts(const Args& input, bool bRepair)
{
    const Command& command = bRepair ? kRepairCommand : kCheckCommand;
    Args args = input;
    const bool bJson = TakeFlag(args, L"--json");
    int nExit = 0;
    if (!TakeHostsOption(args, command, &nExit)) {
        return nExit;
    }
    if (!args.empty()) {
        return UsageError(command, L"unexpected '" + args[0] + L"'; expected '" +
                                       (bRepair ? L"repair hosts" : L"check os-hosts") + L" [--json] [--hosts FILE]'");
    }
    std::wstring hostsPath;
    // The path is read after TakeHostsOption, so it reflects --hosts.
    GetHostsFilePath(hostsPath);
    std::wstring version;
    BOOL bValid = FALSE;
    CheckOSVersionHostFile(version, &bValid);
    if (!bRepair) {
        PrintOsHosts(bJson, version, bValid, hostsPath, nullptr);
        return 0;
    }
    // bRepaired records whether the check found the file invalid before the repair.
    // RepairHostFileEx then overwrites bValid with the validity after repair.
    const bool bRepaired = bValid == FALSE;
    const HRESULT hr = RepairHostFileEx(&bValid);
    if (FAILED(hr)) {
        std::wstring reason = DescribeFileFailure(hostsPath, hr);
        if (reason.empty()) {
            // An open failure gets its own wording; other codes without a file-level reason fall
            // back to hex.
            reason = hr == HOSTS_E_OPEN_FAILED ? L"it cannot be read whole (in use or access denied)" : CodeText(hr);
        }
        return Fail(hr, L"cannot repair the hosts file " + hostsPath + L": " + reason + L"; it was left as it was");
    }
    // The output shows the validity after the repair, next to whether a repair was needed.
    PrintOsHosts(bJson, version, bValid, hostsPath, &bRepaired);
    return 0;
}

int CheckOsHostsTarget(const Args& args) { return OsHosts(args, false); }
int RepairHostsTarget(const Args& args) { return OsHosts(args, true); }

}  // namespace

// The network item has only a check, so its repair usage and handler are null.
const InspectTarget kNetworkTarget = {
    L"network",
    L"check network [--json] [--trusted-ips A,B]\n"
    L"                            adapters, DNS servers, the bank's web site and e-banking service, DNS trust,\n"
    L"                            and the local time against the bank's",
    CheckNetworkTarget, nullptr, nullptr};

// The check and the repair share OsHosts and the --hosts option, so both act on the same file.
const InspectTarget kOsHostsTarget = {
    L"os-hosts",
    L"check os-hosts [--json] [--hosts FILE]\n"
    L"                            the Windows version and whether the hosts file redirects the e-banking host",
    CheckOsHostsTarget,
    L"repair hosts [--json] [--hosts FILE]\n"
    L"                            remove the hosts lines that map the e-banking host, keeping every other line",
    RepairHostsTarget};

}  // namespace cli
